#include "platform/Files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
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

} // namespace vornhale::files
