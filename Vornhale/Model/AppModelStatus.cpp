// Status polling: every kept folder's status.json, import note and mount, folded into the
// model so that only what changed notifies anybody.
#include <chrono>
#include <cstdlib>

#include "Vornhale/Model/AppModel.hpp"
#include "Vornhale/Model/DemoSeam.hpp"
#include "Vornhale/Model/FileProviderWaker.hpp"
#include "Vornhale/Model/MountedVolume.hpp"
#include "core/config/RoomLayout.hpp"
#include "core/config/VornhalePaths.hpp"

namespace vornhale {

namespace {

// A status this old, or older, no longer counts as its engine running.
constexpr auto staleAge = std::chrono::seconds(5);
// Free disk space moves all the time; smaller moves than this wake nobody.
constexpr std::int64_t diskFreeNoise = 9'999'999;

// Makes the folder's entry `value`, or takes it out when there is none; true when that changed it.
template <typename Value>
bool putEntry(std::map<std::string, Value>& map, const std::string& id, const std::optional<Value>& value) {
    const auto known = map.find(id);
    if (value ? known != map.end() && known->second == *value : known == map.end()) return false;
    if (value)
        map[id] = *value;
    else
        map.erase(known);
    return true;
}

} // namespace

void AppModel::refresh() {
    std::lock_guard main(main_);
    // The mount table is read once, and only when a folder needs it.
    std::optional<std::vector<MountEntry>> table;
    for (const auto& room : config_.rooms) {
        std::optional<RoomLayout> layout;
        try {
            layout.emplace(VornhalePaths::roomURL(room.id));
        } catch (const std::exception&) {
            continue; // an id that names no directory has no status to read
        }
        if (const auto status = RoomStatus::load(layout->status()))
            applyStatus(*status, room.id);
        else if (live_.erase(room.id) != 0)
            notify(ModelProperty::live);

        if (room.kind == MountKind::fileProvider) {
            if (putEntry(imports_, room.id, ImportNote::load(*layout))) notify(ModelProperty::imports);
            continue;
        }
        const auto mount = mounts_.find(room.id);
        if (mount != mounts_.end() && mount->second.is<MountState::Mounting>()) continue; // the mount owns them
        if (!table) table = currentMounts();
        refreshMount(room, *table);
    }
    settleRequests();
    if (timer_.joinable()) {
        advanceLeaving();
        waker_->wakeIfDue(config_.rooms, config_.paused, statuses_, statusTimes_, now());
    }
}

void AppModel::refreshMount(const RoomConfig& room, const std::vector<MountEntry>& table) {
    const auto point = mountedVolume(room, table);
    if (putEntry(locations_, room.id, point)) notify(ModelProperty::locations);
    const auto mount = mounts_.find(room.id);
    if (point) {
        if (mount == mounts_.end() || !mount->second.is<MountState::Mounted>()) {
            mounts_[room.id] = MountState::mounted();
            notify(ModelProperty::mounts);
        }
    } else if (mount == mounts_.end() || mount->second.is<MountState::Mounted>()) {
        // A failure, an unmount or a switched-off extension stays visible until the folder mounts.
        mounts_[room.id] = MountState::unmounted();
        notify(ModelProperty::mounts);
    }
}

void AppModel::applyStatus(const RoomStatus& status, const std::string& id) {
    std::lock_guard main(main_);
    statusTimes_[id] = status.updatedAt;

    const bool fresh = now() - status.updatedAt < staleAge; // a time ahead of ours counts as fresh
    if (fresh && live_.insert(id).second) notify(ModelProperty::live);
    if (!fresh && live_.erase(id) != 0) notify(ModelProperty::live);

    const auto run = uploadRuns_.find(id);
    const auto next = UploadRun::updated(run != uploadRuns_.end() ? std::optional(run->second) : std::nullopt, status);
    if (next)
        uploadRuns_[id] = *next;
    else if (run != uploadRuns_.end())
        uploadRuns_.erase(run);

    const auto old = statuses_.find(id);
    if (old != statuses_.end()) {
        RoomStatus same = status;
        same.updatedAt = old->second.updatedAt;
        if (std::llabs(status.diskFree - old->second.diskFree) <= diskFreeNoise) same.diskFree = old->second.diskFree;
        if (same == old->second) return; // only the time stamp and noise moved
    }
    statuses_[id] = status;
    notify(ModelProperty::statuses);
}

bool AppModel::isRunning(const std::string& id) const {
    std::lock_guard main(main_);
    return runningAt(id);
}

bool AppModel::runningAt(const std::string& id) const {
    if (DemoSeam::active()) {
        // No status file is read in demo mode: the status's own age decides, now.
        const auto status = statuses_.find(id);
        return status != statuses_.end() && now() - status->second.updatedAt < staleAge;
    }
    return live_.count(id) != 0;
}

std::vector<std::pair<RoomConfig, Transfer>> AppModel::transfers(const RoomConfig& room) const {
    std::lock_guard main(main_);
    std::vector<std::pair<RoomConfig, Transfer>> found;
    const auto status = statuses_.find(room.id);
    if (status == statuses_.end() || !runningAt(room.id)) return found;
    for (const auto& transfer : status->second.transfers) found.emplace_back(room, transfer);
    return found;
}

std::vector<std::pair<RoomConfig, Transfer>> AppModel::transfers() const {
    std::lock_guard main(main_);
    std::vector<std::pair<RoomConfig, Transfer>> all;
    for (const auto& room : config_.rooms) {
        auto some = transfers(room);
        all.insert(all.end(), std::make_move_iterator(some.begin()), std::make_move_iterator(some.end()));
    }
    return all;
}

std::optional<ProviderStatus> AppModel::storageStatus(const std::string& providerID) const {
    std::lock_guard main(main_);
    std::vector<ProviderStatus> collected;
    for (const auto& room : config_.rooms) {
        if (!runningAt(room.id)) continue;
        const auto status = statuses_.find(room.id);
        if (status == statuses_.end()) continue;
        const auto provider = status->second.providers.find(providerID);
        if (provider != status->second.providers.end()) collected.push_back(provider->second);
    }
    for (const auto state : {ProviderStatus::State::needsAttention, ProviderStatus::State::full,
                             ProviderStatus::State::waiting})
        for (const auto& status : collected)
            if (status.state == state) return status;
    if (collected.empty()) return std::nullopt;
    return collected.front();
}

} // namespace vornhale
