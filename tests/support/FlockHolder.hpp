#pragma once

// Test helpers around util-linux flock(1): a process that holds a lock until told to
// let go, and a look at /proc/locks for processes blocked waiting on a file.

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "support/TestSupport.hpp"

namespace vornhale::testing {

// Runs `flock -x <path> sh -c 'echo held; read line'`; the lock is held once the
// constructor returns and until release().
class FlockHolder {
public:
    explicit FlockHolder(const fs::path& path, const std::string& mode = "-x") {
        int in[2], out[2];
        // Close-on-exec: a process started later must not hold the shell's input open, or
        // closing it here would never end the shell.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
            ::execlp("flock", "flock", mode.c_str(), path.c_str(), "sh", "-c", "echo held; read line", nullptr);
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        char buffer[5] = {};
        std::size_t got = 0;
        while (got < sizeof buffer) {
            ssize_t n = ::read(out[0], buffer + got, sizeof buffer - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        ::close(out[0]);
        if (std::string(buffer, got) != "held\n") {
            release();
            throw std::runtime_error("flock(1) did not take the lock on " + path.string());
        }
    }
    ~FlockHolder() { release(); }
    FlockHolder(const FlockHolder&) = delete;
    FlockHolder& operator=(const FlockHolder&) = delete;

    // Ends the shell by closing its input; the lock goes with the process.
    void release() {
        if (input_ >= 0) ::close(input_), input_ = -1;
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
};

inline bool flockToolAvailable() { return run("command -v flock").exitCode == 0; }

// True when /proc/locks lists a process blocked on a flock of the file.
inline bool hasFlockWaiter(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    const std::string inode = ":" + std::to_string(st.st_ino);
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        if (line.find("->") == std::string::npos || line.find("FLOCK") == std::string::npos) continue;
        std::istringstream fields(line);
        std::string field;
        while (fields >> field)
            if (field.size() > inode.size() && field.compare(field.size() - inode.size(), inode.size(), inode) == 0)
                return true;
    }
    return false;
}

// Waits until a process blocks on the file's lock; false after a generous bound.
inline bool waitForFlockWaiter(const fs::path& path) {
    for (int i = 0; i < 20000; ++i) {
        if (hasFlockWaiter(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

} // namespace vornhale::testing
