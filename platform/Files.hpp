#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <sys/types.h>

#include "platform/Error.hpp"

namespace vornhale::files {

namespace fs = std::filesystem;

// An owned file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();
    int get() const { return fd_; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    explicit operator bool() const { return fd_ >= 0; }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Opens with O_CLOEXEC, retrying on EINTR; throws PosixError.
Fd openFile(const fs::path& path, int flags, mode_t mode = 0600);

// The whole content of a file; throws PosixError.
Bytes readFile(const fs::path& path);
std::string readText(const fs::path& path);
// Nothing when the file does not exist; other failures throw.
std::optional<Bytes> readFileIfExists(const fs::path& path);

// Writes all of `size` bytes, retrying on EINTR and short writes.
void writeAll(int fd, const void* data, std::size_t size);
// Reads up to `size` bytes at `offset`, retrying on EINTR; returns the count read (short only at end of file).
std::size_t preadFull(int fd, void* data, std::size_t size, off_t offset);

// Writes a file atomically: a temporary beside it, fsync, rename, fsync of the folder.
void writeFileAtomic(const fs::path& path, const void* data, std::size_t size, mode_t mode = 0600);
inline void writeFileAtomic(const fs::path& path, std::string_view text, mode_t mode = 0600) {
    writeFileAtomic(path, text.data(), text.size(), mode);
}
inline void writeFileAtomic(const fs::path& path, const Bytes& bytes, mode_t mode = 0600) {
    writeFileAtomic(path, bytes.data(), bytes.size(), mode);
}

// fsync of a file or folder by path; throws PosixError.
void syncPath(const fs::path& path);
void syncDirectory(const fs::path& path);

// Creates the folder and missing parents with `mode`; existing folders keep theirs.
void makeDirectories(const fs::path& path, mode_t mode = 0700);

// The names in the folder open as `dir`, hidden ones included and "." and ".." left out; what
// cannot be listed is passed over (nothing at all when the folder cannot be read).
std::vector<std::string> entryNames(int dir);

// Opens `path` (relative, names split by "/"; empty for the folder itself) beneath the folder
// open as `dir`, passing no symbolic link on the way, the last name included: openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, and openBeneathStepwise where the kernel has no
// openat2. On failure an empty Fd with errno set: ELOOP when a link was met, EXDEV for an
// absolute path or a ".." name, which could only lead out.
Fd openBeneath(int dir, std::string_view path, int flags, mode_t mode = 0);
// The same by one openat per name, each folder on the way with O_DIRECTORY | O_NOFOLLOW.
Fd openBeneathStepwise(int dir, std::string_view path, int flags, mode_t mode = 0);

} // namespace vornhale::files
