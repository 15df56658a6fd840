#pragma once

// The resident memory of the benchmark program itself, for the rows that print what a step held.

#include <cstdint>
#include <fstream>
#include <string>

namespace vornhale::bench {

// Kibibytes of a line of /proc/self/status ("VmRSS:", "VmHWM:"), or -1.
inline std::int64_t statusKiB(const char* field) {
    std::ifstream in("/proc/self/status");
    for (std::string text; std::getline(in, text);)
        if (text.starts_with(field)) return std::stoll(text.substr(std::string(field).size()));
    return -1;
}

// Makes the peak resident size the current one, so that the next peak read is the next step's own.
inline void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The peak resident size since the last resetPeak (or the start), in MiB.
inline double peakMiB() { return double(statusKiB("VmHWM:")) / 1024; }

} // namespace vornhale::bench
