#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vornhale {

// What a check of a folder's local content against its stored hashes found: how many
// synced files it judged, and the relative paths it fetched again or failed to.
struct ContentCheck {
    std::int64_t checked = 0;
    std::vector<std::string> repaired;
    std::vector<std::string> failed;
    bool operator==(const ContentCheck&) const = default;
};

} // namespace vornhale
