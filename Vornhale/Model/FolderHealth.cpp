/*
 * Keeps the set of switched-off folders, rebuilt by each refresh and read as a copy. One mutex
 * guards the set, the lookup and the clock, and is held only to copy or replace them. The watch
 * loop alternates a refresh with a sleep on the clock.
 */
#include "Vornhale/Model/FolderHealth.hpp"

#include "Vornhale/Model/AppModel.hpp"
#include "Vornhale/Model/DemoSeam.hpp"

namespace vornhale {

std::set<std::string> FolderHealth::switchedOff() const {
    std::lock_guard guard(lock_);
    return switchedOff_;
}

void FolderHealth::setDomainLookup(DomainLookup lookup) {
    std::lock_guard guard(lock_);
    lookup_ = std::move(lookup);
}

bool FolderHealth::hasDomainLookup() const {
    std::lock_guard guard(lock_);
    return static_cast<bool>(lookup_);
}

void FolderHealth::setWaitClock(std::shared_ptr<WaitClock> clock) {
    std::lock_guard guard(lock_);
    clock_ = std::move(clock);
}

void FolderHealth::watch(AppModel& model, std::stop_token stop) {
    while (!stop.stop_requested()) {
        refresh(model);
        std::shared_ptr<WaitClock> clock;
        {
            std::lock_guard guard(lock_);
            // Chosen anew each round, so a clock set meanwhile serves from the next sleep on.
            clock = clock_ ? clock_ : WaitClock::continuous();
        }
        clock->sleepUntil(clock->now() + 4.0, stop);
    }
}

void FolderHealth::refresh(AppModel& model) {
    DomainLookup lookup;
    {
        std::lock_guard guard(lock_);
        // Works on a copy, because the lookup is called below with the mutex released; readers of
        // the set need not wait for it.
        lookup = lookup_;
    }
    std::set<std::string> off;
    // The made-up world says which of its folders are off; no domain of it is registered.
    const DemoSeam* demo = DemoSeam::active() ? DemoSeam::installed() : nullptr;
    if (demo || lookup) {
        for (const auto& room : model.config().rooms) {
            if (room.kind != MountKind::fileProvider) continue;
            if (demo) {
                if (demo->isSwitchedOff(room.id)) off.insert(room.id);
                continue;
            }
            const auto enabled = lookup(room);
            // A folder without a domain counts as off, just like one whose domain is disabled.
            if (!enabled || !*enabled) off.insert(room.id);
        }
    }
    std::lock_guard guard(lock_);
    switchedOff_ = std::move(off);
}

} // namespace vornhale
