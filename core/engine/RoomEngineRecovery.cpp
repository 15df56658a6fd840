// Bringing the record back to a sound state after an unclean stop.
#include "core/engine/RoomEngine.hpp"

#include <algorithm>

#include "platform/Iso8601.hpp"

namespace vornhale {

void RoomEngine::recoverAfterUncleanStop() {
    if (!host_->marksStubs()) return;
    const std::int64_t now = options_.clock();
    const std::int64_t chunk = std::max<std::int64_t>(options_.chunkSize, 1);
    auto allMissing = [&](std::int64_t size) { return ChunkMap(size > 0 ? (size - 1) / chunk + 1 : 0); };

    // Files whose content is theirs again: recorded as changed once the walk is committed.
    std::vector<std::uint64_t> changed;
    std::int64_t refreed = 0;
    std::size_t rowsRead = 0;
    std::optional<std::string> failure;

    auto repair = [&](std::uint64_t id, std::int64_t size, std::int64_t mtime) {
        try {
            host_->repairStub(id, size, mtime);
        } catch (const std::exception&) {
            // Left as it is; the record is set right all the same.
        }
    };
    auto forgetPresent = [&](std::uint64_t id, std::int64_t size) {
        store_->db()->run("UPDATE files SET present = NULL WHERE id = ?", id);
        freed_.with([&](FreedFiles::Tables& t) {
            if (auto it = t.freed.find(id); it != t.freed.end()) it->second.chunks = allMissing(size);
        });
    };

    auto recoverRow = [&](const SQLRow& values) {
        const auto id = static_cast<std::uint64_t>(values.at(0).integer().value_or(0));
        const auto state = fileStateFromRaw(values.at(1).integer().value_or(0)).value_or(FileState::local);
        const auto blob = values.at(2).text();
        const std::int64_t size = values.at(3).integer().value_or(0);
        const std::int64_t mtime = values.at(4).integer().value_or(0);
        const auto ctime = values.at(5).integer();

        const auto hf = host_->stat(id);
        if (!hf) return;
        FileRecord recorded;
        recorded.ctime = ctime;
        // Another file under a reused number is no business of this row: reconcile sees to both.
        if (!isRecordedFile(recorded, *hf)) return;
        auto mark = host_->stubMark(id);
        if (mark && !isTrustedStub(mark, *hf)) {
            // A mark left on real content: believing it would truncate or fetch over that content.
            try {
                host_->setStubMark(id, std::nullopt);
            } catch (const std::exception&) {
                // The row is handled as unmarked all the same.
            }
            mark.reset();
            if (state != FileState::evicted) {
                changed.push_back(id);
                return;
            }
        }

        if (state == FileState::evicted) {
            if (mark) {
                if (hf->size != size) repair(id, size, mtime);
                forgetPresent(id, size);
            } else if (hf->hasHoles()) {
                // Still a stub that lost its mark.
                if (hf->size != size) repair(id, size, mtime);
                if (blob) {
                    try {
                        host_->setStubMark(id, *blob);
                    } catch (const std::exception&) {
                        // Marked again at the next start that gets this far.
                    }
                }
                forgetPresent(id, size);
            } else {
                changed.push_back(id); // the whole content is back
            }
            return;
        }
        if (!mark) return;

        // A stub the record does not know as freed.
        const auto known = store_->blob(*mark);
        const std::int64_t recordSize = known ? known->size : hf->size;
        if (!known) {
            const auto path = host_->path(id);
            log_.error("a freed file's content is not in the record: {}", path ? *path : std::to_string(id));
        }
        if (hf->size != recordSize) repair(id, recordSize, hf->mtime);
        store_->db()->run("UPDATE files SET state = 2, blob = ?, size = ?, mtime = ?, present = NULL, due = 0, "
                          "ctime = COALESCE(ctime, ?) WHERE id = ?",
                          *mark, recordSize, hf->mtime, hf->ctime, id);
        if (known) store_->db()->run("UPDATE blobs SET unused_since = NULL WHERE hash = ?", *mark);
        Freed freed;
        freed.size = recordSize;
        freed.mtime = hf->mtime;
        freed.ctime = ctime.value_or(hf->ctime);
        freed.blob = *mark;
        freed.chunks = allMissing(recordSize);
        freed_.with([&](FreedFiles::Tables& t) {
            t.enter(id, std::move(freed));
            t.frozen.erase(id);
        });
        ++refreed;
    };

    try {
        const auto rows = store_->db()->query("SELECT id, state, blob, size, mtime, ctime FROM files");
        rowsRead = rows.size();
        store_->db()->transaction([&] {
            for (const auto& row : rows) recoverRow(row);
        });
        freed_.with([&](FreedFiles::Tables& t) {
            for (std::uint64_t id : changed) t.forget(id);
        });
        withHot([&](Hot& hot) {
            for (std::uint64_t id : changed) hot.changed[id] = now;
        });
        recordChanges();
        const std::int64_t setRight = static_cast<std::int64_t>(changed.size()) + refreed;
        if (setRight >= 1)
            store_->log(RoomEvent{.id = 0,
                                  .time = dateNow(),
                                  .kind = RoomEvent::Kind::notice,
                                  .path = "",
                                  .detail = "Checked " + std::to_string(rowsRead) +
                                            " files after an unexpected stop; " + std::to_string(setRight) +
                                            " were set right.",
                                  .bytes = 0});
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) log_.error("recovery failed: {}", *failure);
    try {
        store_->db()->run("DELETE FROM meta WHERE key = ?", std::string("reconciled"));
    } catch (const std::exception&) {
        // The reconcile at the start of the loop runs anyway after an unclean stop.
    }
}

} // namespace vornhale
