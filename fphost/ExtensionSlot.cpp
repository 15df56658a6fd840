/*
 * Holds at most one extension object and shares it with callers. The mutex making_ serialises
 * creation and mutex_ guards the fields, so a slow factory call runs without mutex_. Calls and
 * endpoints refresh lastUse_, which the idle check compares with the span. Both ways of
 * invalidating move the object out under the lock and call it after the lock is released.
 */
#include "fphost/ExtensionSlot.hpp"

#include "platform/Log.hpp"

namespace vornhale::fp {

namespace {
const Logger& slotLog() {
    static const Logger logger("app.kelvo.vornhale.fileprovider", "host");
    return logger;
}
} // namespace

std::shared_ptr<ReplicatedExtension> ExtensionSlot::acquire() {
    {
        std::lock_guard lock(mutex_);
        lastUse_ = Clock::now();
        if (extension_) return extension_;
    }
    std::lock_guard making(making_);
    Domain domain;
    {
        std::lock_guard lock(mutex_);
        if (extension_) return extension_; // made while this call waited
        // A copy, because setDisplayName may change domain_ while the factory works without
        // mutex_.
        domain = domain_;
    }
    // If this throws, extension_ stays empty and the next call tries again.
    auto made = factory_.make(domain);
    {
        std::lock_guard lock(mutex_);
        extension_ = made;
        lastUse_ = Clock::now();
    }
    slotLog().info("made the extension object of {}", domain.identifier);
    return made;
}

void ExtensionSlot::keepEndpoint(XpcEndpoint endpoint) {
    std::lock_guard lock(mutex_);
    lastUse_ = Clock::now();
    endpoints_.push_back(std::move(endpoint));
}

bool ExtensionSlot::invalidateIfIdle(Clock::time_point now) {
    std::shared_ptr<ReplicatedExtension> idle;
    {
        std::lock_guard lock(mutex_);
        if (!extension_) return false;
        for (const auto& endpoint : endpoints_)
            if (endpoint.openConnections() > 0) lastUse_ = now; // the span starts when the last one closes
        if (now - lastUse_ < idle_) return false;
        // The move leaves extension_ null, so an acquire from here on makes a new object instead
        // of getting the one about to be invalidated.
        idle = std::move(extension_);
        endpoints_.clear();
    }
    slotLog().info("the extension object of {} was idle; it is invalidated", domain_.identifier);
    idle->invalidate();
    return true;
}

void ExtensionSlot::invalidate() {
    std::shared_ptr<ReplicatedExtension> held;
    {
        // An object being made is invalidated too, once it is there.
        std::lock_guard making(making_);
        std::lock_guard lock(mutex_);
        held = std::move(extension_);
        endpoints_.clear();
    }
    if (held) held->invalidate();
}

bool ExtensionSlot::holdsExtension() const {
    std::lock_guard lock(mutex_);
    return extension_ != nullptr;
}

void ExtensionSlot::setDisplayName(std::string name) {
    std::lock_guard lock(mutex_);
    domain_.displayName = std::move(name);
}

} // namespace vornhale::fp
