/*
 * Runs the room runner as a child process and reports how it ended. The constructor forks and
 * execs it with its output appended to the log, stop signals and reaps it, and output reads the
 * log back. The pid ties them together: it is positive until the child is reaped and -1 after, so
 * a later stop or the destructor signals nobody.
 */
#include "support/RoomRunnerProcess.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <vector>

#include "platform/Error.hpp"
#include "support/ManualClock.hpp"
#include "support/TestSupport.hpp"

namespace vornhale::testing {

RoomRunnerProcess::RoomRunnerProcess(Options options) : options_(std::move(options)) {
    if (options_.program.empty()) options_.program = builtProgram();
    // Everything the child needs is made before the fork: it only opens, duplicates and execs.
    const std::string program = options_.program.string();
    std::vector<std::string> args = {program, "--container", options_.container.string(), "--room", options_.room};
    if (options_.clockOffsetFile) {
        args.push_back("--clock-offset-file");
        args.push_back(options_.clockOffsetFile->string());
    }
    args.insert(args.end(), options_.extraArguments.begin(), options_.extraArguments.end());
    // These pointers refer into args, which must not change between here and execv.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string log = options_.log.string();

    pid_ = ::fork();
    if (pid_ < 0) throwErrno("fork for the room runner");
    if (pid_ == 0) {
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
}

RoomRunnerProcess::~RoomRunnerProcess() { stop(SIGKILL); }

int RoomRunnerProcess::stop(int signal) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, signal);
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child still runs and its pid once it has been
    // reaped.
    const bool ended = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, options_.stopBound);
    if (!ended) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return -2;
    }
    pid_ = -1;
    // An exit with status 3 gives 3 and death by a signal gives -1; a program that could not be
    // executed shows as 127, from the child's _exit.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string RoomRunnerProcess::output() const {
    std::error_code ec;
    return fs::exists(options_.log, ec) ? readText(options_.log) : "";
}

fs::path RoomRunnerProcess::builtProgram() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return self.parent_path() / "tools" / "room-runner";
}

} // namespace vornhale::testing
