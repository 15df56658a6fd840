// The check of a mounted folder's tree against the hashes recorded for its synced files:
// missing and damaged files are fetched again from the storages; files changed since
// their record are the user's and are left alone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <thread>

#include "core/engine/RoomEngine.hpp"
#include "core/tree/TreeHost.hpp"
#include "core/tree/TreeIndex.hpp"
#include "platform/Files.hpp"
#include "platform/Sha256.hpp"
#include "platform/Text.hpp"

namespace vornhale {

namespace {

constexpr std::size_t hashesAtOnce = 4;
constexpr std::size_t restorePiece = 4194304;

// A recorded path may only name a place below the tree: parts neither empty, "." nor "..".
std::vector<std::string> checkedParts(const std::string& path) {
    if (path.empty() || !RoomCommand::isFolderPath(path)) throw PosixError("recorded path " + path, EINVAL);
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto slash = path.find('/', start);
        parts.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) return parts;
        start = slash + 1;
    }
}

// The SHA-256 of the file `id` of the tree, opened by its name beneath the tree and checked
// to be that file; nothing when it cannot be read.
std::optional<std::string> digestOf(TreeHost& host, std::uint64_t id) {
    const auto path = host.path(id);
    if (!path) return std::nullopt;
    files::Fd root(::open(host.tree().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root) return std::nullopt;
    files::Fd fd = openBeneath(root.get(), *path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino != id || st.st_dev != host.dev())
        return std::nullopt;
    Sha256 hasher;
    std::vector<std::uint8_t> buffer(1 << 20);
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        hasher.update(buffer.data(), static_cast<std::size_t>(n));
    }
    const auto digest = hasher.finish();
    return text::hex(digest.data(), digest.size());
}

void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

} // namespace

std::optional<RoomEngine::StoredVersion> RoomEngine::storedVersion(std::uint64_t id) {
    try {
        const auto record = store_->file(id);
        if (!record || record->state != FileState::synced || !record->blob) return std::nullopt;
        return StoredVersion{*record->blob, record->size, record->mtime};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

ContentCheck RoomEngine::checkContent(const std::function<void(std::int64_t, std::int64_t)>& progress) {
    if (!dynamic_cast<TreeHost*>(host_.get())) return {};
    std::vector<FileRecord> records;
    try {
        for (auto& r : store_->files(FileState::synced))
            if (r.blob) records.push_back(std::move(r));
    } catch (const std::exception& e) {
        log_.error("check: {}", e.what());
        records.clear();
    }
    std::int64_t total = 0;
    for (const auto& r : records) total += r.size;
    if (progress) progress(0, total);

    // Up to four files hashed at once; results in the order they were judged.
    std::mutex lock;
    std::size_t next = 0;
    std::int64_t done = 0;
    std::vector<std::pair<const FileRecord*, Verdict>> results;
    const auto judge = [&] {
        for (;;) {
            const FileRecord* record;
            {
                std::lock_guard guard(lock);
                if (next >= records.size()) return;
                record = &records[next++];
            }
            const Verdict v = verdict(*record);
            std::int64_t value;
            {
                std::lock_guard guard(lock);
                results.emplace_back(record, v);
                done += record->size;
                value = done;
            }
            if (progress) progress(value, total);
        }
    };
    {
        std::vector<std::jthread> workers;
        for (std::size_t i = 0; i < std::min(hashesAtOnce, records.size()); ++i) workers.emplace_back(judge);
    }

    ContentCheck check;
    check.checked = static_cast<std::int64_t>(results.size());
    for (const auto& [record, v] : results) {
        if (v == Verdict::fine || v == Verdict::changed) continue;
        try {
            repair(*record, v == Verdict::missing);
            check.repaired.push_back(record->path);
            logEvent(RoomEvent::Kind::notice, record->path,
                     "The file on this Mac did not match its stored copy, and was fetched again.", record->size);
        } catch (const std::exception& e) {
            check.failed.push_back(record->path);
            log_.error("check {}: {}", record->path, e.what());
        }
    }
    return check;
}

RoomEngine::Verdict RoomEngine::verdict(const FileRecord& record) {
    auto* tree = dynamic_cast<TreeHost*>(host_.get());
    const auto facts = host_->stat(record.id);
    if (!facts) return Verdict::missing;
    if (facts->size != record.size || facts->mtime != record.mtime) return Verdict::changed;
    const auto digest = tree ? digestOf(*tree, record.id) : std::nullopt;
    return digest && digest == record.blob ? Verdict::fine : Verdict::damaged;
}

void RoomEngine::repair(const FileRecord& record, bool missing) {
    auto* tree = dynamic_cast<TreeHost*>(host_.get());
    if (!tree) throw EngineError::contentMissing(record.path);
    // The record judged must still be the file's: numbers of missing files are handed out again.
    const auto current = store_->file(record.id);
    if (!current || current->path != record.path || current->blob != record.blob)
        throw EngineError::contentMissing(record.path);
    const fs::path temp = layout_.root / ("check-" + Uuid::random().lowerText());
    try {
        fetchContent(record.id, temp);
    } catch (...) {
        removeQuietly(temp);
        throw;
    }

    if (missing) {
        try {
            const auto parts = checkedParts(record.path);
            // Every folder on the way is made or opened below the tree, following no link.
            files::Fd directory(::open(tree->tree().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!directory) throwErrno("open " + tree->tree().string());
            for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
                if (::mkdirat(directory.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST)
                    throwErrno("create folder for " + record.path);
                files::Fd inner(
                    ::openat(directory.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!inner) throwErrno("open folder for " + record.path);
                directory = std::move(inner);
            }
            const std::string& name = parts.back();
            // A file that came back by other means meanwhile is kept.
            if (::renameat2(AT_FDCWD, temp.c_str(), directory.get(), name.c_str(), RENAME_NOREPLACE) != 0) {
                if (errno != EEXIST) throwErrno("move into " + record.path);
                removeQuietly(temp);
                return;
            }
            const timespec times[2] = {
                {.tv_sec = 0, .tv_nsec = UTIME_OMIT},
                {.tv_sec = record.mtime / 1'000'000'000, .tv_nsec = record.mtime % 1'000'000'000}};
            ::utimensat(directory.get(), name.c_str(), times, AT_SYMLINK_NOFOLLOW);
            struct stat st {};
            if (::fstatat(directory.get(), "", &st, AT_EMPTY_PATH) == 0) tree->noteEntriesChanged(st.st_ino);
            // The file came back under a new number: its record follows it, or the next look
            // would find the old number missing again.
            // A number still recorded for another (missing) file is left to it.
            if (::fstatat(directory.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_ino != record.id) {
                try {
                    if (store_->file(static_cast<std::uint64_t>(st.st_ino))) return;
                    FileRecord moved = record;
                    moved.id = st.st_ino;
                    store_->save(moved);
                    store_->removeFile(record.id, options_.clock());
                } catch (const std::exception& e) {
                    log_.error("check {}: {}", record.path, e.what());
                }
            }
        } catch (...) {
            removeQuietly(temp);
            throw;
        }
        return;
    }

    // Damaged in place: written back over the file in pieces, keeping its number.
    try {
        files::Fd fd(::open(temp.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) throwErrno("open " + temp.string());
        Bytes piece(restorePiece);
        std::int64_t offset = 0;
        for (;;) {
            const ssize_t n = ::pread(fd.get(), piece.data(), piece.size(), static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throwErrno("read " + temp.string());
            if (n == 0) break;
            host_->restore(record.id, Bytes(piece.begin(), piece.begin() + n), offset);
            offset += n;
        }
        host_->finishRestoring(record.id, record.mtime);
    } catch (...) {
        removeQuietly(temp);
        throw;
    }
    removeQuietly(temp);
}

} // namespace vornhale
