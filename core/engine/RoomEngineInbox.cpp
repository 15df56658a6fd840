// Commands dropped in the folder's inbox, the freeing and fetching they ask for, and the
// questions the serving process asks about work ahead.
#include "core/engine/RoomEngine.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <set>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include "core/engine/EngineError.hpp"
#include "platform/Files.hpp"

namespace vornhale {

namespace {

constexpr std::size_t freeSlice = 256;
// Whole fetches end together once this many files, or bytes, wait for the disk.
constexpr std::size_t batchFiles = 256;
constexpr std::int64_t batchSize = 134217728;

// The inbox as this engine reads it: the directory itself, never a link to one, and only
// while it is this user's; nobody else may drop commands there or read them.
files::Fd openInbox(const fs::path& inbox) {
    files::Fd directory(::open(inbox.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory) return directory;
    struct stat st {};
    if (::fstat(directory.get(), &st) != 0 || st.st_uid != ::geteuid()) return files::Fd();
    if ((st.st_mode & 077) != 0) ::fchmod(directory.get(), 0700);
    return directory;
}

// Only a small regular file of this user can be a command: a link is not followed, and a
// FIFO or device never blocks the engine, since it is opened without waiting and refused.
std::optional<RoomCommand> readCommand(int directory, const std::string& name) {
    files::Fd fd(::openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        st.st_size > RoomCommand::largestFile)
        return std::nullopt;
    std::string content(static_cast<std::size_t>(RoomCommand::largestFile) + 1, '\0');
    std::size_t got = 0;
    try {
        got = files::preadFull(fd.get(), content.data(), content.size(), 0);
    } catch (const PosixError&) {
        return std::nullopt; // an unreadable command is no command; it is removed
    }
    if (got > static_cast<std::size_t>(RoomCommand::largestFile)) return std::nullopt; // grew meanwhile
    content.resize(got);
    return RoomCommand::decode(content);
}

// Whatever the entry is, it goes; a directory with all it holds, links not followed.
void removeEntry(int directory, const fs::path& inbox, const std::string& name) {
    if (::unlinkat(directory, name.c_str(), 0) == 0 || errno == ENOENT) return;
    if (errno == EISDIR || errno == EPERM) {
        std::error_code ignored;
        fs::remove_all(inbox / name, ignored);
    }
}

bool startsBelow(const std::string& path, const std::string& folder) {
    return path == folder || (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

// now + span, held at the ends of the range.
std::int64_t saturatedSum(std::int64_t now, std::int64_t span) {
    if (span > 0 && now > std::numeric_limits<std::int64_t>::max() - span)
        return std::numeric_limits<std::int64_t>::max();
    if (span < 0 && now < std::numeric_limits<std::int64_t>::min() - span)
        return std::numeric_limits<std::int64_t>::min();
    return now + span;
}

} // namespace

void RoomEngine::processInbox(const std::set<RoomCommand::Operation>& skip) {
    const fs::path inbox = layout_.inbox();
    const files::Fd directory = openInbox(inbox);
    if (!directory) return;
    auto names = files::entryNames(directory.get());
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        const auto command = readCommand(directory.get(), name);
        if (command && skip.contains(command->operation)) continue;
        if (command) {
            try {
                carryOut(*command);
            } catch (const std::exception& e) {
                if (caught(e) != FailureKind::record)
                    log_.error("command {} failed: {}", toString(command->operation), e.what());
            }
        }
        invalidateStatusSums();
        removeEntry(directory.get(), inbox, name);
    }
}

void RoomEngine::carryOut(const RoomCommand& command) {
    switch (command.operation) {
    case RoomCommand::Operation::free:
        freeNow(command.path, command.detail == RoomCommand::allDetail);
        break;
    case RoomCommand::Operation::fetch:
        fetchNow(command.path, command.detail == RoomCommand::leavingDetail);
        break;
    case RoomCommand::Operation::uploadNow:
        uploadSoon();
        break;
    case RoomCommand::Operation::reconcile:
        reconcile();
        break;
    case RoomCommand::Operation::cleaned: {
        RoomEvent event;
        event.time = dateNow(); // the activity log goes by the system clock
        event.kind = RoomEvent::Kind::cleaned;
        event.path = command.path;
        event.detail = command.detail.value_or("");
        event.bytes = command.bytes.value_or(0);
        store_->log(event);
        break;
    }
    }
}

std::int64_t RoomEngine::freeNow(const std::string& path, bool all) {
    recordChanges();
    const PolicyEvaluator evaluator = withRuntime([](Runtime& r) { return r.evaluator; });
    std::vector<FileRecord> kept;
    // An explicit request frees what the rules and kinds allow, the folder's own freeing
    // switched on or not.
    for (auto& record : filesUnder(path, FileState::synced))
        if (evaluator.mayFreeByHand(facts(record), all)) kept.push_back(std::move(record));

    std::int64_t freed = 0;
    for (std::size_t start = 0; start < kept.size(); start += freeSlice) {
        if (withRuntime([](Runtime& r) { return r.networkPaused; })) break;
        const auto end = kept.begin() + static_cast<std::ptrdiff_t>(std::min(kept.size(), start + freeSlice));
        freed += free(std::vector<FileRecord>(kept.begin() + static_cast<std::ptrdiff_t>(start), end));
    }
    return freed;
}

void RoomEngine::fetchNow(const std::string& path, bool whileLeaving) {
    const auto records = filesUnder(path, FileState::evicted);
    std::vector<const FileRecord*> all;
    for (const auto& record : records) all.push_back(&record);
    // Files of a pack another fetch took are left for a second pass: its one download most
    // likely brought them back with it.
    std::vector<const FileRecord*> left;
    if (fetchAll(all, whileLeaving, &left)) fetchAll(left, whileLeaving, nullptr);
}

bool RoomEngine::fetchAll(const std::vector<const FileRecord*>& records, bool whileLeaving,
                            std::vector<const FileRecord*>* left) {
    std::mutex lock;
    std::size_t next = 0;
    bool stopped = false;
    std::set<std::string> packs;
    std::vector<Fetcher::Fetched> batch;
    std::int64_t batchBytes = 0;
    const auto takesPack = [&](const std::string& pack) {
        std::lock_guard guard(lock);
        return !left || packs.insert(pack).second;
    };
    const auto fetchOne = [&](const FileRecord& record) {
        try {
            const auto fetched = fetcher_->fetchWhole(record.id, takesPack);
            std::vector<Fetcher::Fetched> full;
            {
                std::lock_guard guard(lock);
                if (fetched.left) left->push_back(&record);
                if (!fetched.checked) return;
                batch.push_back(*fetched.checked);
                batchBytes += fetched.checked->size;
                if (batch.size() < batchFiles && batchBytes < batchSize) return;
                full = std::exchange(batch, {});
                batchBytes = 0;
            }
            fetcher_->finishFetched(full);
        } catch (const EngineError& e) {
            if (e.kind() == EngineError::Kind::networkPaused) {
                std::lock_guard guard(lock);
                stopped = true;
                return;
            }
            log_.error("fetch {}: {}", record.path, e.description());
        } catch (const std::exception& e) {
            if (caught(e) != FailureKind::record) log_.error("fetch {}: {}", record.path, e.what());
        }
    };
    const auto work = [&] {
        for (;;) {
            const FileRecord* record;
            {
                std::lock_guard guard(lock);
                if (stopped || next >= records.size()) return;
                record = records[next++];
            }
            const bool goOn =
                withRuntime([&](Runtime& r) { return !r.networkPaused && (!whileLeaving || r.room.leaving); });
            if (!goOn) {
                std::lock_guard guard(lock);
                stopped = true;
                return;
            }
            fetchOne(*record);
        }
    };
    {
        // The fetches go through the engine's pool and download gate; these threads only wait
        // for them, a few files at a time.
        std::vector<std::jthread> workers;
        const auto count = std::min(records.size(), static_cast<std::size_t>(std::max(1, options_.downloadConcurrency)));
        for (std::size_t i = 0; i < count; ++i) workers.emplace_back(work);
    }
    // What was checked before a stop is still ended.
    fetcher_->finishFetched(batch);
    return !stopped;
}

std::vector<FileRecord> RoomEngine::filesUnder(const std::string& path, FileState state) {
    std::vector<FileRecord> records;
    try {
        records = store_->files(state);
    } catch (const std::exception& e) {
        if (caught(e) != FailureKind::record) log_.error("could not list the files: {}", e.what());
        return {};
    }
    if (path.empty()) return records;
    const auto several = withHot([](Hot& hot) { return hot.several; });
    std::vector<FileRecord> found;
    for (auto& record : records) {
        bool inside = startsBelow(record.path, path);
        if (!inside && several.contains(record.id)) {
            const auto names = livingLinks(record.id);
            inside = std::any_of(names.begin(), names.end(), [&](const auto& name) { return startsBelow(name, path); });
        }
        if (inside) found.push_back(std::move(record));
    }
    return found;
}

bool RoomEngine::hasFreedFiles() {
    return freed_.with([](FreedFiles::Tables& t) { return !t.freed.empty(); });
}

bool RoomEngine::hasWork(std::int64_t within) {
    if (withHot([](Hot& hot) {
            return !hot.changed.empty() || !hot.moved.empty() || !hot.removed.empty() || !hot.uploading.empty();
        }) ||
        freed_.with([](FreedFiles::Tables& t) { return !t.fetches.empty() || !t.packFetches.empty(); }))
        return true;
    if (withRuntime([](Runtime& r) { return r.working || !r.transfers.empty(); })) return true;
    // A waiting command is work even while the network is paused.
    if (const files::Fd inbox = openInbox(layout_.inbox()); inbox && !files::entryNames(inbox.get()).empty()) return true;
    if (withRuntime([](Runtime& r) { return r.networkPaused; })) return false;
    const auto due = nextDue();
    return due && saturatedSum(options_.clock(), within) >= *due;
}

std::optional<std::int64_t> RoomEngine::nextWork() {
    if (withRuntime([](Runtime& r) { return r.networkPaused; })) return std::nullopt;
    return nextDue();
}

} // namespace vornhale
