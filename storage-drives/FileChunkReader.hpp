#pragma once

#include <cstdint>
#include <filesystem>

#include "platform/Error.hpp"
#include "platform/Files.hpp"

namespace vornhale::drives {

// The file of one upload, read one piece at a time so that only that piece is in memory.
class FileChunkReader {
public:
    // The open error (PosixError) is passed on unchanged.
    explicit FileChunkReader(const std::filesystem::path& path);
    // The reader of a file to upload; one that cannot be opened is ProviderError::other
    // ("The file to upload cannot be read: " and the system's description).
    static FileChunkReader forUpload(const std::filesystem::path& path);

    // Exactly `count` bytes from `offset`; ProviderError::other when the file cannot be
    // read or is shorter than that.
    Bytes read(std::int64_t offset, std::size_t count) const;

private:
    files::Fd fd_;
};

} // namespace vornhale::drives
