#pragma once

#include <optional>
#include <string>

#include "platform/Iso8601.hpp"

namespace vornhale {

// Why giving a folder back does not move on by itself.
struct LeavingTrouble {
    std::string message;
    bool needsDestination = false; // only the user's choice of a destination lets it go on
    std::optional<Date> retryAt;   // when the refresh may try again; absent: never by itself

    bool operator==(const LeavingTrouble&) const = default;
};

} // namespace vornhale
