#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

namespace vornhale {

namespace fs = std::filesystem;

// An advisory whole-file lock across processes: flock(2) on an open descriptor, so it
// meets flock(1) and is per open file description (two FileLocks in one process
// exclude each other like two processes do). Closing the descriptor releases it.
class FileLock {
public:
    // The exclusive lock on `path`, or nothing when the file cannot be opened or the lock
    // is refused five times. `creating` makes the file (mode 0600) when missing; `waiting`
    // blocks until the lock is free instead of trying once per attempt.
    static std::unique_ptr<FileLock> acquire(const fs::path& path, bool creating, bool waiting);

    // True when some process holds an exclusive lock on the file; false for a missing file.
    static bool isHeld(const fs::path& path);

    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Gives the lock up; harmless when called again.
    void release();

private:
    explicit FileLock(int descriptor) : descriptor_(descriptor) {}

    std::mutex lock_;
    int descriptor_;
};

} // namespace vornhale
