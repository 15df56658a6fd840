// Reconciling the record with the files on disk, and sorting files into kinds again.
#include "core/engine/RoomEngine.hpp"

#include <algorithm>

#include "core/config/Classifier.hpp"
#include "core/config/Cleanup.hpp"

namespace vornhale {

namespace {

// The version of the built-in kinds the rows are sorted by.
const std::string kindsVersion = "10";

std::int64_t wholeSeconds(std::int64_t ns) { return ns / 1'000'000'000; }

} // namespace

void RoomEngine::reconcile() {
    const std::int64_t now = options_.clock();
    const PolicyEvaluator evaluator = withRuntime([](Runtime& r) { return r.evaluator; });
    withRuntime([](Runtime& r) { r.wantsReconcile = false; });

    std::unordered_set<std::uint64_t> seen;
    std::unordered_map<std::uint64_t, std::vector<std::string>> multiNames;
    auto chunkCount = [&](std::int64_t size) {
        const std::int64_t chunk = std::max<std::int64_t>(options_.chunkSize, 1);
        return size > 0 ? (size - 1) / chunk + 1 : 0;
    };
    auto forget = [&](std::uint64_t id) {
        freed_.with([&](FreedFiles::Tables& t) {
            t.forget(id);
            t.frozen.erase(id);
        });
        store_->removeFile(id, now);
    };
    auto policyDue = [&](const FileRecord& row) { return dueTime(evaluator.upload(facts(row), now)); };
    // A marker's row that comes, goes, moves or changes can change a cleanup verdict, as a
    // recorded change of it does.
    auto noteMarker = [&](const std::string& path) {
        if (Cleanup::isMarker(path)) withRuntime([](Runtime& r) { r.cleanupMarkersChanged = true; });
    };

    // A file the record does not know: new content, or a stub left by an earlier free.
    auto recordNew = [&](std::uint64_t id, const std::string& path, const HostFile& hf) {
        noteMarker(path);
        auto mark = host_->stubMark(id);
        // The walk's facts may hide a small stub's holes; the host's own look does not.
        const auto current = mark ? host_->stat(id) : std::nullopt;
        if (mark && !isTrustedStub(mark, current ? *current : hf)) {
            // A mark on real content would have it truncated or fetched over: it goes.
            try {
                host_->setStubMark(id, std::nullopt);
            } catch (const std::exception& e) {
                log_.error("could not take a stale mark off {}: {}", path, e.what());
            }
            mark.reset();
        }
        FileRecord row;
        row.id = id;
        row.path = path;
        row.mtime = hf.mtime;
        row.used = row.changed = std::min(now, wholeSeconds(hf.mtime));
        if (!mark) {
            row.size = hf.size;
            row.state = FileState::local;
            row.fileClass = Classifier::classify(path, hf.size);
            row.due = policyDue(row);
            store_->save(row);
            return;
        }
        const auto blob = store_->blob(*mark);
        row.size = blob ? blob->size : hf.size;
        row.state = FileState::evicted;
        row.blob = *mark;
        row.fileClass = Classifier::classify(path, row.size);
        row.due = 0;
        row.ctime = hf.ctime;
        store_->save(row);
        store_->db()->run("UPDATE blobs SET unused_since = NULL WHERE hash = ?", *mark);
        Freed freed;
        freed.size = row.size;
        freed.mtime = hf.mtime;
        freed.ctime = hf.ctime;
        freed.blob = *mark;
        freed.chunks = ChunkMap(chunkCount(row.size));
        freed_.with([&](FreedFiles::Tables& t) { t.enter(id, std::move(freed)); });
    };

    auto visit = [&](std::uint64_t id, const std::string& path, const HostFile& hf) {
        const bool first = seen.insert(id).second;
        if (hf.links >= 2) multiNames[id].push_back(path);
        if (!first) return;
        try {
            auto row = store_->file(id);
            if (row && !isRecordedFile(*row, hf)) {
                // Born after the recorded file last changed: a new file under a reused number.
                noteMarker(row->path);
                forget(id);
                row.reset();
            }
            if (!row) {
                recordNew(id, path, hf);
                return;
            }
            FileRecord copy = *row;
            bool renamed = false;
            if (row->path == path || hf.links >= 2) {
                if (row->state == FileState::evicted) return;
            } else {
                copy.path = path;
                copy.fileClass = Classifier::reclassify(row->fileClass, std::vector<std::string>{path}, hf.size);
                renamed = true;
                noteMarker(row->path);
                noteMarker(path);
                if (row->state == FileState::evicted) {
                    store_->save(copy);
                    return;
                }
            }
            if (hf.size == row->size && hf.mtime == row->mtime) {
                if (!renamed) return;
                if (row->state == FileState::synced) {
                    store_->save(copy);
                    return;
                }
            } else {
                noteMarker(path);
                if (row->state == FileState::synced) {
                    store_->detach(id, now);
                    copy.behind = now;
                }
                copy.state = FileState::local;
                copy.size = hf.size;
                copy.mtime = hf.mtime;
                copy.ctime.reset();
                copy.changed = now;
            }
            if (copy.state == FileState::local) copy.due = policyDue(copy);
            store_->save(copy);
        } catch (const std::exception& e) {
            log_.error("reconcile: {}: {}", path, e.what());
        }
    };

    auto settleNames = [&] {
        std::set<std::uint64_t> ids;
        withHot([&](Hot& hot) { ids.insert(hot.several.begin(), hot.several.end()); });
        for (const auto& [id, paths] : multiNames) ids.insert(id);
        for (std::uint64_t id : ids) {
            auto named = multiNames.find(id);
            const std::vector<std::string> paths =
                named != multiNames.end() ? named->second : std::vector<std::string>{};
            store_->setLinks(id, paths);
            withHot([&](Hot& hot) {
                if (paths.size() < 2)
                    hot.several.erase(id);
                else
                    hot.several.insert(id);
            });
            const auto row = store_->file(id);
            if (!row) continue;
            FileRecord copy = *row;
            refreshNames(copy, paths.size() == 1 ? std::optional<std::string>(paths.front()) : std::nullopt);
            if (copy.state == FileState::local) copy.due = policyDue(copy);
            if (copy.path != row->path) {
                noteMarker(row->path);
                noteMarker(copy.path);
            }
            if (!(copy == *row)) store_->save(copy);
        }
    };

    try {
        const std::set<std::uint64_t> known = store_->allFileIDs();
        store_->db()->transaction([&] {
            host_->enumerate(visit);
            for (std::uint64_t id : known) {
                if (seen.contains(id)) continue;
                if (const auto gone = store_->file(id)) noteMarker(gone->path);
                forget(id);
            }
            settleNames();
        });
        store_->setMeta("reconciled", std::to_string(now));
        withRuntime([&](Runtime& r) { r.lastReconcile = now; });
    } catch (const std::exception& e) {
        log_.error("reconcile failed: {}", e.what());
        // The next start reconciles, and so does this run within a minute: a folder whose
        // reconcile failed must not wait for a restart to have its record set right.
        try {
            store_->setMeta("reconciled", std::nullopt);
        } catch (const std::exception&) {
            // The reconcile asked for below sets it again.
        }
        withRuntime([&](Runtime& r) {
            r.wantsReconcile = true;
            r.lastReconcile = now; // spaces the next try a minute out
        });
    }
}

void RoomEngine::resortFiles(const std::string& version) {
    std::vector<FileRecord> rows = store_->files(FileState::local);
    for (FileState state : {FileState::synced, FileState::evicted}) {
        auto more = store_->files(state);
        rows.insert(rows.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    for (const auto& row : rows) {
        FileRecord copy = row;
        refreshNames(copy, std::nullopt);
        if (copy.state == FileState::local) {
            copy.due = 0;
            store_->save(copy);
        } else if (copy.fileClass != row.fileClass) {
            store_->save(copy);
        }
    }
    store_->setMeta("kinds", version);
}

void RoomEngine::sortFilesAgain() {
    if (store_->meta("kinds") == kindsVersion) return;
    try {
        store_->db()->transaction([&] { resortFiles(kindsVersion); });
    } catch (const std::exception& e) {
        log_.error("could not sort the files again: {}", e.what());
    }
}

} // namespace vornhale
