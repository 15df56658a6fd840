#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/Error.hpp"
#include "platform/Files.hpp"

namespace vornhale {

// The staged file of an upload, read for its requests. Every failure is
// ProviderError::other with the text the user sees.

// Opens the file read-only and checks it still has the expected size.
files::Fd openForUpload(const std::filesystem::path& file, std::int64_t expectedSize);

// Exactly `count` bytes at `offset` by positional reads (the descriptor's position is
// never used, so parts of one file may be read at once); a count below 1 gives none.
Bytes readChunk(int fd, std::int64_t offset, std::int64_t count);

// The SHA-256 of the first `size` bytes, read in 1 MiB pieces, as 64 lower-case hex digits.
std::string sha256Hex(int fd, std::int64_t size);

} // namespace vornhale
