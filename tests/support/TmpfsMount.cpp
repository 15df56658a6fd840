#include "support/TmpfsMount.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/mount.h>
#include <unistd.h>

namespace vornhale::testing {

TmpfsMount::TmpfsMount(std::filesystem::path at, const std::string& options, unsigned long flags)
    : path_(std::move(at)) {
    std::filesystem::create_directories(path_);
    if (::mount("tmpfs", path_.c_str(), "tmpfs", flags, options.c_str()) != 0)
        throw std::runtime_error("mount tmpfs at " + path_.string() + ": " + std::strerror(errno));
    mounted_ = true;
}

TmpfsMount::~TmpfsMount() { unmount(); }

void TmpfsMount::unmount() {
    if (!mounted_) return;
    // A file still open below it keeps the mount busy; detach it then, so it goes when closed.
    if (::umount(path_.c_str()) != 0) ::umount2(path_.c_str(), MNT_DETACH);
    mounted_ = false;
}

bool TmpfsMount::possible() { return ::geteuid() == 0; }

} // namespace vornhale::testing
