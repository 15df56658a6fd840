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
    return freed_.with([&](FreedFiles::Tables& t) {
        if (auto it = t.freed.find(id); it != t.freed.end())
            return AttributeOverrides{it->second.size, it->second.mtime, it->second.ctime};
        if (auto it = t.frozen.find(id); it != t.frozen.end())
            return AttributeOverrides{std::nullopt, std::nullopt, it->second};
        return AttributeOverrides{};
    });
}

bool RoomEngine::hasOverrides() {
    return freed_.with([](FreedFiles::Tables& t) { return !t.freed.empty() || !t.frozen.empty(); });
}

bool RoomEngine::beginAccess(std::uint64_t id, bool writing) {
    const std::int64_t now = options_.clock();
    return withHot([&](Hot& hot) {
        if (freed_.with([&](FreedFiles::Tables& t) { return t.freeing.contains(id) || t.freed.contains(id); }))
            return false;
        enter(hot, id, writing, now);
        return true;
    });
}

void RoomEngine::awaitFetches(std::uint64_t id) {
    for (;;) {
        const auto running = freed_.with([&](FreedFiles::Tables& t) {
            std::vector<std::shared_future<void>> tasks;
            for (const auto& [key, task] : t.fetches)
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
        // The access is counted under both locks, so a free cannot claim the file between
        // the look and the count.
        const auto freed = withHot([&](Hot& hot) -> std::optional<bool> {
            const auto state = freed_.with([&](FreedFiles::Tables& t) -> std::optional<bool> {
                if (t.freeing.contains(id)) return std::nullopt;
                return t.freed.contains(id);
            });
            if (state) enter(hot, id, writing, now);
            return state;
        });
        if (freed) return *freed;
        waiter = std::make_shared<std::promise<void>>();
        auto settled = waiter->get_future();
        const bool waiting = freed_.with([&](FreedFiles::Tables& t) {
            auto it = t.freeing.find(id);
            if (it == t.freeing.end()) return false;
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
        // Runs reading ahead for others write nothing once the content is whole or discarded:
        // each writes only while the freed entry it began with is still in force.
        if (freed && needsContent)
            fetchForAccess([&] { materialize(id); }, [&] { return cameBackMeanwhile(id); });
    } catch (...) {
        endAccess(id, true);
        throw;
    }
}

void RoomEngine::didOpen(std::uint64_t id, bool writing, bool needsContent) {
    // Counted in the same look that finds no free under way: a free that began between a
    // first wait and the count would give the content up under its opener.
    const bool freed = enterWaiting(id, writing);
    if (!writing || !needsContent || !freed) return;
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
    const bool freed = freed_.with([&](FreedFiles::Tables& t) {
        auto it = t.freed.find(id);
        if (it == t.freed.end()) return false;
        it->second.mtime = mtime;
        return true;
    });
    if (!freed) return false;
    try {
        store_->setFreedModificationTime(id, mtime);
    } catch (const std::exception& e) {
        log_.error("could not record the new time of a freed file: {}", e.what());
    }
    return true;
}

void RoomEngine::discardContent(std::uint64_t id) {
    bool firstChange = false;
    // Under the file's restore lock: a fetch writing old content waits for the discard, or
    // the discard for it, and one that comes after finds the entry gone.
    FreedFiles::RestoreLock restoring(freed_, id);
    const bool wasFreed = withHot([&](Hot& hot) {
        const bool freed = freed_.with([&](FreedFiles::Tables& t) { return t.forget(id); });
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
    const Freed freed = freed_.fresh(row->size, row->mtime, row->ctime.value_or(row->mtime), *row->blob);
    const bool taken = withHot([&](Hot& hot) {
        if (hot.changed.contains(id) || hot.uploading.contains(id)) return false;
        return freed_.with([&](FreedFiles::Tables& t) {
            if (t.freeing.contains(id) || t.freed.contains(id)) return false;
            t.enter(id, freed);
            return true;
        });
    });
    if (!taken) return;
    try {
        store_->markFreedElsewhere(id);
    } catch (const std::exception& e) {
        log_.error("could not record {} as freed: {}", row->path, e.what());
    }
    recordEvent(*store_, RoomEvent::Kind::freed, row->path, "By the system", row->size);
}

void RoomEngine::noteFetched(std::uint64_t id) {
    const auto removed = freed_.with([&](FreedFiles::Tables& t) -> std::optional<Freed> {
        const auto* entry = t.find(id);
        if (!entry) return std::nullopt;
        Freed freed = *entry;
        t.forget(id);
        return freed;
    });
    if (!removed) return;
    try {
        store_->markFetchedElsewhere(id, options_.clock());
    } catch (const std::exception& e) {
        log_.error("could not record {} as fetched: {}", id, e.what());
    }
    recordEvent(*store_, RoomEvent::Kind::fetched, fileName(id, ""), "", removed->size);
}

} // namespace vornhale
