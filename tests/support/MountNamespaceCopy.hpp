#pragma once

// A process holding a copy of this process's mounts in a mount namespace of its own, as a
// sandboxed program does; of the FUSE mounts it keeps only the one asked for, so that it holds
// on to no other test's volume. A volume detached here stays in use there. The process is ended
// and reaped by its pid.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "support/TestSupport.hpp"

namespace vornhale::testing {

class MountNamespaceCopy {
public:
    explicit MountNamespaceCopy(const fs::path& keep) {
        const std::string script = detachCopiedFuseMounts(keep) + "echo ready; exec sleep 600";
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::execlp("unshare", "unshare", "--mount", "--propagation", "private", "sh", "-c", script.c_str(),
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        std::string seen;
        pollfd wait{out[0], POLLIN, 0};
        while (pid_ > 0 && seen.find("ready") == std::string::npos && ::poll(&wait, 1, 30000) > 0) {
            char buffer[64];
            const ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n <= 0) break;
            seen.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(out[0]);
        if (seen.find("ready") == std::string::npos) {
            end();
            throw std::runtime_error("no mount namespace could be made: " + seen);
        }
    }
    ~MountNamespaceCopy() { end(); }
    MountNamespaceCopy(const MountNamespaceCopy&) = delete;
    MountNamespaceCopy& operator=(const MountNamespaceCopy&) = delete;

    void end() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    // A command line run in the copy's namespace, given 10 s: its status and output.
    CommandResult inside(const std::string& commandLine) const {
        return run("timeout 10 nsenter -t " + std::to_string(pid_) + " -m sh -c " + shellQuote(commandLine) + " 2>&1");
    }

private:
    pid_t pid_ = -1;
};

} // namespace vornhale::testing
