// Reconciling the record with the files on disk, and sorting files into kinds again.
#include "core/engine/RoomEngine.hpp"

#include <algorithm>
#include <chrono>

#include "core/config/Classifier.hpp"
#include "core/config/Cleanup.hpp"

namespace vornhale {

namespace {

// The version of the built-in kinds the rows are sorted by.
const std::string kindsVersion = "10";

std::int64_t wholeSeconds(std::int64_t ns) { return ns / 1'000'000'000; }

} // namespace

namespace {

// Rows written per transaction, at most, and the time after which a batch ends early: the
// record stays free for reads of freed files, attribute changes and the status between two
// batches. Each commit rewrites every index page its rows touch, and a folder's paths come
// in no order of theirs, so a few large batches write far less than many small ones.
constexpr std::size_t batchRows = 4096;
constexpr std::chrono::milliseconds batchTime{50};

// Whether the row is still the one the walk judged; use times may have moved meanwhile.
bool unchangedSince(const std::optional<FileRecord>& current, const std::optional<FileRecord>& walked) {
    if (!current || !walked) return current.has_value() == walked.has_value();
    FileRecord a = *current;
    a.used = walked->used;
    return a == *walked;
}

// Thrown through the walk and between batches when the engine stops.
struct ReconcileStopped {};

void checkStop(const std::stop_token& stop) {
    if (stop.stop_requested()) throw ReconcileStopped{};
}

// Runs `write` over `items` in transactions of at most batchRows rows and about batchTime
// each, and `committed` after each commit, so that memory follows every batch the record
// holds. A stop comes between batches.
template <typename T, typename F, typename G = void (*)()>
void inBatches(
    SQLiteDatabase& db, const std::stop_token& stop, const std::vector<T>& items, F&& write, G&& committed = [] {}) {
    for (std::size_t from = 0; from < items.size();) {
        checkStop(stop);
        const std::size_t most = std::min(items.size(), from + batchRows);
        const auto end = std::chrono::steady_clock::now() + batchTime;
        db.transaction([&] {
            // The clock is read every 64 rows.
            do write(items[from++]);
            while (from < most && (from % 64 != 0 || std::chrono::steady_clock::now() < end));
        });
        committed();
    }
}

} // namespace

void RoomEngine::reconcile(std::stop_token stop) {
    const std::int64_t now = options_.clock();
    const PolicyEvaluator evaluator = withRuntime([](Runtime& r) { return r.evaluator; });
    withRuntime([](Runtime& r) { r.wantsReconcile = false; });
    retryRecovery();

    auto chunkCount = [&](std::int64_t size) {
        const std::int64_t chunk = std::max<std::int64_t>(options_.chunkSize, 1);
        return size > 0 ? (size - 1) / chunk + 1 : 0;
    };
    auto policyDue = [&](const FileRecord& row) { return dueTime(evaluator.upload(facts(row), now)); };
    // A marker's row that comes, goes, moves or changes can change a cleanup verdict, as a
    // recorded change of it does.
    auto noteMarker = [&](const std::string& path) {
        if (Cleanup::isMarker(path)) withRuntime([](Runtime& r) { r.cleanupMarkersChanged = true; });
    };

    // What the walk found for one file: the row as it was before the walk, and the row it
    // is to become. Written only while the row is still the one judged.
    struct Change {
        std::optional<FileRecord> before;
        FileRecord after;
        bool replace = false; // another file under the number: the old row goes first
        bool detach = false;  // stored content that no longer is the file's
        bool stub = false;    // a stub of an earlier free the record did not know
    };
    std::vector<Change> changes;
    std::unordered_map<std::uint64_t, FileRecord> rows;
    std::unordered_set<std::uint64_t> seen;
    std::unordered_map<std::uint64_t, std::vector<std::string>> multiNames;

    // A file the record does not know: new content, or a stub left by an earlier free.
    auto recordNew = [&](Change change, std::uint64_t id, const std::string& path, const HostFile& hf) {
        noteMarker(path);
        auto mark = host_->stubMark(id);
        // The walk's facts may hide a small stub's holes; the host's own look does not.
        const auto current = mark ? host_->stat(id) : std::nullopt;
        if (mark && !isTrustedStub(mark, current ? *current : hf)) {
            // A mark on real content would have it truncated or fetched over: it goes.
            try {
                host_->setStubMark(id, std::nullopt);
            } catch (const std::exception& e) {
                caught(e);
                log_.error("could not take a stale mark off {}: {}", path, e.what());
            }
            mark.reset();
        }
        FileRecord& row = change.after;
        row = FileRecord{};
        row.id = id;
        row.path = path;
        row.mtime = hf.mtime;
        row.used = row.changed = std::min(now, wholeSeconds(hf.mtime));
        if (!mark) {
            row.size = hf.size;
            row.state = FileState::local;
            row.fileClass = Classifier::classify(path, hf.size);
            row.due = policyDue(row);
        } else {
            const auto blob = store_->blob(*mark);
            row.size = blob ? blob->size : hf.size;
            row.state = FileState::evicted;
            row.blob = *mark;
            row.fileClass = Classifier::classify(path, row.size);
            row.due = 0;
            row.ctime = hf.ctime;
            change.stub = true;
        }
        changes.push_back(std::move(change));
    };

    // Looks only: nothing is written while the host is walked.
    auto visit = [&](std::uint64_t id, const std::string& path, const HostFile& hf) {
        checkStop(stop);
        const bool first = seen.insert(id).second;
        if (hf.links >= 2) multiNames[id].push_back(path);
        if (!first) return;
        try {
            const auto known = rows.find(id);
            if (known == rows.end()) {
                recordNew(Change{}, id, path, hf);
                return;
            }
            const FileRecord& row = known->second;
            if (!isRecordedFile(row, hf)) {
                // Born after the recorded file last changed: a new file under a reused number.
                noteMarker(row.path);
                recordNew(Change{.before = row, .after = {}, .replace = true}, id, path, hf);
                return;
            }
            Change change{.before = row, .after = row};
            FileRecord& copy = change.after;
            bool renamed = false;
            if (row.path == path || hf.links >= 2) {
                if (row.state == FileState::evicted) return;
            } else {
                copy.path = path;
                copy.fileClass = Classifier::reclassify(row.fileClass, std::vector<std::string>{path}, hf.size);
                renamed = true;
                noteMarker(row.path);
                noteMarker(path);
                if (row.state == FileState::evicted) {
                    changes.push_back(std::move(change));
                    return;
                }
            }
            if (hf.size == row.size && hf.mtime == row.mtime) {
                if (!renamed) return;
                if (row.state == FileState::synced) {
                    changes.push_back(std::move(change));
                    return;
                }
            } else {
                noteMarker(path);
                if (row.state == FileState::synced) {
                    change.detach = true;
                    copy.behind = now;
                }
                copy.state = FileState::local;
                copy.size = hf.size;
                copy.mtime = hf.mtime;
                copy.present.reset();
                copy.ctime.reset();
                copy.changed = now;
            }
            if (copy.state == FileState::local) copy.due = policyDue(copy);
            changes.push_back(std::move(change));
        } catch (const std::exception& e) {
            if (caught(e) == FailureKind::record) throw;
            log_.error("reconcile: {}: {}", path, e.what());
        }
    };

    // One change, inside the batch's transaction. A change of several statements runs in a
    // savepoint of its own, so that a row that cannot be written leaves the others of its
    // batch; a single statement that fails undoes only itself.
    std::vector<const Change*> applied;
    auto write = [&](const Change& change) {
        const std::uint64_t id = change.after.id;
        auto apply = [&] {
            const auto current = store_->file(id);
            if (!unchangedSince(current, change.before)) return; // the next reconcile looks again
            FileRecord after = change.after;
            if (current && !change.replace) after.used = std::max(after.used, current->used);
            if (change.replace) store_->removeFile(id, now);
            if (change.detach) store_->detach(id, now);
            if (change.stub)
                store_->markFoundFreed(after);
            else
                store_->save(after);
            applied.push_back(&change);
        };
        try {
            if (change.replace || change.detach)
                store_->db()->transaction(apply);
            else
                apply();
        } catch (const std::exception& e) {
            if (caught(e) == FailureKind::record) throw;
            log_.error("reconcile: {}: {}", change.after.path, e.what());
        }
    };

    try {
        for (auto& row : store_->allFiles()) rows.emplace(row.id, std::move(row));
        host_->enumerate(visit);

        // Gone files first; one that is back at the host (moved in during the walk) waits.
        std::vector<FileRecord> gone;
        for (const auto& [id, row] : rows) {
            if (seen.contains(id) || keepWhileOpen(id)) continue;
            const auto st = host_->stat(id);
            if (st && isRecordedFile(row, *st)) {
                askForReconcile();
                continue;
            }
            gone.push_back(row);
        }
        std::vector<std::uint64_t> removed;
        for (const auto& row : gone) noteMarker(row.path);
        inBatches(
            *store_->db(), stop, gone,
            [&](const FileRecord& row) {
                if (!unchangedSince(store_->file(row.id), row)) return;
                store_->removeFile(row.id, now);
                removed.push_back(row.id);
            },
            [&] {
                freed_.with([&](FreedFiles::Tables& t) {
                    for (std::uint64_t id : std::exchange(removed, {})) t.forgetFile(id);
                });
            });

        inBatches(*store_->db(), stop, changes, write, [&] {
            freed_.with([&](FreedFiles::Tables& t) {
                for (const Change* change : std::exchange(applied, {})) {
                    const std::uint64_t id = change->after.id;
                    if (change->replace) t.forgetFile(id);
                    if (!change->stub) continue;
                    Freed freed;
                    freed.size = change->after.size;
                    freed.mtime = change->after.mtime;
                    freed.ctime = change->after.ctime.value_or(change->after.mtime);
                    freed.blob = *change->after.blob;
                    freed.chunks = ChunkMap(chunkCount(change->after.size));
                    t.enter(id, std::move(freed));
                }
            });
        });

        // Names of files with several: links first, so that the rows are named over them.
        std::vector<std::uint64_t> ids;
        withHot([&](Hot& hot) { ids.assign(hot.several.begin(), hot.several.end()); });
        for (const auto& [id, paths] : multiNames)
            if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
        auto pathsOf = [&](std::uint64_t id) {
            auto named = multiNames.find(id);
            return named != multiNames.end() ? named->second : std::vector<std::string>{};
        };
        inBatches(*store_->db(), stop, ids, [&](std::uint64_t id) { store_->setLinks(id, pathsOf(id)); });
        withHot([&](Hot& hot) {
            for (std::uint64_t id : ids) {
                if (pathsOf(id).size() < 2)
                    hot.several.erase(id);
                else
                    hot.several.insert(id);
            }
        });
        std::vector<Change> named;
        for (std::uint64_t id : ids) {
            const auto row = store_->file(id);
            if (!row) continue;
            const auto paths = pathsOf(id);
            Change change{.before = row, .after = *row};
            FileRecord& copy = change.after;
            refreshNames(copy, paths.size() == 1 ? std::optional<std::string>(paths.front()) : std::nullopt);
            if (copy.state == FileState::local) copy.due = policyDue(copy);
            if (copy.path != row->path) {
                noteMarker(row->path);
                noteMarker(copy.path);
            }
            if (!(copy == *row)) named.push_back(std::move(change));
        }
        inBatches(*store_->db(), stop, named, [&](const Change& change) {
            if (unchangedSince(store_->file(change.after.id), change.before)) store_->save(change.after);
        });

        store_->setMeta("reconciled", std::to_string(now));
        withRuntime([&](Runtime& r) { r.lastReconcile = now; });
    } catch (const ReconcileStopped&) {
        // The rows written so far are right; the rest waits for the next start's reconcile.
        try {
            store_->setMeta("reconciled", std::nullopt);
        } catch (const std::exception& e) {
            caught(e);
            log_.error("could not ask the next start to reconcile: {}", e.what());
        }
    } catch (const std::exception& e) {
        if (caught(e) == FailureKind::record) return;
        log_.error("reconcile failed: {}", e.what());
        // The next start reconciles, and so does this run within a minute: a folder whose
        // reconcile failed must not wait for a restart to have its record set right.
        try {
            store_->setMeta("reconciled", std::nullopt);
        } catch (const std::exception& again) {
            caught(again); // the reconcile asked for below sets it again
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
        if (caught(e) != FailureKind::record) log_.error("could not sort the files again: {}", e.what());
    }
}

} // namespace vornhale
