// What the presenting layer reports of opens, reads, writes and closes, and what a freed
// file must show. An open file is never freed under its user (freeing skips files with
// readers or writers), and a file being freed is not opened until its free has settled.
#include <cerrno>
#include <utility>

#include "core/engine/RoomEngine.hpp"
#include "platform/Iso8601.hpp"

namespace vornhale {

namespace {

void enter(RoomEngine::Hot& hot, std::uint64_t id, bool writing, std::int64_t now) {
    ++(writing ? hot.writers : hot.readers)[id];
    hot.used[id] = now;
}

bool isOpen(const RoomEngine::Hot& hot, std::uint64_t id) {
    return hot.readers.contains(id) || hot.writers.contains(id);
}

bool isFetching(const RoomEngine::Hot& hot, std::uint64_t id) {
    for (const auto& [key, task] : hot.fetches)
        if (key.id == id) return true;
    return false;
}

// The content moved while it was checked: another check of the same restore was finishing it.
bool metAnotherCheck(const std::exception& error) {
    const auto* posix = dynamic_cast<const PosixError*>(&error);
    return posix && posix->code() == EAGAIN;
}

// Runs the fetch an access needs. Its failure stands only when the content is still not
// back once every run of the file has ended: runs of other readers may have brought it
// back and checked it meanwhile, and a check that met theirs is tried again.
template <typename Fetch, typename Settled> void fetchForAccess(Fetch&& fetch, Settled&& cameBack) {
    constexpr int attempts = 4;
    for (int attempt = 1;; ++attempt) {
        try {
            fetch();
            return;
        } catch (const std::exception& e) {
            if (cameBack()) return;
            if (attempt >= attempts || !metAnotherCheck(e)) throw;
        }
    }
}

void recordEvent(RoomStore& store, RoomEvent::Kind kind, std::string path, std::string detail, std::int64_t bytes) {
    RoomEvent event;
    event.time = dateNow();
    event.kind = kind;
    event.path = std::move(path);
    event.detail = std::move(detail);
    event.bytes = bytes;
    store.log(event);
}

} // namespace

std::int64_t RoomEngine::contentBytes() const {
    return withRuntime([](const Runtime& r) { return r.contentBytes; });
}

RoomEngine::AttributeOverrides RoomEngine::attributeOverrides(std::uint64_t id) {
    return withHot([&](Hot& hot) {
        if (auto it = hot.freed.find(id); it != hot.freed.end())
            return AttributeOverrides{it->second.size, it->second.mtime, it->second.ctime};
        if (auto it = hot.frozen.find(id); it != hot.frozen.end())
            return AttributeOverrides{std::nullopt, std::nullopt, it->second};
        return AttributeOverrides{};
    });
}

bool RoomEngine::hasOverrides() {
    return withHot([](Hot& hot) { return !hot.freed.empty() || !hot.frozen.empty(); });
}

bool RoomEngine::beginAccess(std::uint64_t id, bool writing) {
    const std::int64_t now = options_.clock();
    return withHot([&](Hot& hot) {
        if (hot.freeing.contains(id) || hot.freed.contains(id)) return false;
        // A run still writing restored bytes would land over the write.
        if (writing && isFetching(hot, id)) return false;
        enter(hot, id, writing, now);
        return true;
    });
}

void RoomEngine::awaitFetches(std::uint64_t id) {
    for (;;) {
        const auto running = withHot([&](Hot& hot) {
            std::vector<std::shared_future<void>> tasks;
            for (const auto& [key, task] : hot.fetches)
                if (key.id == id) tasks.push_back(task);
            return tasks;
        });
        if (running.empty()) return;
        // Failed or not: a run leaves the table before it hands over its end.
        for (const auto& task : running) task.wait();
    }
}

bool RoomEngine::cameBackMeanwhile(std::uint64_t id) {
    awaitFetches(id);
    return !isFreed(id);
}

bool RoomEngine::enterWaiting(std::uint64_t id, bool writing) {
    for (;;) {
        const std::int64_t now = options_.clock();
        std::shared_ptr<std::promise<void>> waiter;
        const auto freed = withHot([&](Hot& hot) -> std::optional<bool> {
            if (hot.freeing.contains(id)) return std::nullopt;
            enter(hot, id, writing, now);
            return hot.freed.contains(id);
        });
        if (freed) return *freed;
        waiter = std::make_shared<std::promise<void>>();
        auto settled = waiter->get_future();
        const bool waiting = withHot([&](Hot& hot) {
            auto it = hot.freeing.find(id);
            if (it == hot.freeing.end()) return false;
            it->second.push_back(waiter);
            return true;
        });
        // Resumed whether the free succeeded or not; the next turn finds out which.
        if (waiting) settled.wait();
    }
}

void RoomEngine::beginRead(std::uint64_t id, std::int64_t offset, std::int64_t length) {
    if (!enterWaiting(id, false)) return;
    try {
        fetchForAccess([&] { ensurePresent(id, offset, length); }, [&] { return cameBackMeanwhile(id); });
    } catch (...) {
        endAccess(id, false);
        throw;
    }
}

void RoomEngine::beginWrite(std::uint64_t id, bool needsContent) {
    // Without needsContent the caller replaces the content and then calls discardContent.
    const bool freed = enterWaiting(id, true);
    try {
        if (freed && needsContent)
            fetchForAccess([&] { materialize(id); }, [&] { return cameBackMeanwhile(id); });
        // Runs reading ahead for others may still be writing stored bytes: the write lands after them.
        awaitFetches(id);
    } catch (...) {
        endAccess(id, true);
        throw;
    }
}

void RoomEngine::didOpen(std::uint64_t id, bool writing, bool needsContent) {
    waitForFreeing(id);
    const std::int64_t now = options_.clock();
    withHot([&](Hot& hot) { enter(hot, id, writing, now); });
    if (!writing || !needsContent || !isFreed(id)) return;
    try {
        materialize(id);
    } catch (...) {
        endAccess(id, true);
        throw;
    }
}

void RoomEngine::endAccess(std::uint64_t id, bool writing) {
    const bool lastOfRemoved = withHot([&](Hot& hot) {
        auto& counts = writing ? hot.writers : hot.readers;
        auto it = counts.find(id);
        if (it == counts.end()) return false;
        if (it->second >= 2) {
            --it->second;
            return false;
        }
        counts.erase(it);
        // The last user of a file whose names are gone: now its row may go.
        if (isOpen(hot, id) || hot.removedOpen.erase(id) == 0) return false;
        hot.removed.insert(id);
        return true;
    });
    if (lastOfRemoved) wake_.fire();
}

void RoomEngine::didClose(std::uint64_t id, bool writing) { endAccess(id, writing); }

void RoomEngine::didCloseAll() {
    const bool anyRemoved = withHot([](Hot& hot) {
        hot.writers.clear();
        hot.readers.clear();
        hot.removed.insert(hot.removedOpen.begin(), hot.removedOpen.end());
        return !std::exchange(hot.removedOpen, {}).empty();
    });
    if (anyRemoved) wake_.fire();
}

bool RoomEngine::keepWhileOpen(std::uint64_t id) {
    return withHot([&](Hot& hot) {
        if (!isOpen(hot, id)) return false;
        hot.removedOpen.insert(id);
        return true;
    });
}

bool RoomEngine::setFreedModificationTime(std::uint64_t id, std::int64_t mtime) {
    const bool freed = withHot([&](Hot& hot) {
        auto it = hot.freed.find(id);
        if (it == hot.freed.end()) return false;
        it->second.mtime = mtime;
        return true;
    });
    if (!freed) return false;
    try {
        store_->db()->run("UPDATE files SET mtime = ? WHERE id = ? AND state = 2", mtime, id);
    } catch (const std::exception& e) {
        log_.error("could not record the new time of a freed file: {}", e.what());
    }
    return true;
}

void RoomEngine::discardContent(std::uint64_t id) {
    bool firstChange = false;
    const bool wasFreed = withHot([&](Hot& hot) {
        const bool freed = hot.freed.erase(id) > 0;
        hot.restoreDigests.erase(id);
        hot.damaged.erase(id);
        firstChange = hot.changed.empty();
        hot.changed.try_emplace(id, 0);
        return freed;
    });
    // The change that follows rides on this wake, as later changes ride on the first one's.
    if (firstChange) wake_.fire();
    if (!wasFreed) return;
    try {
        store_->detach(id, options_.clock());
    } catch (const std::exception& e) {
        log_.error("could not record a freed file as replaced: {}", e.what());
    }
    try {
        host_->setStubMark(id, std::nullopt);
    } catch (const std::exception& e) {
        log_.error("could not clear the stub mark of a replaced file: {}", e.what());
    }
}

void RoomEngine::flush() { recordChanges(); }

void RoomEngine::writeFreshStatus() {
    recordChanges();
    invalidateStatusSums();
    writeStatus();
}

void RoomEngine::noteFreed(std::uint64_t id) {
    std::optional<FileRecord> row;
    try {
        row = store_->file(id);
    } catch (const std::exception&) {
        return;
    }
    if (!row || row->state != FileState::synced || !row->blob) return;
    const std::int64_t chunk = std::max<std::int64_t>(options_.chunkSize, 1);
    const bool taken = withHot([&](Hot& hot) {
        if (hot.changed.contains(id) || hot.uploading.contains(id) || hot.freeing.contains(id) ||
            hot.freed.contains(id))
            return false;
        Freed freed;
        freed.size = row->size;
        freed.mtime = row->mtime;
        freed.ctime = row->ctime.value_or(row->mtime);
        freed.blob = *row->blob;
        freed.chunks = ChunkMap(row->size > 0 ? (row->size - 1) / chunk + 1 : 0);
        hot.freed[id] = std::move(freed);
        hot.restoreDigests.erase(id);
        return true;
    });
    if (!taken) return;
    try {
        store_->db()->run("UPDATE files SET state = 2, present = NULL WHERE id = ? AND state = 1", id);
    } catch (const std::exception& e) {
        log_.error("could not record {} as freed: {}", row->path, e.what());
    }
    recordEvent(*store_, RoomEvent::Kind::freed, row->path, "By macOS", row->size);
}

void RoomEngine::noteFetched(std::uint64_t id) {
    const auto removed = withHot([&](Hot& hot) -> std::optional<Freed> {
        auto it = hot.freed.find(id);
        if (it == hot.freed.end()) return std::nullopt;
        Freed freed = std::move(it->second);
        hot.freed.erase(it);
        hot.restoreDigests.erase(id);
        hot.damaged.erase(id);
        return freed;
    });
    if (!removed) return;
    try {
        store_->db()->run("UPDATE files SET state = 1, present = NULL, used = MAX(used, ?) WHERE id = ? AND state = 2",
                          options_.clock(), id);
    } catch (const std::exception& e) {
        log_.error("could not record {} as fetched: {}", id, e.what());
    }
    recordEvent(*store_, RoomEvent::Kind::fetched, fileName(id, ""), "", removed->size);
}

} // namespace vornhale
