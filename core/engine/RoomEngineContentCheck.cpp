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
#include "platform/Files.hpp"

namespace vornhale {

namespace {

constexpr std::size_t hashesAtOnce = 4;
constexpr std::size_t restorePiece = 4194304;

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
    if (!host_->checksContent()) return {};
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
            // A file that cannot even be looked at counts as damaged, as one that fails to read
            // does: its repair says what stands in the way.
            Verdict v = Verdict::damaged;
            try {
                v = verdict(*record);
            } catch (const std::exception& e) {
                log_.error("check {}: {}", record->path, e.what());
            }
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
            if (!repair(*record, v == Verdict::missing)) continue;
            check.repaired.push_back(record->path);
            logEvent(RoomEvent::Kind::notice, record->path,
                     "The file on this computer did not match its stored copy, and was fetched again.", record->size);
        } catch (const std::exception& e) {
            check.failed.push_back(record->path);
            log_.error("check {}: {}", record->path, e.what());
        }
    }
    return check;
}

RoomEngine::Verdict RoomEngine::verdict(const FileRecord& record) {
    using Kind = RoomHost::ContentLook::Kind;
    const auto look = host_->lookAtContent(record.id, record.size, record.mtime);
    if (look.kind == Kind::missing) return Verdict::missing;
    if (look.kind == Kind::changed) return Verdict::changed;
    return look.digest && look.digest == record.blob ? Verdict::fine : Verdict::damaged;
}

bool RoomEngine::repair(const FileRecord& record, bool missing) {
    if (!host_->checksContent()) throw EngineError::contentMissing(record.path);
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
        std::optional<std::uint64_t> placed;
        try {
            placed = host_->place(record.path, temp, record.mtime);
        } catch (...) {
            removeQuietly(temp);
            throw;
        }
        // A file that came back by other means meanwhile is kept.
        if (!placed) {
            removeQuietly(temp);
            return true;
        }
        // The file came back under a new number: its record follows it, or the next look
        // would find the old number missing again. A number still recorded for another
        // (missing) file is left to it.
        if (*placed != record.id) {
            try {
                if (store_->file(*placed)) return true;
                FileRecord moved = record;
                moved.id = *placed;
                store_->save(moved);
                store_->removeFile(record.id, options_.clock());
            } catch (const std::exception& e) {
                log_.error("check {}: {}", record.path, e.what());
            }
        }
        return true;
    }

    // Damaged in place: written back over the file in pieces, keeping its number. The fetch
    // took its time, so the file is looked at again, counted as written to so that nothing of
    // the engine frees or fetches it meanwhile: one the user changed since is theirs.
    struct Access {
        RoomEngine& engine;
        std::uint64_t id;
        bool counted;
        ~Access() {
            if (counted) engine.endAccess(id, true);
        }
    } access{*this, record.id, beginAccess(record.id, true)};
    try {
        const auto facts = access.counted ? host_->stat(record.id) : std::nullopt;
        if (!facts || facts->size != record.size || facts->mtime != record.mtime) {
            removeQuietly(temp);
            return false;
        }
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
        if (contentDidMove_) contentDidMove_(record.id, ContentMove::repaired);
    } catch (...) {
        removeQuietly(temp);
        throw;
    }
    removeQuietly(temp);
    return true;
}

} // namespace vornhale
