/*
 * Mounts a room's volume by running a helper program and unmounts it with umount2, turning to
 * fusermount3 when that call fails. mountedVolume is asked again after each step, so an exit
 * status is not taken as proof that the place is mounted or free. The lock file fs.lock is the
 * second source of truth: while it is held, a process still serves the volume. Both mountVolume
 * and unmountVolume start programs through run and report failure as a RoomError.
 */
#include "Vornhale/Model/VolumeMount.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "Vornhale/Model/MountedVolume.hpp"
#include "Vornhale/Model/RoomError.hpp"
#include "core/config/FileLock.hpp"
#include "core/config/VornhalePaths.hpp"

extern char** environ;

namespace vornhale {

namespace fs = std::filesystem;

namespace {

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// On a non-blocking descriptor this returns as soon as nothing is waiting; the end of the pipe and
// a read error end it in the same way, so the caller can't tell them apart.
void readAvailable(int fd, std::string& output) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        output.append(buffer, static_cast<std::size_t>(n));
    }
}

// Waits `wait`, or less once `stop` is requested.
void pause(std::chrono::milliseconds wait, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    // Nothing notifies the condition and its predicate stays false, so just the timeout or the
    // stop request ends the wait.
    woken.wait_for(lock, stop, wait, [] { return false; });
}

} // namespace

fs::path thisExecutable() {
    std::error_code error;
    auto path = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : path;
}

ProgramResult run(const fs::path& program, const std::vector<std::string>& arguments) {
    int pipeFds[2];
    // Close-on-exec keeps the pipe's own descriptors out of the child, which is left with the
    // copies that dup2 places on its standard output and error.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {-1, std::strerror(errno)};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> words{program.string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    // The pointers lead into the strings of words, which must neither change nor go before the
    // spawn returns.
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    const int spawned = ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    // posix_spawn returns its error number, so the text comes from spawned and not from errno.
    if (spawned != 0) {
        ::close(pipeFds[0]);
        return {-1, std::strerror(spawned)};
    }
    ::fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
    // The program's end wakes the wait at once: a serving process it leaves behind can hold the
    // output pipe open a while longer.
    const int ending = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    std::string output;
    int status = 0;
    for (;;) {
        readAvailable(pipeFds[0], output);
        const pid_t ended = ::waitpid(child, &status, WNOHANG);
        if (ended == child) break;
        // With no child to wait for, status becomes -1, which the last lines turn into the code
        // -1.
        if (ended < 0 && errno != EINTR) {
            status = -1;
            break;
        }
        // When no pidfd could be opened, the pipe alone is polled, and the 20 ms limit makes sure
        // that the child's end is still noticed.
        pollfd wait[2] = {{pipeFds[0], POLLIN, 0}, {ending, POLLIN, 0}};
        ::poll(wait, ending >= 0 ? 2 : 1, 20);
    }
    // Takes what the program wrote between the last read and its end.
    readAvailable(pipeFds[0], output);
    ::close(pipeFds[0]);
    if (ending >= 0) ::close(ending);
    const int code = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return {code, trimmed(output)};
}

FileSystemSetup& FileSystemSetup::current() {
    static FileSystemSetup setup;
    return setup;
}

fs::path FileSystemSetup::fileSystemProgram() const {
    if (program) return *program;
    return thisExecutable().parent_path() / "vornhale-fs";
}

fs::path mountVolume(const RoomConfig& room, std::stop_token stop) {
    if (auto mounted = mountedVolume(room)) {
        // A held lock means that the mount is being served, so a second server is not started.
        if (FileLock::isHeld(VornhalePaths::roomURL(room.id) / "fs.lock")) return *mounted;
        // No process serves it: a server that was killed left its mount behind, which answers
        // every call with an error. It is taken away so that a new server can mount the place.
        if (::umount2(mounted->c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) != 0 && mountedVolume(room))
            run("/usr/bin/fusermount3", {"-u", "-z", mounted->string()});
    }
    const auto& setup = FileSystemSetup::current();
    struct stat own {};
    // lstat does not follow links, so a symbolic link is refused even when it leads to a folder. A
    // path that can't be looked up passes and is created below.
    const bool placeUsable = !room.path.empty() &&
                             (::lstat(room.path.c_str(), &own) != 0 || S_ISDIR(own.st_mode));
    std::string lastOutput;
    if (placeUsable) {
        std::error_code ignored;
        fs::create_directories(room.path, ignored);
        const auto resource = VornhalePaths::roomURL(room.id).string();
        for (int attempt = 0; attempt < 5; ++attempt) {
            const auto result = run(setup.fileSystemProgram(), {resource, room.path});
            lastOutput = result.output;
            // Looked at before the status: a volume that is in place counts as success whatever
            // the program returned.
            if (auto mounted = mountedVolume(room)) return *mounted;
            if (result.status == fuseUnavailableStatus) throw RoomError::extensionDisabled();
            // Only a folder still served by a previous process is worth another attempt.
            if (result.status != stillServedStatus) break;
            // With the default 700 ms the waits are 700, 1400, 2100 and 2800 ms, and none follows
            // the fifth attempt. A stop request cuts the waits short but does not end the
            // attempts.
            if (attempt < 4) pause(setup.attemptWait * (attempt + 1), stop);
        }
    }
    if (auto mounted = mountedVolume(room)) return *mounted;
    throw RoomError::mountFailed(lastOutput.empty() ? room.path + " is not a folder." : lastOutput);
}

void unmountVolume(const RoomConfig& room) {
    const auto mounted = mountedVolume(room);
    if (!mounted) return;
    // Without MNT_DETACH a volume in use refuses to go, which ends in busy below instead of a
    // mount that lingers unseen.
    if (::umount2(mounted->c_str(), UMOUNT_NOFOLLOW) != 0 && mountedVolume(room))
        run("/usr/bin/fusermount3", {"-u", mounted->string()});
    if (mountedVolume(room)) throw RoomError::busy();
    // The serving process records its last changes before it lets the folder go.
    const auto lock = VornhalePaths::roomURL(room.id) / "fs.lock";
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + FileSystemSetup::current().unmountWait;
    // A clean stop lets go within milliseconds: looked at often for its first tenth of a
    // second, less often after that.
    while (FileLock::isHeld(lock)) {
        const auto now = std::chrono::steady_clock::now();
        // By now the volume is already unmounted; busy here means that its server has not let go
        // of the lock in time.
        if (now >= deadline) throw RoomError::busy();
        std::this_thread::sleep_for(now - start < std::chrono::milliseconds(100) ? std::chrono::microseconds(250)
                                                                                 : std::chrono::microseconds(2000));
    }
}

} // namespace vornhale
