// vornhale-fs: serves one kept folder's directory as a volume at the folder's place.
//
//   vornhale-fs [-f] <resource> <mountpoint>
//
// Like a mount command it returns once the volume is mounted (0), or with the reason it
// could not be (1; 64 for wrong arguments, 69 when FUSE cannot be used here, 75 when the
// folder is still served by another process after the wait), and leaves a process in the
// background that serves the volume until it is unmounted. With -f that process is this one.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/fuse/FuseSession.hpp"
#include "fs/PassthroughVolume.hpp"
#include "fs/RoomEngineVolume.hpp"
#include "fs/VornhaleFileSystem.hpp"
#include "platform/Daemon.hpp"
#include "platform/Memory.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vornhale;

constexpr int usageError = 64;
constexpr int unavailable = 69;
constexpr int tryAgain = 75;

// What a mount point may hold besides nothing: the note shown while the volume is away, and
// a file manager's leftovers.
constexpr const char* placeholderName = "Open Vornhale to see this folder.txt";
constexpr const char* desktopStore = ".DS_Store";

// The exit status for a failure to load or mount.
int failureStatus(const std::exception& e) {
    const int number = posixError(e);
    if (number == EBUSY) return tryAgain;
    if (number == EPERM || number == EACCES) return unavailable;
    return 1;
}

void writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// Tells the waiting parent how the mount went: a single zero byte for success, else the exit
// status as one byte followed by the reason.
void report(int fd, const std::string& failure, int status = 1) {
    if (fd < 0) {
        if (!failure.empty()) std::fprintf(stderr, "vornhale-fs: %s\n", failure.c_str());
        return;
    }
    writeAll(fd, failure.empty() ? std::string(1, '\0') : std::string(1, static_cast<char>(status)) + failure);
    ::close(fd);
}

int serve(const fs::path& resource, const fs::path& mountPoint, int readyFd) {
    // A kept folder runs its own engine in this process, with the keyring's secrets.
    VornhaleFileSystem fileSystem(VornhaleFileSystem::Options{.makeEngine = RoomEngineVolume::make});
    std::shared_ptr<PassthroughVolume> volume;
    try {
        volume = fileSystem.load(resource);
    } catch (const std::exception& e) {
        report(readyFd, e.what(), failureStatus(e));
        return failureStatus(e);
    }
    auto session = std::make_unique<FuseSession>(*volume, MountOptions{.fsname = resource.string(), .readAheadOf = resource});
    try {
        session->mount(mountPoint);
    } catch (const std::exception& e) {
        report(readyFd, e.what(), failureStatus(e));
        return failureStatus(e);
    }
    session->handleSignals();
    report(readyFd, "");
    if (readyFd >= 0) daemon::detachFromTerminal();
    session->loop();
    session->unmount();
    volume->unmount();
    // The session and the volume hold the engine, and the engine its record: both go before
    // the folder is let go, so that whoever takes fs.lock next finds the record closed.
    session.reset();
    volume.reset();
    fileSystem.unload();
    return 0;
}

// Waits for the serving child's report; the mount is in place once it says so.
int awaitMount(int readFd, pid_t child) {
    std::string message;
    char buffer[512];
    for (;;) {
        const ssize_t n = ::read(readFd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        message.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(readFd);
    if (message.size() == 1 && message[0] == '\0') return 0;
    int exitStatus = 1;
    if (message.empty()) {
        message = "the serving process ended before the volume was mounted";
    } else {
        exitStatus = static_cast<unsigned char>(message[0]);
        message.erase(0, 1);
    }
    std::fprintf(stderr, "vornhale-fs: %s\n", message.c_str());
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return exitStatus;
}

// A folder that holds nothing but the placeholder and ".DS_Store" is empty enough to mount over:
// those two are hidden under the volume and come back when it goes.
bool isEmptyDirectory(const fs::path& path) {
    std::error_code error;
    if (!fs::is_directory(path, error)) return false;
    for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
        const auto name = it->path().filename();
        if (name != placeholderName && name != desktopStore) return false;
    }
    return !error;
}

} // namespace

int main(int argc, char** argv) {
    bool foreground = false;
    bool understood = true;
    std::vector<std::string> places;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "-f")
            foreground = true;
        else if (word.empty() || word[0] == '-')
            understood = false;
        else
            places.push_back(word);
    }
    if (!understood || places.size() != 2) {
        std::fprintf(stderr, "usage: vornhale-fs [-f] <resource> <mountpoint>\n");
        return usageError;
    }
    // The engine's own files never come out writable by others, whatever the caller's mask.
    ::umask(::umask(0) | 022);
    // A server runs for days: the free memory of its busy hours goes back when they end.
    memory::boundHeap();

    std::error_code error;
    const fs::path resource = fs::absolute(places[0], error).lexically_normal();
    const fs::path mountPoint = fs::absolute(places[1], error).lexically_normal();
    if (!fs::is_directory(resource, error)) {
        std::fprintf(stderr, "vornhale-fs: %s is not a folder's directory\n", resource.c_str());
        return 1;
    }
    if (!daemon::fuseUsable()) {
        std::fprintf(stderr, "vornhale-fs: FUSE cannot be used here: /dev/fuse or fusermount3 is not available\n");
        return unavailable;
    }
    if (!isEmptyDirectory(mountPoint)) {
        std::fprintf(stderr, "vornhale-fs: %s is not an empty folder; nothing is mounted over it\n",
                     mountPoint.c_str());
        return 1;
    }
    if (foreground) return serve(resource, mountPoint, -1);

    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        std::perror("vornhale-fs: pipe");
        return 1;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("vornhale-fs: fork");
        return 1;
    }
    if (child > 0) {
        ::close(ready[1]);
        return awaitMount(ready[0], child);
    }
    ::close(ready[0]);
    ::setsid();
    // The serving process keeps no folder in use but the ones it serves.
    if (::chdir("/") != 0) {
    }
    return serve(resource, mountPoint, ready[1]);
}
