// Whole properties set from a world of the caller's own instead of the container's files.
#include <chrono>

#include "Vornhale/Model/AppModel.hpp"

namespace vornhale {

// Derives the update times and the live set from the same map it stores, so an id absent from the
// argument drops out of all three.
void AppModel::setStatuses(std::map<std::string, RoomStatus> statuses) {
    std::lock_guard main(main_);
    std::map<std::string, Date> times;
    std::set<std::string> live;
    const Date current = now();
    for (const auto& [id, status] : statuses) {
        times[id] = status.updatedAt;
        // An update 4 seconds old is live, one exactly 5 seconds old is not; a time ahead of the
        // clock gives a negative age and counts as live.
        if (current - status.updatedAt < std::chrono::seconds(5)) live.insert(id);
    }
    statusTimes_ = std::move(times);
    assign(live_, std::move(live), ModelProperty::live);
    // Moved from last, because the loop above reads the map.
    assign(statuses_, std::move(statuses), ModelProperty::statuses);
}

void AppModel::setMounts(std::map<std::string, MountState> mounts) {
    std::lock_guard main(main_);
    assign(mounts_, std::move(mounts), ModelProperty::mounts);
}

void AppModel::setLocations(std::map<std::string, fs::path> locations) {
    std::lock_guard main(main_);
    assign(locations_, std::move(locations), ModelProperty::locations);
}

void AppModel::setImports(std::map<std::string, ImportNote> imports) {
    std::lock_guard main(main_);
    assign(imports_, std::move(imports), ModelProperty::imports);
}

void AppModel::setFinishing(std::set<std::string> finishing) {
    std::lock_guard main(main_);
    assign(finishing_, std::move(finishing), ModelProperty::finishing);
}

// Takes the whole map, not a change to it: entries left out are dropped, and an empty map clears
// them all.
void AppModel::setLeavingProgress(std::map<std::string, ProgressStep> progress) {
    std::lock_guard main(main_);
    assign(leavingProgress_, std::move(progress), ModelProperty::leavingProgress);
}

} // namespace vornhale
