#include "support/Ext4Mount.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "support/TestSupport.hpp"

namespace vornhale::testing {

namespace {

constexpr const char* mkfs = "/usr/sbin/mkfs.ext4";

} // namespace

Ext4Mount::Ext4Mount(fs::path image, fs::path at, std::uintmax_t bytes)
    : image_(std::move(image)), path_(std::move(at)) {
    fs::create_directories(path_);
    {
        const int fd = ::open(image_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) throw std::runtime_error("create " + image_.string() + ": " + std::strerror(errno));
        const bool sized = ::ftruncate(fd, static_cast<off_t>(bytes)) == 0;
        ::close(fd);
        if (!sized) {
            fs::remove(image_);
            throw std::runtime_error("size " + image_.string());
        }
    }
    // 256-byte inodes keep nanosecond times, which a small file system would otherwise go without.
    const CommandResult made = run(std::string(mkfs) + " -q -F -I 256 -m 0 " + shellQuote(image_.string()));
    const CommandResult mounted =
        made.exitCode == 0 ? run("mount -o loop " + shellQuote(image_.string()) + " " + shellQuote(path_.string()))
                           : CommandResult{};
    if (made.exitCode != 0 || mounted.exitCode != 0) {
        fs::remove(image_);
        throw std::runtime_error(made.exitCode != 0 ? "mkfs.ext4: " + made.output : "mount -o loop: " + mounted.output);
    }
    mounted_ = true;
    fs::remove(path_ / "lost+found");
}

Ext4Mount::~Ext4Mount() { unmount(); }

void Ext4Mount::unmount() {
    if (!mounted_) return;
    // A file still open below it keeps the mount busy; detach it then, and the loop device with
    // it once that file is closed.
    if (::umount(path_.c_str()) != 0) ::umount2(path_.c_str(), MNT_DETACH);
    mounted_ = false;
    std::error_code ignored; // the test's folder takes it with it all the same
    fs::remove(image_, ignored);
}

bool Ext4Mount::possible() {
    return ::geteuid() == 0 && ::access(mkfs, X_OK) == 0 && ::access("/dev/loop-control", F_OK) == 0;
}

} // namespace vornhale::testing
