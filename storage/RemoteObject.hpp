#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vornhale {

// One object at a storage, as a provider reports it. Never stored.
struct RemoteObject {
    std::string key;
    std::int64_t size = 0;
    std::optional<std::string> ref; // absent when the storage gives no refs

    bool operator==(const RemoteObject&) const = default;
};

} // namespace vornhale
