#pragma once

// Content for the benchmark programs' big files.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "platform/Files.hpp"

namespace vornhale::bench {

// Writes `size` random-looking bytes (rounded up to whole 8 MiB blocks) quickly: the
// content only has to defeat compression, and a xorshift stream does.
inline void writeNoiseFile(const std::filesystem::path& path, std::uint64_t size, mode_t mode = 0600) {
    auto fd = files::openFile(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
    std::vector<std::uint64_t> block(1 << 20); // 8 MiB
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    // Exactly `size` bytes: the last block is cut to what is left.
    for (std::uint64_t written = 0; written < size;) {
        for (auto& word : block) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            word = state;
        }
        const std::uint64_t count = std::min<std::uint64_t>(size - written, block.size() * 8);
        files::writeAll(fd.get(), block.data(), static_cast<std::size_t>(count));
        written += count;
    }
}

// Writes `bytes` at `offset` of the open file, as a fetch puts a range it received in its place.
inline void writeAt(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throwErrno("pwrite");
        done += static_cast<std::size_t>(n);
    }
}

} // namespace vornhale::bench
