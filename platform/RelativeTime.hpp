#pragma once

#include <string>

#include "platform/Iso8601.hpp"

namespace vornhale {

// A moment as the user reads it against another: "Just now" within a minute either way, else
// the locale's short relative text in the largest whole unit ("5 min. ago", "in 2 days").
std::string relativeTimeText(Date date, Date reference);

} // namespace vornhale
