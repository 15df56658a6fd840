#pragma once

// The benches' clock, and their settings from the environment.

#include <chrono>
#include <cstdlib>
#include <string>

namespace vornhale::bench {

using Clock = std::chrono::steady_clock;

// The seconds gone by since `since`.
inline double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// The value of the environment variable `name`, empty when it is not set.
inline std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

} // namespace vornhale::bench
