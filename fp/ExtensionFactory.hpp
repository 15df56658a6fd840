#pragma once

#include <memory>

#include "fp/Domain.hpp"
#include "fp/ReplicatedExtension.hpp"

namespace vornhale::fp {

// Makes the extension object of a domain when the system needs one; the host keeps one at a
// time and invalidates it when it has been idle.
class ExtensionFactory {
public:
    virtual ~ExtensionFactory() = default;
    // May throw; the call that needed the object then fails with the error.
    virtual std::shared_ptr<ReplicatedExtension> make(const Domain& domain) = 0;
    // Runs once when the host ends, after the last object was invalidated.
    virtual void shutdown() {}
};

} // namespace vornhale::fp
