#pragma once

// FUSE servers a benchmark starts itself (vornhale-fs, bindfs), in the foreground as its own
// children: each is unmounted and reaped by its id when it goes, and killed if it will not end.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchClock.hpp"
#include "bench/BenchCommand.hpp"
#include "platform/MountInfo.hpp"

namespace vornhale::bench {

inline bool mountedAt(const std::filesystem::path& place) {
    std::ifstream in("/proc/self/mountinfo");
    std::stringstream text;
    text << in.rdbuf();
    for (const auto& entry : parseMountInfo(text.str()))
        if (entry.mountPoint == place.string()) return true;
    return false;
}

// Polls `done` every 50 ms for at most `limit` seconds.
inline bool within(double limit, const std::function<bool()>& done) {
    const auto start = Clock::now();
    while (!done()) {
        if (seconds(start) > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// Starts `argv` (a full path) with its output appended to `log`, and `container` as its
// VORNHALE_CONTAINER when one is given; gives its id.
inline pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& log,
                   const std::filesystem::path& container = {}) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!container.empty()) ::setenv("VORNHALE_CONTAINER", container.c_str(), 1);
        ::setenv("VORNHALE_LOG_STDERR", "1", 1);
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (out >= 0) {
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
        }
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

// A FUSE server in the foreground, mounted at `place` once made (mounted() tells).
class Served {
public:
    Served(const std::vector<std::string>& argv, const std::filesystem::path& place, const std::filesystem::path& log,
           const std::filesystem::path& container = {})
        : place_(place), pid_(spawn(argv, log, container)) {
        mounted_ = within(120, [&] { return mountedAt(place_) || ::waitpid(pid_, nullptr, WNOHANG) == pid_; }) &&
                   mountedAt(place_);
    }
    ~Served() { stop(); }
    Served(const Served&) = delete;
    Served& operator=(const Served&) = delete;

    bool mounted() const { return mounted_; }
    pid_t pid() const { return pid_; }
    // Unmounts, and waits for the server to end (killing it after two minutes).
    void stop() {
        if (pid_ <= 0) return;
        timedCommand({"fusermount3", "-u", place_.string()});
        int status = 0;
        if (!within(120, [&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; })) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (mountedAt(place_)) timedCommand({"umount", "-l", place_.string()});
        pid_ = -1;
    }

private:
    std::filesystem::path place_;
    pid_t pid_;
    bool mounted_ = false;
};

} // namespace vornhale::bench
