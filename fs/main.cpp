// vornhale-fs: serves one kept folder's directory as a volume at the folder's place.
//
//   vornhale-fs [-f] <resource> <mountpoint>
//
// Like a mount command it returns once the volume is mounted (0), or with the reason it
// could not be (1; 64 for wrong arguments), and leaves a process in the background that
// serves the volume until it is unmounted. With -f that process is this one.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "fs/FuseSession.hpp"
#include "fs/PassthroughVolume.hpp"
#include "fs/RoomEngineVolume.hpp"
#include "fs/VornhaleFileSystem.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vornhale;

constexpr int usageError = 64;

void writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// Tells the waiting parent how the mount went: a single zero byte for success, else the reason.
void report(int fd, const std::string& failure) {
    if (fd < 0) {
        if (!failure.empty()) std::fprintf(stderr, "vornhale-fs: %s\n", failure.c_str());
        return;
    }
    writeAll(fd, failure.empty() ? std::string(1, '\0') : failure);
    ::close(fd);
}

// Standard input and output lead nowhere once the volume runs in the background; errors
// go to the log, and to standard error only when asked for.
void detachFromTerminal() {
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return;
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    const char* logToStderr = std::getenv("VORNHALE_LOG_STDERR");
    if (!logToStderr || std::strcmp(logToStderr, "1") != 0) ::dup2(null, STDERR_FILENO);
    if (null > STDERR_FILENO) ::close(null);
}

int serve(const fs::path& resource, const fs::path& mountPoint, int readyFd) {
    // A kept folder runs its own engine in this process, with the keyring's secrets.
    VornhaleFileSystem fileSystem(VornhaleFileSystem::Options{.makeEngine = RoomEngineVolume::make});
    std::shared_ptr<PassthroughVolume> volume;
    try {
        volume = fileSystem.load(resource);
    } catch (const std::exception& e) {
        report(readyFd, e.what());
        return 1;
    }
    FuseSession session(*volume, MountOptions{.fsname = resource.string()});
    try {
        session.mount(mountPoint);
    } catch (const std::exception& e) {
        report(readyFd, e.what());
        return 1;
    }
    session.handleSignals();
    report(readyFd, "");
    if (readyFd >= 0) detachFromTerminal();
    session.loop();
    session.unmount();
    volume->unmount();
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
    if (message.empty()) message = "the serving process ended before the volume was mounted";
    std::fprintf(stderr, "vornhale-fs: %s\n", message.c_str());
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return 1;
}

bool isEmptyDirectory(const fs::path& path) {
    std::error_code error;
    if (!fs::is_directory(path, error)) return false;
    return fs::directory_iterator(path, error) == fs::directory_iterator() && !error;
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

    std::error_code error;
    const fs::path resource = fs::absolute(places[0], error).lexically_normal();
    const fs::path mountPoint = fs::absolute(places[1], error).lexically_normal();
    if (!fs::is_directory(resource, error)) {
        std::fprintf(stderr, "vornhale-fs: %s is not a folder's directory\n", resource.c_str());
        return 1;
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
