// Recording what the host reported: changed, moved, removed, used and newly linked files.
#include "core/engine/RoomEngine.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/config/Classifier.hpp"
#include "core/config/Cleanup.hpp"

namespace vornhale {

namespace {

// Notes a change of the file under the engine's table lock; true for the first change since
// the last recording.
bool markChanged(RoomEngine::Hot& hot, std::uint64_t id, std::int64_t now) {
    const bool wasEmpty = hot.changed.empty();
    hot.changed[id] = now;
    if (auto it = hot.uploading.find(id); it != hot.uploading.end()) it->second = true;
    return wasEmpty;
}

// The numbers gone whose removal a recording took up, unless noted again since.
void forgetRecordedGone(RoomEngine::Hot& hot, const std::vector<std::uint64_t>& recorded) {
    for (std::uint64_t id : recorded)
        if (!hot.removed.contains(id) && !hot.changed.contains(id) && !hot.moved.contains(id)) hot.gone.erase(id);
}

} // namespace

void RoomEngine::noteChange(std::uint64_t id) {
    const std::int64_t now = options_.clock();
    const bool first = withHot([&](Hot& hot) {
        freed_.with([&](FreedFiles::Tables& t) { t.frozen.erase(id); });
        return markChanged(hot, id, now);
    });
    // Later changes before the next recording ride on the same wake.
    if (first) wake_.fire();
}

void RoomEngine::noteUse(std::uint64_t id) {
    const std::int64_t now = options_.clock();
    withHot([&](Hot& hot) { hot.used[id] = now; });
}

void RoomEngine::noteMoved(std::uint64_t id) {
    withHot([&](Hot& hot) { hot.moved.insert(id); });
}

void RoomEngine::noteLinked(std::uint64_t id, std::uint64_t directory, const std::string& name) {
    withHot([&](Hot& hot) {
        hot.linked.push_back(NewLink{.id = id, .directory = directory, .name = name});
        hot.moved.insert(id);
    });
}

void RoomEngine::noteFolderMoved() {
    // Only the names of hard-linked files are kept apart from their rows; a walk finds them.
    if (withHot([](Hot& hot) { return !hot.several.empty(); })) askForReconcile();
}

void RoomEngine::noteRemoved(std::uint64_t id) {
    withHot([&](Hot& hot) { hot.removed.insert(id); });
}

void RoomEngine::forgetNumber(std::uint64_t id, bool created) {
    const std::int64_t now = options_.clock();
    // Marked with the note, in one step, so that no recording takes the one without the
    // other, and before the free under way is awaited, so that no other free claims it.
    const bool first = withHot([&](Hot& hot) {
        hot.gone.insert(id);
        hot.several.erase(id); // the names of the file that went
        if (created) return markChanged(hot, id, now);
        hot.removed.insert(id);
        return false;
    });
    freed_.waitForFreeing(id);
    {
        // A fetch writes into the file only under this lock and only while the entry it
        // began with is in force: one under way finishes first, a later one writes nothing.
        FreedFiles::RestoreLock restoring(freed_, id);
        freed_.with([&](FreedFiles::Tables& t) { t.forgetFile(id); });
    }
    if (first) wake_.fire();
}

void RoomEngine::noteDeleted(std::uint64_t id) { forgetNumber(id, false); }

void RoomEngine::noteCreated(std::uint64_t id) { forgetNumber(id, true); }

bool RoomEngine::hasSeveralNames(std::uint64_t id) {
    return withHot([&](Hot& hot) { return hot.several.contains(id); });
}

bool RoomEngine::isFreed(std::uint64_t id) {
    return freed_.contains(id);
}

void RoomEngine::askForReconcile() {
    withRuntime([](Runtime& r) { r.wantsReconcile = true; });
}

bool RoomEngine::isRecordedFile(const FileRecord& row, const HostFile& file) {
    // A file's birth never comes after any of its own change times.
    return !(row.ctime && file.born && *file.born > *row.ctime);
}

bool RoomEngine::isStubMark(const std::optional<std::string>& mark) {
    return mark && mark->size() == 64 && std::all_of(mark->begin(), mark->end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

bool RoomEngine::isTrustedStub(const std::optional<std::string>& mark, const HostFile& file) {
    // An empty file is a free cut short after the content went: a stub that lost its length.
    return isStubMark(mark) && (file.hasHoles() || file.size == 0);
}

bool RoomEngine::isFreedStub(const Freed& freed, const HostFile& file) {
    if (file.size != freed.size || file.mtime != freed.mtime) return false;
    if (file.born && *file.born > freed.ctime) return false;
    return file.hasHoles() || file.size == 0;
}

// What recording one note does to a row, decided from a look at the host before any write.
struct RoomEngine::RowChange {
    std::uint64_t id = 0;
    std::optional<FileRecord> before; // the row as it was looked at
    bool remove = false;              // the file is gone, or another file took its number
    bool detach = false;              // stored content that no longer is the file's
    std::optional<FileRecord> after;  // the row to save
};

void RoomEngine::recordChanges() {
    Hot taken;
    const bool any = withHot([&](Hot& hot) {
        taken.changed = std::exchange(hot.changed, {});
        taken.moved = std::exchange(hot.moved, {});
        taken.removed = std::exchange(hot.removed, {});
        taken.used = std::exchange(hot.used, {});
        taken.linked = std::exchange(hot.linked, {});
        // Kept until recorded: no free may claim these numbers meanwhile.
        taken.gone = hot.gone;
        return !(taken.changed.empty() && taken.moved.empty() && taken.removed.empty() && taken.used.empty() &&
                 taken.linked.empty());
    });
    if (!any) return;
    const std::int64_t now = options_.clock();
    const PolicyEvaluator evaluator = withRuntime([](Runtime& r) { return r.evaluator; });

    // The host is looked at before each transaction and never inside one, so that a slow or
    // failing disk holds no other writer of the record.
    std::vector<std::uint64_t> goneTaken;
    try {
        std::vector<std::pair<std::uint64_t, std::vector<std::string>>> names;
        for (const auto& link : taken.linked)
            if (auto found = namesAfterLink(link)) names.emplace_back(link.id, std::move(*found));
        if (!names.empty()) {
            store_->db()->transaction([&] {
                for (const auto& [id, paths] : names) store_->setLinks(id, paths);
            });
            withHot([&](Hot& hot) {
                for (const auto& [id, paths] : names) {
                    if (paths.size() < 2)
                        hot.several.erase(id);
                    else
                        hot.several.insert(id);
                }
            });
            for (const auto& [id, paths] : names) {
                const auto st = host_->stat(id);
                const int links = st ? st->links : 1;
                if (links > static_cast<int>(paths.size())) askForReconcile();
            }
        }

        std::unordered_set<std::uint64_t> ids(taken.removed.begin(), taken.removed.end());
        for (const auto& [id, time] : taken.changed) ids.insert(id);
        ids.insert(taken.moved.begin(), taken.moved.end());
        std::vector<RowChange> plans;
        plans.reserve(ids.size());
        for (std::uint64_t id : ids) {
            const auto changed = taken.changed.find(id);
            const bool flagged = changed != taken.changed.end();
            const std::int64_t time = flagged && changed->second >= 1 ? changed->second : now;
            const bool gone = taken.gone.contains(id);
            if (gone) goneTaken.push_back(id);
            plans.push_back(planRefresh(id, time, flagged, gone, now, evaluator));
        }

        std::vector<std::uint64_t> removed, moved;
        store_->db()->transaction([&] {
            for (const auto& plan : plans) {
                const auto current = store_->file(plan.id);
                if (current != plan.before) {
                    // Written since the look: the note waits for the next recording.
                    moved.push_back(plan.id);
                    continue;
                }
                if (plan.remove) {
                    store_->removeFile(plan.id, now);
                    removed.push_back(plan.id);
                }
                if (plan.detach) store_->detach(plan.id, now);
                if (plan.after) store_->save(*plan.after);
            }
            for (const auto& [id, time] : taken.used) store_->setUsed(id, time);
        });
        freed_.with([&](FreedFiles::Tables& t) {
            for (std::uint64_t id : removed) t.forgetFile(id);
        });
        withHot([&](Hot& hot) {
            for (std::uint64_t id : moved) {
                if (const auto it = taken.changed.find(id); it != taken.changed.end())
                    hot.changed.try_emplace(id, it->second);
                else
                    hot.moved.insert(id);
            }
            forgetRecordedGone(hot, goneTaken);
        });
    } catch (const std::exception& e) {
        // The lost notes are a reconcile's now, which looks at every file as it is.
        withHot([&](Hot& hot) { forgetRecordedGone(hot, goneTaken); });
        if (caught(e) == FailureKind::record) return;
        log_.error("could not record changes: {}", e.what());
        try {
            store_->setMeta("reconciled", std::nullopt);
        } catch (const std::exception& again) {
            caught(again); // the reconcile asked for below finds the lost notes all the same
        }
        // Without this the folder would wait for its next start to find what the notes said.
        askForReconcile();
    }
}

std::optional<std::vector<std::string>> RoomEngine::namesAfterLink(const NewLink& link) {
    const auto directory = host_->directoryPath(link.directory);
    if (!directory) return std::nullopt;
    const std::string path = directory->empty() ? link.name : *directory + "/" + link.name;
    if (host_->fileAtPath(path) != link.id) return std::nullopt;

    std::vector<std::string> candidates = store_->links(link.id);
    candidates.push_back(path);
    if (const auto row = store_->file(link.id)) candidates.push_back(row->path);
    if (const auto current = host_->path(link.id)) candidates.push_back(*current);
    std::vector<std::string> names;
    for (auto& name : candidates) {
        if (std::find(names.begin(), names.end(), name) != names.end()) continue;
        if (host_->fileAtPath(name) == link.id) names.push_back(std::move(name));
    }
    return names;
}

RoomEngine::RowChange RoomEngine::planRefresh(std::uint64_t id, std::int64_t changeTime, bool changed, bool gone,
                                              std::int64_t now, const PolicyEvaluator& evaluator) {
    // A marker that appears, changes, goes or moves can change a cleanup verdict; the record
    // holds the path a file had, the host the one it has now.
    auto noteMarker = [&](const std::string& markerPath) {
        if (Cleanup::isMarker(markerPath)) withRuntime([](Runtime& r) { r.cleanupMarkersChanged = true; });
    };
    RowChange plan;
    plan.id = id;
    // A number whose file the volume saw go, and that no new file took since, names nothing:
    // looking for it would list the whole tree again for each removed file.
    const auto st = gone && !changed ? std::nullopt : host_->stat(id);
    auto row = store_->file(id);
    plan.before = row;
    if (!st) {
        // Still open after its last name went: its descriptors are served from the row and
        // the stored content until the last of them closes.
        if (keepWhileOpen(id)) return plan;
        if (row) noteMarker(row->path);
        plan.remove = row.has_value();
        return plan;
    }
    const auto path = host_->path(id);
    if (row && (gone || !isRecordedFile(*row, *st))) {
        // The number now names a new file: the recorded one, and any content it had freed, are gone.
        noteMarker(row->path);
        plan.remove = true;
        row.reset();
    }
    const bool moved = row && path && row->path != *path;
    if (path && (changed || !row || moved)) noteMarker(*path);
    if (moved) noteMarker(row->path);

    const std::int64_t t = changed ? changeTime : now;
    if (!row) {
        if (!path) return plan;
        FileRecord fresh;
        fresh.id = id;
        fresh.path = *path;
        fresh.size = st->size;
        fresh.mtime = st->mtime;
        fresh.state = FileState::local;
        fresh.used = t;
        fresh.changed = t;
        fresh.fileClass = Classifier::classify(*path, st->size);
        fresh.due = 0;
        refreshNames(fresh, path);
        fresh.due = dueTime(evaluator.upload(facts(fresh), now));
        plan.after = std::move(fresh);
        return plan;
    }

    const bool contentChanged = row->state == FileState::evicted
                                    ? changed && !isFreed(id)
                                    : changed || st->size != row->size || st->mtime != row->mtime;
    if (contentChanged) {
        if (row->state != FileState::local) {
            plan.detach = true;
            row->behind = now;
        }
        row->state = FileState::local;
        row->present.reset();
        row->ctime.reset();
        row->size = st->size;
        row->mtime = st->mtime;
        row->changed = t;
        row->used = std::max(row->used, t);
    }
    refreshNames(*row, path);
    if (row->state == FileState::local) row->due = dueTime(evaluator.upload(facts(*row), now));
    plan.after = std::move(row);
    return plan;
}

std::vector<std::string> RoomEngine::livingLinks(std::uint64_t id) {
    std::vector<std::string> names;
    try {
        names = store_->links(id);
    } catch (const std::exception& e) {
        caught(e);
        names.clear(); // counted as no names
    }
    std::vector<std::string> living;
    for (const auto& name : names)
        if (host_->fileAtPath(name) == id) living.push_back(name);
    if (living.size() == names.size()) return living;

    try {
        store_->setLinks(id, living);
    } catch (const std::exception& e) {
        caught(e); // the dead names are dropped again at the next look
    }
    if (living.size() < 2) withHot([&](Hot& hot) { hot.several.erase(id); });
    std::optional<HostFile> st;
    try {
        st = host_->stat(id);
    } catch (const std::exception& e) {
        caught(e);
        // The file cannot be looked at now: whether it has names the record lacks, a walk tells.
        askForReconcile();
        return living;
    }
    const std::size_t known = std::max<std::size_t>(living.size(), 1);
    // A name the record does not know: a walk finds it.
    if (st && st->links > 0 && static_cast<std::size_t>(st->links) > known) askForReconcile();
    return living;
}

void RoomEngine::refreshNames(FileRecord& row, const std::optional<std::string>& path) {
    if (hasSeveralNames(row.id)) {
        const auto living = livingLinks(row.id);
        if (living.size() > 1) {
            if (std::find(living.begin(), living.end(), row.path) == living.end())
                row.path = *std::min_element(living.begin(), living.end());
            row.fileClass = Classifier::reclassify(row.fileClass, living, row.size);
            return;
        }
    }
    if (path) row.path = *path;
    row.fileClass = Classifier::reclassify(row.fileClass, std::vector<std::string>{row.path}, row.size);
}

void RoomEngine::saveSpeeds() {
    nlohmann::ordered_json speeds = nlohmann::ordered_json::object();
    withRuntime([&](Runtime& r) {
        for (const auto& [id, provider] : r.providers)
            speeds[id] = nlohmann::ordered_json::array({provider.uploadSpeed, provider.downloadSpeed});
    });
    std::string text;
    try {
        text = speeds.dump();
    } catch (const nlohmann::json::exception&) {
        return; // a speed that cannot be written as JSON is saved the next time
    }
    try {
        store_->setMeta("speeds", text);
    } catch (const std::exception& e) {
        caught(e); // saved again the next time
    }
}

} // namespace vornhale
