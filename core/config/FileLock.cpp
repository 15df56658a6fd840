/*
 * Takes and probes flock locks through descriptors. acquire hands its open descriptor to the
 * FileLock it returns, and release, which the destructor also runs, closes it. isHeld opens a
 * descriptor of its own and closes it before returning.
 */
#include "core/config/FileLock.hpp"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace vornhale {

namespace {

constexpr int maxAttempts = 5;
constexpr auto retryPause = std::chrono::milliseconds(10);

int openRetrying(const fs::path& path, int flags) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// flock that repeats at once while interrupted; true when granted.
bool flockRetrying(int fd, int operation) {
    int rc;
    do {
        rc = ::flock(fd, operation);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

} // namespace

std::unique_ptr<FileLock> FileLock::acquire(const fs::path& path, bool creating, bool waiting) {
    int fd = openRetrying(path, O_RDONLY | (creating ? O_CREAT : 0));
    if (fd < 0) return nullptr;
    const int operation = LOCK_EX | (waiting ? 0 : LOCK_NB);
    for (int attempt = 1; attempt <= maxAttempts; ++attempt) {
        if (flockRetrying(fd, operation)) return std::unique_ptr<FileLock>(new FileLock(fd));
        // No pause follows the fifth refusal, so a caller that does not wait gets its answer after
        // four pauses, about 40 ms.
        if (attempt < maxAttempts) std::this_thread::sleep_for(retryPause);
    }
    ::close(fd);
    return nullptr;
}

bool FileLock::isHeld(const fs::path& path) {
    int fd = openRetrying(path, O_RDONLY);
    if (fd < 0) return false;
    // Shared locks do not conflict with each other, so probes running at the same time do not
    // report one another as holders.
    bool granted = flockRetrying(fd, LOCK_SH | LOCK_NB);
    ::close(fd);
    return !granted;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
    std::lock_guard guard(lock_);
    if (descriptor_ >= 0) {
        ::close(descriptor_);
        // Marks the descriptor as closed, since a second close could hit a number the system has
        // reused for another file.
        descriptor_ = -1;
    }
}

} // namespace vornhale
