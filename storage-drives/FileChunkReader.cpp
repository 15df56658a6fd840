/*
 * Opens a file once and reads pieces of it at given offsets, turning read failures into
 * ProviderError.
 */
#include "storage-drives/FileChunkReader.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "storage/ProviderError.hpp"

namespace vornhale::drives {

FileChunkReader::FileChunkReader(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (!fd_) throwErrno("open " + path.string());
}

FileChunkReader FileChunkReader::forUpload(const std::filesystem::path& path) {
    try {
        return FileChunkReader(path);
    } catch (const PosixError& e) {
        throw ProviderError::other(std::string("The file to upload cannot be read: ") + e.what());
    }
}

// pread may return fewer bytes than asked, so the loop goes on from there: with 6 of 10 read, it
// asks for 4 at offset + 6. It leaves the file position alone, so reads do not depend on each
// other.
Bytes FileChunkReader::read(std::int64_t offset, std::size_t count) const {
    Bytes bytes(count);
    std::size_t done = 0;
    while (done < count) {
        ssize_t n = ::pread(fd_.get(), bytes.data() + done, count - done, static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw ProviderError::other(std::string("The file to upload cannot be read: ") + std::strerror(errno));
        // Zero means the end of the file, for instance when it was cut short after its size was
        // taken.
        if (n == 0) throw ProviderError::other("The file to upload is shorter than expected.");
        done += static_cast<std::size_t>(n);
    }
    return bytes;
}

} // namespace vornhale::drives
