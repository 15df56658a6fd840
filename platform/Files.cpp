#include "platform/Files.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <random>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vornhale::files {

Fd& Fd::operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
}

Fd::~Fd() { reset(); }

void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

Fd openFile(const fs::path& path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throwErrno("open " + path.string());
    return Fd(fd);
}

void writeAll(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno("write");
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

std::size_t preadFull(int fd, void* data, std::size_t size, off_t offset) {
    auto* p = static_cast<char*>(data);
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(fd, p + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno("pread");
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

Bytes readFile(const fs::path& path) {
    Fd fd = openFile(path, O_RDONLY);
    Bytes out;
    // A regular file's size is known: one allocation, not a doubling whose old and new
    // buffers are both held at the end.
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        out.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t buffer[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno("read " + path.string());
        }
        if (n == 0) break;
        out.insert(out.end(), buffer, buffer + n);
    }
    return out;
}

std::string readText(const fs::path& path) {
    Bytes b = readFile(path);
    return std::string(b.begin(), b.end());
}

std::optional<Bytes> readFileIfExists(const fs::path& path) {
    try {
        return readFile(path);
    } catch (const PosixError& e) {
        if (e.code() == ENOENT) return std::nullopt;
        throw;
    }
}

void syncPath(const fs::path& path) {
    Fd fd = openFile(path, O_RDONLY);
    if (::fsync(fd.get()) != 0) throwErrno("fsync " + path.string());
}

void syncDirectory(const fs::path& path) {
    Fd fd = openFile(path, O_RDONLY | O_DIRECTORY);
    if (::fsync(fd.get()) != 0) throwErrno("fsync " + path.string());
}

void writeFileAtomic(const fs::path& path, const void* data, std::size_t size, mode_t mode) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    fs::path temp = path;
    temp += ".tmp-" + std::to_string(random());
    try {
        Fd fd = openFile(temp, O_WRONLY | O_CREAT | O_EXCL, mode);
        writeAll(fd.get(), data, size);
        if (::fsync(fd.get()) != 0) throwErrno("fsync " + temp.string());
        fd.reset();
        if (::rename(temp.c_str(), path.c_str()) != 0) throwErrno("rename " + path.string());
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
    syncDirectory(path.has_parent_path() ? path.parent_path() : fs::path("."));
}

void makeDirectories(const fs::path& path, mode_t mode) {
    if (path.empty()) return;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) throw PosixError("mkdir " + path.string(), ENOTDIR);
        return;
    }
    if (path.has_parent_path() && path.parent_path() != path) makeDirectories(path.parent_path(), mode);
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) throwErrno("mkdir " + path.string());
}

std::vector<std::string> entryNames(int dir) {
    std::vector<std::string> names;
    const int listing = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (listing < 0) return names;
    DIR* stream = ::fdopendir(listing);
    if (stream == nullptr) {
        ::close(listing);
        return names;
    }
    while (const dirent* entry = ::readdir(stream)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(stream);
    return names;
}

namespace {

// The names of a relative path, "" and "." left out; nothing for an absolute path or one with a
// ".." name, which could only lead out of the folder and is never asked for.
std::optional<std::vector<std::string>> namesOf(std::string_view path) {
    if (path.starts_with('/')) return std::nullopt;
    std::vector<std::string> names;
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view name = path.substr(start, end - start);
        if (name == "..") return std::nullopt;
        if (!name.empty() && name != ".") names.emplace_back(name);
        start = end + 1;
    }
    return names;
}

// openat of one name, retried on EINTR; a link met as a folder is told by ELOOP, as openat2 tells it.
int openName(int dir, const std::string& name, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0 || errno != ENOTDIR) return fd;
    struct stat st {};
    errno = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
    return -1;
}

} // namespace

Fd openBeneathStepwise(int dir, std::string_view path, int flags, mode_t mode) {
    auto found = namesOf(path);
    if (!found) {
        errno = EXDEV;
        return Fd();
    }
    std::vector<std::string>& names = *found;
    if (names.empty()) names.emplace_back(".");
    Fd at;
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        const int next = openName(at ? at.get() : dir, names[i], O_PATH | O_DIRECTORY, 0);
        if (next < 0) return Fd();
        at.reset(next);
    }
    Fd last(openName(at ? at.get() : dir, names.back(), flags, mode));
    // O_PATH with O_NOFOLLOW opens a link itself rather than failing on it.
    struct stat st {};
    if (last && (flags & O_PATH) && ::fstat(last.get(), &st) == 0 && S_ISLNK(st.st_mode)) {
        errno = ELOOP;
        return Fd();
    }
    return last;
}

Fd openBeneath(int dir, std::string_view path, int flags, mode_t mode) {
    if (!namesOf(path)) {
        errno = EXDEV;
        return Fd();
    }
    const std::string name = path.empty() ? std::string(".") : std::string(path);
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // openat2 refuses a mode where nothing is created.
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) how.mode = mode;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    // EAGAIN comes only from a rename racing a ".." walk, which no path here holds: retried a few
    // times, then left to the walk by names, as is a kernel without openat2 (ENOSYS) or a
    // sandbox that refuses the call (EPERM; the walk meets the same refusal where it is real).
    for (int again = 0;;) {
        const long fd = ::syscall(SYS_openat2, dir, name.c_str(), &how, sizeof how);
        if (fd >= 0) return Fd(static_cast<int>(fd));
        if (errno == EINTR || (errno == EAGAIN && ++again < 8)) continue;
        if (errno == ENOSYS || errno == EPERM || errno == EAGAIN) break;
        return Fd();
    }
    return openBeneathStepwise(dir, path, flags, mode);
}

} // namespace vornhale::files
