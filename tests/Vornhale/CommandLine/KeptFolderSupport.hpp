#pragma once

// What tests of kept folders served by real vornhale-fs mounts share: the mount table, file
// bytes, and the clean-up of every volume a test's container served.

#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/config/FileLock.hpp"
#include "platform/MountInfo.hpp"
#include "support/ManualClock.hpp"
#include "support/TestSupport.hpp"

namespace vornhale::testing {

inline std::vector<MountEntry> mountTable() {
    std::ifstream in("/proc/self/mountinfo");
    std::stringstream text;
    text << in.rdbuf();
    return parseMountInfo(text.str());
}

inline std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(random() & 0xff);
    return bytes;
}

inline std::string fileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The last line of a command's output with its newline. The lines before it are the status
// line's, printed once per key when redirected.
inline std::string lastLine(const std::string& out) {
    if (out.size() < 2) return out;
    const auto end = out.rfind('\n', out.size() - 2);
    return end == std::string::npos ? out : out.substr(end + 1);
}

// Every volume the container serves is unmounted, and its server awaited.
inline void unmountServedBy(const fs::path& container) {
    for (const auto& entry : mountTable()) {
        if (entry.type == "fuse.vornhale" && entry.source.find(container.string()) != std::string::npos)
            std::system(("fusermount3 -u " + shellQuote(entry.mountPoint) + " 2>/dev/null").c_str());
    }
    std::error_code none;
    for (const auto& room : fs::directory_iterator(container / "Rooms", none))
        eventually([&] { return !FileLock::isHeld(room.path() / "fs.lock"); });
}

} // namespace vornhale::testing
