// Folder records: each kept folder's state database, opened read-only, and its inbox.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <thread>

#include "Vornhale/Model/AppModel.hpp"
#include "core/config/PolicyEvaluator.hpp"
#include "core/config/VornhalePaths.hpp"
#include "core/engine/EngineError.hpp"
#include "core/record/CleanupRecords.hpp"
#include "platform/Files.hpp"

namespace vornhale {

namespace {

constexpr std::int64_t smallFile = 524288;

fs::path databaseOf(const std::string& id) { return RoomLayout(VornhalePaths::roomURL(id)).database(); }

// The database opened read-only and found sound by SQLite's quick check; null when it is
// missing, cannot be opened or is damaged.
bool isSound(RoomStore& store) {
    const auto rows = store.db()->query("PRAGMA quick_check(1)");
    return !rows.empty() && !rows.front().empty() && rows.front().front().text() == std::optional<std::string>("ok");
}

std::unique_ptr<RoomStore> openSound(const fs::path& database) {
    try {
        auto store = std::make_unique<RoomStore>(database, true);
        if (!isSound(*store)) return nullptr;
        return store;
    } catch (const std::exception&) {
        return nullptr; // a database that cannot be read holds nothing for the model
    }
}

// Runs `query` on a thread of its own at a lower priority and waits for its result, so that
// the caller's thread, the model's main thread among them, is not what does the walk. A stop of
// `caller` is passed on to the query's own token.
template <typename Result>
Result offMainThread(const std::function<Result(std::stop_token)>& query, std::stop_token caller = {}) {
    Result result{};
    {
        std::jthread worker([&](std::stop_token stop) {
            ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10); // best effort: a plain thread still works
            result = query(stop);
        });
        std::stop_callback pass(caller, [&] { worker.request_stop(); });
        worker.join();
    }
    return result;
}

} // namespace

// Each folder's record is read as it stands: a folder whose record cannot be opened or whose
// events cannot be read shows none; no damage check reads the whole file first.
AppModel::FolderEvents AppModel::recentFolderEvents(std::int64_t limit) const {
    std::lock_guard main(main_);
    FolderEvents found;
    found.folders = config_.rooms;
    for (std::size_t index = 0; index < found.folders.size(); ++index) {
        try {
            RoomStore store(databaseOf(found.folders[index].id), true);
            auto events = store.events(limit);
            found.events.reserve(found.events.size() + events.size());
            for (auto& event : events) found.events.emplace_back(index, std::move(event));
        } catch (const std::exception&) {
            // A folder whose record cannot be opened or read has no events to show.
        }
    }
    // Sorted by the folder's index: the stable sort keeps that order among events of one second.
    const auto newer = [](const auto& a, const auto& b) { return a.second.time > b.second.time; };
    // One folder's events mostly come in order already, newest first.
    if (!std::is_sorted(found.events.begin(), found.events.end(), newer))
        std::stable_sort(found.events.begin(), found.events.end(), newer);
    if (limit >= 0 && found.events.size() > static_cast<std::size_t>(limit))
        found.events.erase(found.events.begin() + limit, found.events.end());
    return found;
}

std::vector<std::pair<RoomConfig, RoomEvent>> AppModel::recentEvents(std::int64_t limit) const {
    // The folder copied in only for the events kept: a folder's configuration weighs far more
    // than an event, and there may be thousands of them.
    auto found = recentFolderEvents(limit);
    std::vector<std::pair<RoomConfig, RoomEvent>> all;
    all.reserve(found.events.size());
    for (auto& [index, event] : found.events) all.emplace_back(found.folders[index], std::move(event));
    return all;
}

std::vector<CleanupItem> AppModel::cleanupItems(const std::string& id) const {
    fs::path database;
    std::optional<PolicyEvaluator> policy;
    Cleanup::IndexLookup lookup;
    std::set<std::string> disabled;
    {
        std::lock_guard main(main_);
        const auto room = config_.room(id);
        if (!room) return {};
        try {
            database = databaseOf(room->id);
        } catch (const std::exception&) {
            return {};
        }
        policy.emplace(room->policy, smallFile);
        lookup = gitIndexLookup(*room);
        disabled = room->policy.disabledRules;
    }
    // Not cancellable: what the caller stops waiting for still runs to its end.
    return offMainThread<std::vector<CleanupItem>>([&](std::stop_token) {
        std::vector<CleanupItem> items;
        const auto store = openSound(database);
        if (!store) return items;
        try {
            const auto keeping = [&](std::string_view path) { return policy->hasOwnRule(path); };
            items = CleanupRecords::items(*store->db(), disabled, keeping, lookup, [] { return false; });
        } catch (const std::exception&) {
            return std::vector<CleanupItem>{};
        }
        std::erase_if(items, [](const CleanupItem& item) { return item.kept; });
        return items;
    });
}

std::optional<RuleUsages> AppModel::ruleUsages(const std::string& id, std::stop_token stop) const {
    fs::path database;
    RoomPolicy policy;
    Cleanup::IndexLookup lookup;
    {
        std::lock_guard main(main_);
        const auto room = config_.room(id);
        if (!room) return std::nullopt;
        try {
            database = databaseOf(room->id);
        } catch (const std::exception&) {
            return std::nullopt;
        }
        policy = room->policy;
        lookup = gitIndexLookup(*room);
    }
    return offMainThread<std::optional<RuleUsages>>(
        [&](std::stop_token own) -> std::optional<RuleUsages> {
            const auto store = openSound(database);
            if (!store) return std::nullopt;
            try {
                return RuleUsages::count(*store->db(), policy, lookup, [&] { return own.stop_requested(); });
            } catch (const std::exception&) {
                return std::nullopt;
            }
        },
        stop);
}

Cleanup::IndexLookup AppModel::gitIndexLookup(const RoomConfig& room) const {
    std::lock_guard main(main_);
    const auto none = [](std::string_view) -> std::shared_ptr<const GitIndex> { return nullptr; };
    if (room.kind == MountKind::fileProvider) return none;
    const auto mount = mounts_.find(room.id);
    if (mount == mounts_.end() || !mount->second.is<MountState::Mounted>()) return none;
    // Read through the mounted volume at each call; nothing is kept between calls.
    return [base = location(room)](std::string_view directory) -> std::shared_ptr<const GitIndex> {
        const fs::path file = directory.empty() ? base / ".git" / "index" : base / std::string(directory) / ".git" / "index";
        try {
            const auto bytes = files::readFileIfExists(file);
            if (!bytes) return nullptr;
            auto index = GitIndex::parse(*bytes);
            return index ? std::make_shared<const GitIndex>(std::move(*index)) : nullptr;
        } catch (const std::exception&) {
            return nullptr; // an unreadable index counts as none
        }
    };
}

std::unique_ptr<RoomStore> AppModel::openStore(const std::string& id) const {
    std::lock_guard main(main_);
    try {
        return openSound(databaseOf(id));
    } catch (const std::exception&) {
        return nullptr;
    }
}

std::optional<fs::path> AppModel::send(const RoomCommand& command, const std::string& id) {
    std::lock_guard main(main_);
    try {
        const bool network = command.operation == RoomCommand::Operation::free ||
                             command.operation == RoomCommand::Operation::fetch ||
                             command.operation == RoomCommand::Operation::uploadNow;
        if (network && config_.paused) throw EngineError::networkPaused();
        return command.send(RoomLayout(VornhalePaths::roomURL(id)), id);
    } catch (const std::exception& e) {
        setLastError(std::string(e.what()));
        return std::nullopt;
    }
}

} // namespace vornhale
