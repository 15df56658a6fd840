// The policy's facts of a recorded file, and the cleanup checks behind its regenerable fact.
#include "core/engine/RoomEngine.hpp"

#include "core/record/CleanupRecords.hpp"

namespace vornhale {

namespace {

// Answers are reused while younger than this many seconds.
constexpr std::int64_t answerLifetime = 60;
// A cache past its bound is emptied as a whole before the next answer goes in.
constexpr std::size_t markerCacheBound = 4096;
constexpr std::size_t indexCacheBound = 256;
constexpr std::int64_t reviewSpacing = 600;

} // namespace

FileFacts RoomEngine::facts(const FileRecord& record) {
    FileFacts facts;
    facts.path = record.path;
    facts.size = record.size;
    facts.fileClass = record.fileClass;
    facts.used = record.used;
    facts.changed = record.changed;
    facts.lastUpload = record.uploaded;
    if (record.state == FileState::local) facts.behind = record.behind ? record.behind : record.changed;
    facts.hasStoredVersion = record.blob.has_value();
    const auto [writing, several] =
        withHot([&](Hot& hot) { return std::pair(hot.writers.contains(record.id), hot.several.contains(record.id)); });
    facts.isBeingWritten = writing;
    if (several)
        for (auto& name : livingLinks(record.id))
            if (name != record.path) facts.otherPaths.push_back(std::move(name));
    if (withRuntime([](Runtime& r) { return r.room.policy.cleansUp; })) {
        std::vector<std::string> paths{record.path};
        paths.insert(paths.end(), facts.otherPaths.begin(), facts.otherPaths.end());
        facts.regenerable = isRegenerable(paths);
    }
    return facts;
}

bool RoomEngine::isRegenerable(const std::vector<std::string>& paths) {
    const std::int64_t now = options_.clock();
    const auto disabled = withRuntime([](Runtime& r) { return r.room.policy.disabledRules; });
    // A file with several names may go only when every name lies in a regenerable folder.
    for (const auto& path : paths)
        if (!cleanupFolder(path, disabled, now)) return false;
    return true;
}

std::optional<Cleanup::Match> RoomEngine::cleanupFolder(std::string_view path, const std::set<std::string>& disabled,
                                                        std::int64_t now) {
    return Cleanup::folder(
        path, disabled,
        [&](std::string_view directory, std::string_view name) { return hasEntry(directory, name, now); },
        [&](std::string_view folder) { return isTracked(folder, now); });
}

bool RoomEngine::isTracked(std::string_view folder, std::int64_t now) {
    return Cleanup::isTracked(
        folder, [&](std::string_view directory, std::string_view name) { return hasEntry(directory, name, now); },
        [&](std::string_view top) { return gitIndex(top, now); });
}

bool RoomEngine::hasEntry(std::string_view directory, std::string_view name, std::int64_t now) {
    std::string key = std::string(directory) + '\0' + std::string(name);
    const auto cached = withHot([&](Hot& hot) -> std::optional<bool> {
        const auto it = hot.markers.find(key);
        if (it != hot.markers.end() && now - it->second.at < answerLifetime) return it->second.found;
        return std::nullopt;
    });
    if (cached) return *cached;
    // A store fault answers false: no marker, so nothing becomes regenerable by mistake.
    const bool found = CleanupRecords::hasEntry(*store_->db(), directory, name);
    withHot([&](Hot& hot) {
        if (hot.markers.size() > markerCacheBound) hot.markers.clear();
        hot.markers[std::move(key)] = MarkerLookup{found, now};
    });
    return found;
}

std::shared_ptr<const GitIndex> RoomEngine::gitIndex(std::string_view top, std::int64_t now) {
    std::string directory(top);
    const auto cached = withHot([&](Hot& hot) -> std::optional<std::shared_ptr<const GitIndex>> {
        const auto it = hot.gitIndexes.find(directory);
        if (it != hot.gitIndexes.end() && now - it->second.at < answerLifetime) return it->second.index;
        return std::nullopt;
    });
    if (cached) return *cached;

    // Read through the folder's own record and host, never by a path on disk: an index
    // that cannot be found, read or parsed stays null, which counts as tracking everything.
    std::shared_ptr<const GitIndex> index;
    const std::string indexPath = directory.empty() ? ".git/index" : directory + "/.git/index";
    try {
        if (const auto record = store_->file(std::string_view(indexPath))) {
            const auto content = host_->read(record->id).first;
            if (auto parsed = GitIndex::parse(content)) index = std::make_shared<const GitIndex>(std::move(*parsed));
        }
    } catch (const std::exception& e) {
        caught(e);
        index = nullptr; // no index read: nothing counts as tracked
    }
    withHot([&](Hot& hot) {
        if (hot.gitIndexes.size() > indexCacheBound) hot.gitIndexes.clear();
        hot.gitIndexes[std::move(directory)] = GitIndexLookup{index, now};
    });
    return index;
}

void RoomEngine::reviewCleanup() {
    const std::int64_t now = options_.clock();
    const bool due = withRuntime([&](Runtime& r) {
        // A flag that is set waits for the spacing, or for cleanup to be switched on.
        if (!r.cleanupMarkersChanged || !r.room.policy.cleansUp || now - r.lastCleanupReview < reviewSpacing)
            return false;
        r.cleanupMarkersChanged = false;
        r.lastCleanupReview = now;
        return true;
    });
    if (!due) return;
    withHot([](Hot& hot) {
        hot.markers.clear();
        hot.gitIndexes.clear();
    });
    // The upload planning of this pass judges each of them again with fresh answers.
    try {
        store_->reviewRuledOut(neverDue);
    } catch (const std::exception& e) {
        if (caught(e) != FailureKind::record) log_.error("could not look at cleanup again: {}", e.what());
    }
}

} // namespace vornhale
