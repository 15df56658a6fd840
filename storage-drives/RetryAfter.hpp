#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace vornhale::drives {

// The longest delay any service may ask for; the engine waits no longer either.
inline constexpr double longestRetryDelay = 86'400;

// A "Retry-After" value in seconds: a plain decimal number (a sign, digits, a fraction;
// negative gives 0) or an HTTP date, each held to longestRetryDelay. Anything else, such
// as "inf", "1e999" or "0x10", gives nothing.
std::optional<double> retryAfterDelay(const std::optional<std::string>& value,
                                      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

} // namespace vornhale::drives
