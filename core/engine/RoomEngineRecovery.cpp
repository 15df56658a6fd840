// Bringing the record back to a sound state after an unclean stop.
#include "core/engine/RoomEngine.hpp"

#include <algorithm>

#include "platform/Iso8601.hpp"

namespace vornhale {

bool RoomEngine::recoverFile(const FileRecord& row, std::vector<std::uint64_t>& back) {
    const std::uint64_t id = row.id;
    const std::int64_t chunk = std::max<std::int64_t>(options_.chunkSize, 1);
    auto allMissing = [&](std::int64_t size) { return ChunkMap(size > 0 ? (size - 1) / chunk + 1 : 0); };
    // Host repairs that fail leave the file as it is; the record is set right all the same,
    // and the next unclean start tries them again.
    auto tryHost = [&](const char* what, auto&& call) {
        try {
            call();
        } catch (const std::exception& e) {
            if (caught(e) == FailureKind::record) throw;
            log_.error("recovery: could not {} {}: {}", what, row.path, e.what());
        }
    };
    auto forgetPresent = [&] {
        if (row.present) store_->setPresent(id, std::nullopt);
        freed_.with([&](FreedFiles::Tables& t) {
            if (auto it = t.freed.find(id); it != t.freed.end()) it->second.chunks = allMissing(row.size);
        });
    };

    const auto hf = host_->stat(id);
    if (!hf) return false; // gone: reconcile sees to the row
    // Another file under a reused number is no business of this row: reconcile sees to both.
    // Until then nothing the row kept is shown for that file, nor fetched into it.
    if (!isRecordedFile(row, *hf)) {
        FreedFiles::RestoreLock restoring(freed_, id);
        freed_.with([&](FreedFiles::Tables& t) { t.forgetFile(id); });
        return false;
    }
    auto mark = host_->stubMark(id);
    // Whether the file, as it is now in size and `mtime`, hashes to the row's stored content.
    const auto holdsStoredContent = [&](std::int64_t mtime) {
        if (!row.blob || hf->size != row.size) return false;
        const auto look = host_->lookAtContent(id, row.size, mtime);
        return look.kind == RoomHost::ContentLook::Kind::read && look.digest == row.blob;
    };
    // What the fetch would have recorded once the file's mark went.
    const auto recordFetched = [&] {
        store_->markRestored(id, row.ctime.value_or(hf->ctime), options_.clock());
        freed_.with([&](FreedFiles::Tables& t) {
            t.forget(id);
            if (row.ctime) t.frozen[id] = *row.ctime;
        });
    };

    if (row.state == FileState::evicted) {
        if (isStubMark(mark) && !hf->hasHoles() && hf->size == row.size && row.size > 0) {
            // Marked, yet holding every block: a batch's content was written out and the stop
            // came before its marks went. Left so, the disk keeps the space that the record
            // calls freed, and no later free gives it up. Content that hashes to what was
            // stored is the file's: it gets its time back and loses its mark as the fetch
            // would have ended it, and is recorded fetched. Any other bytes go.
            if (holdsStoredContent(hf->mtime)) {
                bool ended = false;
                tryHost("end the restore of", [&] {
                    host_->finishRestoring(id, row.mtime);
                    ended = true;
                });
                if (ended) {
                    recordFetched();
                    return true;
                }
            } else {
                tryHost("take unchecked bytes out of", [&] { host_->takeBack(id, row.mtime); });
            }
            forgetPresent();
            return false;
        }
        if (isStubMark(mark)) {
            // Still a stub, whatever bytes a fetch cut short left in it: fetched bytes are not
            // the content until the whole file was checked, and the mark goes only then.
            if (hf->size != row.size) tryHost("repair", [&] { host_->repairStub(id, row.size, row.mtime); });
            forgetPresent();
            return false;
        }
        if (mark) {
            tryHost("take a stray mark off", [&] { host_->setStubMark(id, std::nullopt); });
            mark.reset();
        }
        if (!hf->hasHoles()) {
            // The mark went only once the whole content was back and checked; the stop came
            // before the record followed. Content that still hashes to what was stored is
            // recorded fetched, as the fetch would have; anything else counts as changed.
            if (holdsStoredContent(row.mtime)) {
                recordFetched();
                return true;
            }
            back.push_back(id);
            return false;
        }
        // Still a stub that lost its mark.
        if (hf->size != row.size) tryHost("repair", [&] { host_->repairStub(id, row.size, row.mtime); });
        if (row.blob) tryHost("mark", [&] { host_->setStubMark(id, *row.blob); });
        forgetPresent();
        return false;
    }
    if (!mark) return false;
    if (!isTrustedStub(mark, *hf)) {
        // A mark left on real content: believing it would truncate or fetch over that content.
        tryHost("take a stale mark off", [&] { host_->setStubMark(id, std::nullopt); });
        back.push_back(id);
        return false;
    }

    // A stub the record does not know as freed.
    const auto known = store_->blob(*mark);
    const std::int64_t size = known ? known->size : hf->size;
    if (!known) {
        const auto path = host_->path(id);
        log_.error("a freed file's content is not in the record: {}", path ? *path : std::to_string(id));
    }
    if (hf->size != size) tryHost("repair", [&] { host_->repairStub(id, size, hf->mtime); });
    store_->markFreed(id, *mark, size, hf->mtime, hf->ctime);
    // Memory follows the record only once the record holds it.
    Freed freed;
    freed.size = size;
    freed.mtime = hf->mtime;
    freed.ctime = row.ctime.value_or(hf->ctime);
    freed.blob = *mark;
    freed.chunks = allMissing(size);
    freed_.with([&](FreedFiles::Tables& t) {
        t.enter(id, std::move(freed));
        t.frozen.erase(id);
    });
    return true;
}

void RoomEngine::recoverAfterUncleanStop() {
    if (!host_->marksStubs()) return;
    const std::int64_t now = options_.clock();
    std::optional<std::string> failure;

    // No fetched chunk is trusted after an unclean stop: its bytes may never have reached the
    // disk. This goes first and on its own, so that no failure further on leaves a chunk
    // served from holes as zeros.
    freed_.with([&](FreedFiles::Tables& t) {
        const std::int64_t chunk = std::max<std::int64_t>(options_.chunkSize, 1);
        for (auto& [id, freed] : t.freed) freed.chunks = ChunkMap(freed.size > 0 ? (freed.size - 1) / chunk + 1 : 0);
    });
    std::vector<FileRecord> rows;
    try {
        store_->forgetPresentChunks();
        rows = store_->allFiles();
    } catch (const std::exception& e) {
        caught(e);
        failure = e.what();
    }

    // Row by row: a file that cannot be looked at now is left for later, and the others stay set right.
    std::vector<std::uint64_t> back;
    std::vector<FileRecord> left;
    std::int64_t refreed = 0;
    for (const auto& row : failure ? std::vector<FileRecord>{} : rows) {
        try {
            if (recoverFile(row, back)) ++refreed;
        } catch (const std::exception& e) {
            if (caught(e) == FailureKind::record) {
                failure = e.what();
                break;
            }
            log_.error("recovery: {} is left for later: {}", row.path, e.what());
            left.push_back(row);
        }
    }
    freed_.with([&](FreedFiles::Tables& t) {
        for (std::uint64_t id : back) t.forget(id);
    });
    withHot([&](Hot& hot) {
        for (std::uint64_t id : back) hot.changed[id] = now;
    });
    withHot([&](Hot&) { unrecovered_ = std::move(left); });
    if (!failure) {
        recordChanges();
        const std::int64_t setRight = static_cast<std::int64_t>(back.size()) + refreed;
        if (setRight >= 1)
            store_->log(RoomEvent{.id = 0,
                                  .time = dateNow(),
                                  .kind = RoomEvent::Kind::notice,
                                  .path = "",
                                  .detail = "Checked " + std::to_string(rows.size()) +
                                            " files after an unexpected stop; " + std::to_string(setRight) +
                                            " were set right.",
                                  .bytes = 0});
    }
    if (failure) log_.error("recovery failed: {}", *failure);
    try {
        store_->setMeta("reconciled", std::nullopt);
    } catch (const std::exception& e) {
        // The reconcile at the start of the loop runs anyway after an unclean stop.
        if (caught(e) != FailureKind::record) log_.error("recovery: could not ask for a reconcile: {}", e.what());
    }
}

void RoomEngine::retryRecovery() {
    auto left = withHot([&](Hot&) { return std::exchange(unrecovered_, {}); });
    if (left.empty()) return;
    std::vector<std::uint64_t> back;
    std::vector<FileRecord> still;
    for (const auto& row : left) {
        try {
            // A row the engine has written since is one it knows as it is now.
            if (store_->file(row.id) != row) continue;
            recoverFile(row, back);
        } catch (const std::exception& e) {
            if (caught(e) == FailureKind::record) return;
            still.push_back(row);
        }
    }
    const std::int64_t now = options_.clock();
    freed_.with([&](FreedFiles::Tables& t) {
        for (std::uint64_t id : back) t.forget(id);
    });
    withHot([&](Hot& hot) {
        for (std::uint64_t id : back) hot.changed[id] = now;
        unrecovered_.insert(unrecovered_.end(), still.begin(), still.end());
    });
}

} // namespace vornhale
