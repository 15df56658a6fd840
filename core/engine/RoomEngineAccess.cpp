// What the presenting layer reports of opens, reads, writes and closes, and what a freed
// file must show. An open file is never freed under its user (freeing skips files with
// readers or writers), and a file being freed is not opened until its free has settled.
#include "core/engine/RoomEngine.hpp"
#include "platform/Iso8601.hpp"

namespace vornhale {

namespace {

void enter(RoomEngine::Hot& hot, std::uint64_t id, bool writing, std::int64_t now) {
    ++(writing ? hot.writers : hot.readers)[id];
    hot.used[id] = now;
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
        enter(hot, id, writing, now);
        return true;
    });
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
        ensurePresent(id, offset, length);
    } catch (...) {
        endAccess(id, false);
        throw;
    }
}

void RoomEngine::beginWrite(std::uint64_t id, bool needsContent) {
    // Without needsContent the caller replaces the content and then calls discardContent.
    if (!enterWaiting(id, true) || !needsContent) return;
    try {
        materialize(id);
    } catch (...) {
        endAccess(id, true);
        throw;
    }
}

void RoomEngine::didOpen(std::uint64_t id, bool writing) {
    waitForFreeing(id);
    const std::int64_t now = options_.clock();
    withHot([&](Hot& hot) { enter(hot, id, writing, now); });
    if (!writing || !isFreed(id)) return;
    try {
        materialize(id);
    } catch (...) {
        endAccess(id, true);
        throw;
    }
}

void RoomEngine::endAccess(std::uint64_t id, bool writing) {
    withHot([&](Hot& hot) {
        auto& counts = writing ? hot.writers : hot.readers;
        auto it = counts.find(id);
        if (it == counts.end()) return;
        if (it->second >= 2)
            --it->second;
        else
            counts.erase(it);
    });
}

void RoomEngine::didClose(std::uint64_t id, bool writing) { endAccess(id, writing); }

void RoomEngine::didCloseAll() {
    withHot([](Hot& hot) {
        hot.writers.clear();
        hot.readers.clear();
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
