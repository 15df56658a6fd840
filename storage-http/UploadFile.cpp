/*
 * Opens a file for upload, checks its size, and reads or hashes ranges of it through the open
 * descriptor. Both readers go through one loop that either fills the whole range or throws, so a
 * file cut short during the upload ends in an error instead of a short body.
 */
#include "storage-http/UploadFile.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/Sha256.hpp"
#include "platform/Text.hpp"
#include "storage/ProviderError.hpp"

namespace vornhale {

namespace {

[[noreturn]] void failRead(const std::string& reason) {
    throw ProviderError::other("The file could not be read while uploading: " + reason + ".");
}

// Fills `data` from `offset` on; a read that ends early means the file became shorter.
void readExactly(int fd, std::uint8_t* data, std::size_t count, std::int64_t offset) {
    std::size_t done = 0;
    while (done < count) {
        // pread may return less than asked, so both the target and the offset move on by what is
        // done: after 300 of 1000 bytes, the next call asks for 700 at offset + 300.
        ssize_t n = ::pread(fd, data + done, count - done, static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
        if (n < 0) {
            if (errno == EINTR) continue;
            failRead(std::strerror(errno));
        }
        if (n == 0) failRead("it became shorter");
        done += static_cast<std::size_t>(n);
    }
}

} // namespace

files::Fd openForUpload(const std::filesystem::path& file, std::int64_t expectedSize) {
    int raw;
    do {
        raw = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) throw ProviderError::other(std::string("The file cannot be read: ") + std::strerror(errno));
    files::Fd fd(raw);
    struct stat st {};
    // The size is taken from the descriptor, not the path, so it belongs to the very file that
    // will be read.
    if (::fstat(fd.get(), &st) != 0 || static_cast<std::int64_t>(st.st_size) != expectedSize) {
        fd.reset();
        throw ProviderError::other(fmt::format("The file is not the expected {} bytes long.", expectedSize));
    }
    return fd;
}

Bytes readChunk(int fd, std::int64_t offset, std::int64_t count) {
    if (count < 1) return {};
    Bytes buffer(static_cast<std::size_t>(count));
    readExactly(fd, buffer.data(), buffer.size(), offset);
    return buffer;
}

std::string sha256Hex(int fd, std::int64_t size) {
    constexpr std::int64_t piece = 1 << 20;
    Sha256 hash;
    // A size of 0 or less gives an empty buffer and skips the loop, leaving the digest of empty
    // input.
    Bytes buffer(static_cast<std::size_t>(std::min(piece, std::max<std::int64_t>(size, 0))));
    for (std::int64_t offset = 0; offset < size; offset += piece) {
        // The last piece may be shorter: 2,500,000 bytes are read as 1,048,576 twice and then
        // 402,848.
        auto n = static_cast<std::size_t>(std::min(piece, size - offset));
        readExactly(fd, buffer.data(), n, offset);
        hash.update(buffer.data(), n);
    }
    auto digest = hash.finish();
    return text::hex(digest.data(), digest.size());
}

} // namespace vornhale
