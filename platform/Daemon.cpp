/*
 * Two independent helpers for programs that mount and serve: one probes FUSE by really opening its
 * device, the other points the standard descriptors at /dev/null.
 */
#include "platform/Daemon.hpp"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace vornhale::daemon {

bool fuseUsable() {
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    if (::geteuid() == 0) return true;
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"})
        if (::access((std::string(dir) + "fusermount3").c_str(), X_OK) == 0) return true;
    return false;
}

void detachFromTerminal() {
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return;
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    const char* logToStderr = std::getenv("VORNHALE_LOG_STDERR");
    if (!logToStderr || std::strcmp(logToStderr, "1") != 0) ::dup2(null, STDERR_FILENO);
    // If a standard descriptor was closed on entry, open may have returned 0 to 2, and closing
    // that would undo the redirection.
    if (null > STDERR_FILENO) ::close(null);
}

} // namespace vornhale::daemon
