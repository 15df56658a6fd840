#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vornhale {

// An instant in microseconds (wide enough for years 0000-9999); stored dates keep whole
// seconds only.
using Date = std::chrono::sys_time<std::chrono::microseconds>;

// The current time.
inline Date dateNow() {
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

namespace iso8601 {

// "2025-03-01T08:30:00Z": UTC, whole seconds (a fraction is cut off, towards the past).
// Years outside 0000-9999 cannot be written in this form and throw Error.
std::string format(Date date);

// Reads the internet date-time form without fractional seconds: "YYYY-MM-DDTHH:MM:SS"
// followed by "Z" or a "+HH:MM"/"-HH:MM" offset. Anything else gives nothing.
std::optional<Date> parse(std::string_view text);

// The instant with its fraction of a second cut off, as a save and load would leave it.
Date wholeSeconds(Date date);

} // namespace iso8601

} // namespace vornhale
