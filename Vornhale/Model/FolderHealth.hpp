#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/config/AppConfig.hpp"

namespace vornhale {

class AppModel;

// The File Provider folders whose domain the user switched off (or that have none): a fact
// no status file holds, so it is asked of the domain manager.
class FolderHealth {
public:
    // Whether a File Provider folder's domain is switched on; nothing when it has no domain.
    using DomainLookup = std::function<std::optional<bool>(const RoomConfig& room)>;

    std::set<std::string> switchedOff() const;

    // Recomputes the set from the model's File Provider folders, each looked up in turn
    // outside the model's lock; the new set replaces the old one in one step. Until the
    // domain manager is given, no folder counts as switched off.
    void refresh(AppModel& model);

    void setDomainLookup(DomainLookup lookup);

private:
    mutable std::mutex lock_;
    std::set<std::string> switchedOff_;
    DomainLookup lookup_;
};

} // namespace vornhale
