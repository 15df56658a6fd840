#include "support/XvfbServer.hpp"

#include <csignal>
#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vornhale::testing {

namespace {

// Above the numbers a desktop or an ssh forwarding would take.
constexpr int firstNumber = 40;
constexpr int lastNumber = 1040;

fs::path claimOf(int number) { return "/tmp/vornhale-test-xvfb-" + std::to_string(number) + ".lock"; }

// Whether the claim we locked is still the file of that name: the holder before us removes its
// claim as it lets it go, and a lock taken on the removed file keeps no one else off the number.
bool stillNamed(int fd, const fs::path& claim) {
    struct stat held {};
    struct stat named {};
    return ::fstat(fd, &held) == 0 && ::stat(claim.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

bool someServerHas(int number) {
    std::error_code error;
    const std::string n = std::to_string(number);
    return fs::exists("/tmp/.X" + n + "-lock", error) || fs::exists("/tmp/.X11-unix/X" + n, error);
}

} // namespace

XvfbServer::XvfbServer(const std::string& screen, const fs::path& log) {
    // Starting from a number of this process's own spreads concurrent tests over the range.
    const int span = lastNumber - firstNumber;
    const int offset = static_cast<int>(::getpid() % span);
    for (int i = 0; i < span; ++i) {
        const int number = firstNumber + (offset + i) % span;
        const fs::path claim = claimOf(number);
        const int fd = ::open(claim.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !stillNamed(fd, claim)) {
            ::close(fd);
            continue;
        }
        claim_ = fd;
        claimPath_ = claim;
        if (!someServerHas(number) && startOn(number, screen, log)) return;
        release();
    }
    throw std::runtime_error("Xvfb started on no free display");
}

bool XvfbServer::startOn(int number, const std::string& screen, const fs::path& log) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return false;
    const std::string display = ":" + std::to_string(number);
    const std::string fd = std::to_string(pipe[1]);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipe[0]);
        ::close(pipe[1]);
        return false;
    }
    if (pid == 0) {
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (out >= 0) ::dup2(out, 1), ::dup2(out, 2);
        // The display's number goes out on the pipe once the server takes connections.
        ::fcntl(pipe[1], F_SETFD, 0);
        // Without -noreset the server starts over whenever its last client leaves, and a client
        // that connects while it does (a test's app, just after an xwininfo) is turned away.
        ::execl("/usr/bin/Xvfb", "Xvfb", display.c_str(), "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(),
                "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipe[1]);
    std::string said;
    char c = 0;
    while (::read(pipe[0], &c, 1) == 1 && c != '\n') said += c;
    ::close(pipe[0]);
    if (said != std::to_string(number)) {
        // It could not have the display (another server took it meanwhile): ended, and the next.
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        return false;
    }
    pid_ = pid;
    display_ = display;
    return true;
}

XvfbServer::~XvfbServer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    release();
}

void XvfbServer::release() {
    if (claim_ < 0) return;
    // Removed while still locked, so that no one locks this file by its name afterwards.
    ::unlink(claimPath_.c_str());
    ::close(claim_);
    claim_ = -1;
}

} // namespace vornhale::testing
