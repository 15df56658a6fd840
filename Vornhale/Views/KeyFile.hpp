#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace vornhale::views {

// A small text file chosen for a multi-line secret (a private key).
struct KeyFile {
    static constexpr std::size_t largest = 65536;

    // The whole text of a regular file of at most `largest` bytes that is non-empty UTF-8;
    // nothing for anything else. A FIFO, a device or a file that grows past the limit while it
    // is read is never read on without end: the descriptor is checked, and at most one byte
    // more than the limit is read.
    static std::optional<std::string> read(const std::filesystem::path& file);
};

} // namespace vornhale::views
