/*
 * Copies an open file by trying the cheapest way first: a block-sharing clone, then
 * copy_file_range, then plain reads and writes. cloneFile takes the source's stat before the copy
 * and compares it with one taken after, and an exception thrown once the target exists removes the
 * target.
 */
#include "platform/FileClone.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/Files.hpp"

namespace vornhale::files {

namespace {

// Change time counts too, since a writer can set the modification time back, but doing so moves
// the change time.
bool sameVersion(const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The most the kernel is asked to copy at once when someone follows the copy.
constexpr off_t followedPiece = off_t(8) << 20;

// The kernel's own copy where it has one for these two files, else reads and writes.
void copyBytes(int source, int target, off_t size, const CopyProgress& copied) {
    off_t offset = 0;
    bool inKernel = true;
    // When followed, a 20 MiB file goes in pieces of at most 8 MiB, so progress may read 8, 16 and
    // 20 MiB.
    const off_t piece = copied ? followedPiece : size;
    while (inKernel && offset < size) {
        const ssize_t n =
            ::copy_file_range(source, &offset, target, nullptr, static_cast<size_t>(std::min(piece, size - offset)), 0);
        if (n > 0) {
            if (copied) copied(offset);
            continue;
        }
        if (n == 0) return; // the source got shorter: the version check says so
        if (errno == EINTR) continue;
        // Falling back is allowed only before the first byte is copied, while the target's own
        // position, where writeAll continues, is still at the start.
        if (offset == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                            errno == EPERM || errno == EBADF)) {
            inKernel = false;
            break;
        }
        throwErrno("copy_file_range");
    }
    if (inKernel) return;
    std::vector<std::uint8_t> buffer(1 << 20);
    for (;;) {
        const std::size_t n = preadFull(source, buffer.data(), buffer.size(), offset);
        if (n == 0) return;
        writeAll(target, buffer.data(), n);
        offset += static_cast<off_t>(n);
        if (copied) copied(offset);
    }
}

} // namespace

void cloneFile(int source, const std::filesystem::path& destination, const CopyProgress& copied) {
    struct stat before {};
    if (::fstat(source, &before) != 0) throwErrno("fstat");
    // Opened outside the try block: when O_EXCL finds an existing file, the cleanup below must not
    // unlink it.
    Fd target = openFile(destination, O_WRONLY | O_CREAT | O_EXCL, 0600);
    try {
        if (::ioctl(target.get(), FICLONE, source) != 0) {
            if (errno != EOPNOTSUPP && errno != ENOTTY && errno != EXDEV && errno != EINVAL && errno != EPERM)
                throwErrno("FICLONE");
            copyBytes(source, target.get(), before.st_size, copied);
        } else if (copied) {
            copied(before.st_size);
        }
        // Set after the last write, which would itself move the modification time.
        const timespec times[2] = {before.st_atim, before.st_mtim};
        if (::futimens(target.get(), times) != 0) throwErrno("futimens");
        struct stat after {};
        if (::fstat(source, &after) != 0) throwErrno("fstat");
        if (!sameVersion(before, after)) throw PosixError("the file changed while it was copied", EAGAIN);
    } catch (...) {
        target.reset();
        ::unlink(destination.c_str());
        throw;
    }
}

} // namespace vornhale::files
