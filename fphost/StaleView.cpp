/*
 * Detaches a leftover view by running fusermount3, and judges success by the mount table and not
 * by the tool's exit status.
 */
#include "fphost/StaleView.hpp"

#include <cerrno>
#include <sys/wait.h>
#include <unistd.h>

#include "fp/Error.hpp"
#include "platform/Files.hpp"
#include "platform/Log.hpp"
#include "platform/MountInfo.hpp"

namespace vornhale::fp {

void clearStaleView(const std::filesystem::path& folder) {
    const auto mounted = [&] {
        // Reads the mount table, because a dead view answers file calls with an error. The type
        // must match too, so other mounts at the folder are left alone.
        for (const auto& entry : parseMountInfo(files::readText("/proc/self/mountinfo")))
            if (entry.mountPoint == folder.string() && entry.type == "fuse.vornhale-fileprovider") return true;
        return false;
    };
    if (!mounted()) return;
    Logger("app.kelvo.vornhale.fileprovider", "host").notice("{} holds a stale view; it is detached", folder.string());
    const pid_t child = ::fork();
    if (child < 0) throwErrno("fork");
    if (child == 0) {
        ::execlp("fusermount3", "fusermount3", "-u", "-z", folder.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    // Repeats a wait that a signal cut short.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (mounted()) throw Error::cocoa(cocoaCode::fileReadUnknown, "The stale view at " + folder.string() + " stays.");
}

} // namespace vornhale::fp
