#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "core/config/AppConfig.hpp"
#include "platform/WaitClock.hpp"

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
    // outside the model's lock; the new set replaces the old one in one step. In demo mode the
    // made-up world's own set is taken instead. Until the domain manager is given, no folder
    // counts as switched off.
    void refresh(AppModel& model);

    void setDomainLookup(DomainLookup lookup);
    bool hasDomainLookup() const;

    // Refreshes at once and then 4 s after each refresh ends, until `stop` is requested;
    // blocks meanwhile. A shown window or panel runs it for as long as it is shown.
    void watch(AppModel& model, std::stop_token stop);
    // The clock the 4 s are slept on (the continuous one unless set).
    void setWaitClock(std::shared_ptr<WaitClock> clock);

private:
    mutable std::mutex lock_;
    std::set<std::string> switchedOff_;
    DomainLookup lookup_;
    std::shared_ptr<WaitClock> clock_;
};

} // namespace vornhale
