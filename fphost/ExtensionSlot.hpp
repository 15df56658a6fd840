#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "fp/Domain.hpp"
#include "fp/ExtensionFactory.hpp"
#include "platform/Xpc.hpp"

namespace vornhale::fp {

// The one extension object of the host's domain: made by the factory when a call needs it,
// invalidated once it has had no call and no open service connection for the idle span.
class ExtensionSlot {
public:
    using Clock = std::chrono::steady_clock;

    ExtensionSlot(Domain domain, ExtensionFactory& factory, std::chrono::seconds idle)
        : domain_(std::move(domain)), factory_(factory), idle_(idle) {}
    ~ExtensionSlot() { invalidate(); }

    // The object for a call, made first when there is none; throws what the factory throws.
    // One object is made at a time, and the slot's other calls never wait for the making: an
    // object that takes long to boot holds up only the calls that need it.
    std::shared_ptr<ReplicatedExtension> acquire();
    // An endpoint handed out for the object's service; its open connections keep the object.
    void keepEndpoint(XpcEndpoint endpoint);
    // Invalidates the object when it has been idle for the span; true when it did.
    bool invalidateIfIdle(Clock::time_point now = Clock::now());
    void invalidate();
    bool holdsExtension() const;
    void setDisplayName(std::string name);

private:
    std::mutex making_; // held while the factory makes the object; taken before mutex_
    mutable std::mutex mutex_;
    Domain domain_;
    ExtensionFactory& factory_;
    std::chrono::seconds idle_;
    std::shared_ptr<ReplicatedExtension> extension_;
    Clock::time_point lastUse_ = Clock::now();
    std::vector<XpcEndpoint> endpoints_;
};

} // namespace vornhale::fp
