#pragma once

// Runs the tools the benchmark programs measure against.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "platform/Error.hpp"

namespace vornhale::bench {

// The wall time of `work` in seconds.
inline double timed(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Starts a command with its output discarded, in `cwd` when one is given; gives its id.
inline pid_t startCommand(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {}) {
    const pid_t pid = ::fork();
    if (pid < 0) throwErrno("fork");
    if (pid == 0) {
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

// Runs a command with its output discarded, in `cwd` when one is given; gives its wall
// time in seconds, or a negative time when the tool is missing or failed. `usage`, when
// given, receives what the command used (its peak resident size among it).
inline double timedCommand(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {},
                           rusage* usage = nullptr) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = startCommand(argv, cwd);
    int status = 0;
    rusage used{};
    ::wait4(pid, &status, 0, &used);
    if (usage) *usage = used;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// timedCommand for a command that may take far longer than its peers: one still running after
// `limit` seconds is killed by its id and reaped, and the time is then infinite.
inline double timedCommandWithin(const std::vector<std::string>& argv, double limit) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = startCommand(argv);
    // Its end is waited for on a descriptor of the process, so that the time is exact.
    const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (process < 0) throwErrno("pidfd_open");
    pollfd ended{process, POLLIN, 0};
    int ready;
    do ready = ::poll(&ended, 1, static_cast<int>(limit * 1000));
    while (ready < 0 && errno == EINTR);
    ::close(process);
    if (ready == 0) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (ready == 0) return std::numeric_limits<double>::infinity();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace vornhale::bench
