#pragma once

// Content for the benchmark programs' big files.

#include <fcntl.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "platform/Files.hpp"

namespace vornhale::bench {

// Writes `size` random-looking bytes (rounded up to whole 8 MiB blocks) quickly: the
// content only has to defeat compression, and a xorshift stream does.
inline void writeNoiseFile(const std::filesystem::path& path, std::uint64_t size, mode_t mode = 0600) {
    auto fd = files::openFile(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
    std::vector<std::uint64_t> block(1 << 20); // 8 MiB
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    for (std::uint64_t written = 0; written < size; written += block.size() * 8) {
        for (auto& word : block) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            word = state;
        }
        files::writeAll(fd.get(), block.data(), block.size() * 8);
    }
}

} // namespace vornhale::bench
