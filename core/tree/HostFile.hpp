#pragma once

#include <cstdint>
#include <optional>

namespace vornhale {

// What a host knows of one regular file at one moment. Times are nanoseconds since 1970.
struct HostFile {
    std::int64_t size = 0;
    std::int64_t mtime = 0;
    std::int64_t ctime = 0;
    int links = 1;
    // Birth time (ns), when the host can tell it. File numbers are handed out again once a
    // file is deleted; a file born after a recorded change time of its number is another file.
    std::optional<std::int64_t> born = std::nullopt;
    // Bytes the file takes on disk (blocks x 512); absent when the host cannot tell.
    std::optional<std::int64_t> allocated;

    // The engine's test of an unchanged file: size and modification time only.
    bool sameContent(const HostFile& other) const { return size == other.size && mtime == other.mtime; }
    // A sparse file, as a freed placeholder is.
    bool hasHoles() const { return allocated.has_value() && *allocated < size; }

    bool operator==(const HostFile&) const = default;
};

} // namespace vornhale
