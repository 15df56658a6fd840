/*
 * Reaches a domain's host through its control socket, launches the host program when nobody
 * answers, and tells from a file lock whether a host is alive. A call tries the socket, starts the
 * host if need be and tries once more. Starting runs the program and then polls the socket, both
 * under one deadline. The lock probes ask for a shared lock without waiting, so a refusal means
 * that another open file holds it exclusively.
 */
#include "fp/HostControl.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "fp/DomainRegistry.hpp"
#include "fp/Error.hpp"
#include "fp/System.hpp"

namespace vornhale::fp {

namespace {

using Clock = std::chrono::steady_clock;

// Output of the host program as one line for a message.
std::string reason(std::string output) {
    while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
    return output.empty() ? std::string("it gave no reason") : output;
}

} // namespace

// None means that no answer came, whether the host was absent, ended early or exceeded the limit.
// A thrown fp::Error is itself an answer: the host took the call and reported a failure, so
// callers do not start another host for it.
std::optional<XpcMessage> HostControl::tryCall(std::string_view identifier, const XpcMessage& call,
                                               std::chrono::milliseconds limit) {
    std::shared_ptr<XpcConnection> connection;
    try {
        connection = XpcConnection::connect(XpcEndpoint(DomainRegistry::controlSocket(identifier)));
    } catch (const XpcError&) {
        return std::nullopt; // no socket, or nobody listening at it
    }
    try {
        // A host that does not answer counts as none rather than holding its caller forever.
        auto answer = connection->call(call, limit);
        connection->invalidate();
        return answer;
    } catch (const XpcRemoteError& e) {
        connection->invalidate();
        // Turned back into the error the host raised, so the caller sees its domain and code and
        // not a connection failure.
        throw Error::fromJson(e.payload());
    } catch (const XpcError&) {
        return std::nullopt; // the host ended before it answered
    }
}

XpcMessage HostControl::call(std::string_view identifier, const XpcMessage& call) {
    if (auto answer = tryCall(identifier, call)) return *answer;
    start(identifier);
    if (auto answer = tryCall(identifier, call)) return *answer;
    throw Error::cocoa(cocoaCode::xpcConnectionReplyInvalid,
                       "The File Provider host of " + std::string(identifier) + " ended before it answered.");
}

void HostControl::start(std::string_view identifier) {
    const XpcMessage present = {{"call", "present"}};
    // A host that already answers is enough; no process is launched then.
    if (tryCall(identifier, present)) return;
    const auto deadline = Clock::now() + startLimit;
    // The program gets only what is left of startLimit, and the polling below uses up the rest, so
    // launch and wait together stay near that limit.
    const auto outcome =
        runHostProgram({"--domain", std::string(identifier)},
                       std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    // 75: another host holds the lock; it answers once it is ready.
    if (outcome.status == 0 || outcome.status == 75) {
        // The program's end does not prove that the socket accepts calls yet, so "present" is
        // repeated until it is answered.
        while (Clock::now() < deadline) {
            if (tryCall(identifier, present)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    throw Error::cocoa(cocoaCode::xpcConnectionReplyInvalid,
                       "The File Provider host of " + std::string(identifier) + " did not start: " +
                           (outcome.status == -1 ? "it did not answer within 30 seconds" : reason(outcome.output)));
}

bool HostControl::isRunning(std::string_view identifier) {
    const int fd = ::open(DomainRegistry::hostLock(identifier).c_str(), O_RDONLY | O_CLOEXEC);
    // Without a lock file that can be opened, no host counts as running.
    if (fd < 0) return false;
    files::Fd lock(fd);
    // Getting the shared lock proves that nobody holds it exclusively; it is given back when the
    // descriptor closes on return.
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) return false;
    return errno == EWOULDBLOCK;
}

// Open this before asking the host to remove its domain. The lock file goes with the folder, but
// an open descriptor still refers to it, so awaitEnd can watch the release.
files::Fd HostControl::openLock(std::string_view identifier) {
    const int fd = ::open(DomainRegistry::hostLock(identifier).c_str(), O_RDONLY | O_CLOEXEC);
    return files::Fd(fd);
}

bool HostControl::awaitEnd(const files::Fd& lock, std::chrono::milliseconds limit) {
    // No lock file could be opened, so there is nothing to wait for.
    if (!lock) return true;
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (::flock(lock.get(), LOCK_SH | LOCK_NB) == 0) {
            ::flock(lock.get(), LOCK_UN);
            return true;
        }
        // Only a held lock or an interrupting signal is worth another try; any other failure ends
        // the wait as if the host had gone.
        if (errno != EWOULDBLOCK && errno != EINTR) return true;
        // Checked after the attempt, so even a limit of zero tests the lock once.
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The status is the program's exit code, or -1 when a signal ended it or the limit ran out. The
// output holds stdout and stderr together, in the order written.
HostControl::Outcome HostControl::runHostProgram(const std::vector<std::string>& arguments,
                                                 std::chrono::milliseconds limit) {
    const std::string program = System::hostProgram().string();
    std::vector<std::string> words{program};
    for (const auto& extra : System::hostArguments()) words.push_back(extra);
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of words, which must not change from here on. The list is
    // built before the fork because a child of a threaded process should not allocate memory.
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    int output[2];
    // Close-on-exec keeps both pipe ends out of the program; the copies that dup2 makes as its
    // stdout and stderr do not inherit the flag.
    if (::pipe2(output, O_CLOEXEC) != 0) throwErrno("pipe");
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(output[0]);
        ::close(output[1]);
        throwErrno("fork");
    }
    if (child == 0) {
        ::dup2(output[1], STDOUT_FILENO);
        ::dup2(output[1], STDERR_FILENO);
        ::execv(argv[0], argv.data());
        // Reached only when execv failed. The text travels through the pipe into the output, and
        // the status becomes 127.
        const char failed[] = "the host program cannot be run\n";
        [[maybe_unused]] auto written = ::write(STDERR_FILENO, failed, sizeof failed - 1);
        ::_exit(127);
    }
    ::close(output[1]);
    files::Fd reader(output[0]);
    Outcome outcome;
    const auto deadline = Clock::now() + limit;
    // Read until the program itself ends: a daemon it leaves behind may keep the pipe open.
    for (;;) {
        pollfd poll{reader.get(), POLLIN, 0};
        // Waits at most 20 ms, so a silent program's end and the deadline are still noticed.
        if (::poll(&poll, 1, 20) > 0 && (poll.revents & POLLIN)) {
            char buffer[4096];
            const ssize_t n = ::read(reader.get(), buffer, sizeof buffer);
            if (n > 0) outcome.output.append(buffer, static_cast<std::size_t>(n));
        }
        int status = 0;
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) {
            outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        if (Clock::now() >= deadline) {
            ::kill(child, SIGKILL);
            // The killed child is waited for so that it does not remain as a zombie.
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            outcome.status = -1;
            break;
        }
    }
    ::fcntl(reader.get(), F_SETFL, O_NONBLOCK);
    // Output written just before the end may still be in the pipe. The reads no longer block, so
    // they stop once it is empty even if a daemon keeps the other end open.
    char buffer[4096];
    for (ssize_t n; (n = ::read(reader.get(), buffer, sizeof buffer)) > 0;)
        outcome.output.append(buffer, static_cast<std::size_t>(n));
    return outcome;
}

} // namespace vornhale::fp
