#define FUSE_USE_VERSION 31

#include "support/FaultyFileSystem.hpp"

#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <fuse3/fuse.h>
#include <stdexcept>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace vornhale::testing {

namespace {

FaultyFileSystem& self() { return *static_cast<FaultyFileSystem*>(fuse_get_context()->private_data); }

std::string real(const char* path) { return self().backing().string() + path; }

int result(int rc) { return rc < 0 ? -errno : rc; }

// The negative errno set for calls on the path; 0 when they pass.
int failing(const char* path) { return -self().failureAt(path); }

void* doInit(struct fuse_conn_info*, struct fuse_config* config) {
    config->use_ino = 1;
    config->entry_timeout = 0;
    config->attr_timeout = 0;
    config->negative_timeout = 0;
    return fuse_get_context()->private_data;
}

int doGetattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
    if (const int failure = failing(path)) return failure;
    return result(fi ? ::fstat(static_cast<int>(fi->fh), st) : ::lstat(real(path).c_str(), st));
}

int doReaddir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
              enum fuse_readdir_flags) {
    if (const int failure = failing(path)) return failure;
    DIR* dir = ::opendir(real(path).c_str());
    if (!dir) return -errno;
    while (struct dirent* entry = ::readdir(dir)) fill(buffer, entry->d_name, nullptr, 0, fuse_fill_dir_flags{});
    ::closedir(dir);
    return 0;
}

int doMkdir(const char* path, mode_t mode) { return result(::mkdir(real(path).c_str(), mode)); }
int doRmdir(const char* path) { return result(::rmdir(real(path).c_str())); }
int doUnlink(const char* path) { return result(::unlink(real(path).c_str())); }
int doRename(const char* from, const char* to, unsigned int flags) {
    if (flags != 0) return -EINVAL;
    return result(::rename(real(from).c_str(), real(to).c_str()));
}
int doChmod(const char* path, mode_t mode, struct fuse_file_info*) { return result(::chmod(real(path).c_str(), mode)); }
int doTruncate(const char* path, off_t size, struct fuse_file_info* fi) {
    return result(fi ? ::ftruncate(static_cast<int>(fi->fh), size) : ::truncate(real(path).c_str(), size));
}
int doUtimens(const char* path, const struct timespec times[2], struct fuse_file_info*) {
    return result(::utimensat(AT_FDCWD, real(path).c_str(), times, AT_SYMLINK_NOFOLLOW));
}

int doOpen(const char* path, struct fuse_file_info* fi) {
    if (const int failure = failing(path)) return failure;
    const int fd = ::open(real(path).c_str(), fi->flags);
    if (fd < 0) return -errno;
    fi->fh = static_cast<std::uint64_t>(fd);
    return 0;
}

int doCreate(const char* path, mode_t mode, struct fuse_file_info* fi) {
    const int fd = ::open(real(path).c_str(), fi->flags | O_CREAT, mode);
    if (fd < 0) return -errno;
    fi->fh = static_cast<std::uint64_t>(fd);
    return 0;
}

int doRead(const char*, char* buffer, size_t size, off_t offset, struct fuse_file_info* fi) {
    const ssize_t n = ::pread(static_cast<int>(fi->fh), buffer, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
}

int doWrite(const char*, const char* buffer, size_t size, off_t offset, struct fuse_file_info* fi) {
    const ssize_t n = ::pwrite(static_cast<int>(fi->fh), buffer, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
}

int doRelease(const char*, struct fuse_file_info* fi) { return result(::close(static_cast<int>(fi->fh))); }

int doFsync(const char*, int, struct fuse_file_info* fi) {
    if (const int error = self().fileSyncError()) return -error;
    return result(::fsync(static_cast<int>(fi->fh)));
}

int doFsyncdir(const char*, int, struct fuse_file_info*) {
    if (const int error = self().folderSyncError()) return -error;
    return 0;
}

int doSetxattr(const char* path, const char* name, const char* value, size_t size, int flags) {
    if (const int failure = failing(path)) return failure;
    return result(::lsetxattr(real(path).c_str(), name, value, size, flags));
}
int doGetxattr(const char* path, const char* name, char* value, size_t size) {
    if (const int failure = failing(path)) return failure;
    const ssize_t n = ::lgetxattr(real(path).c_str(), name, value, size);
    return n < 0 ? -errno : static_cast<int>(n);
}
int doListxattr(const char* path, char* list, size_t size) {
    if (const int failure = failing(path)) return failure;
    const ssize_t n = ::llistxattr(real(path).c_str(), list, size);
    return n < 0 ? -errno : static_cast<int>(n);
}
int doRemovexattr(const char* path, const char* name) {
    if (const int failure = failing(path)) return failure;
    return result(::lremovexattr(real(path).c_str(), name));
}
int doFallocate(const char*, int mode, off_t offset, off_t length, struct fuse_file_info* fi) {
    return result(::fallocate(static_cast<int>(fi->fh), mode, offset, length));
}
off_t doLseek(const char*, off_t offset, int whence, struct fuse_file_info* fi) {
    const off_t at = ::lseek(static_cast<int>(fi->fh), offset, whence);
    return at < 0 ? -errno : at;
}

// Counted so that the mount ends only once the kernel has released every folder handle:
// a release still queued when the loop stops would leave the library's handle behind.
int doOpendir(const char*, struct fuse_file_info*) {
    ++self().openFolders;
    return 0;
}
int doReleasedir(const char*, struct fuse_file_info*) {
    --self().openFolders;
    return 0;
}

int doStatfs(const char* path, struct statvfs* st) { return result(::statvfs(real(path).c_str(), st)); }

int doAccess(const char* path, int mode) { return result(::access(real(path).c_str(), mode)); }

const fuse_operations& operations() {
    static const fuse_operations ops = [] {
        fuse_operations o{};
        o.getattr = doGetattr;
        o.mkdir = doMkdir;
        o.unlink = doUnlink;
        o.rmdir = doRmdir;
        o.rename = doRename;
        o.chmod = doChmod;
        o.truncate = doTruncate;
        o.open = doOpen;
        o.read = doRead;
        o.write = doWrite;
        o.statfs = doStatfs;
        o.release = doRelease;
        o.fsync = doFsync;
        o.opendir = doOpendir;
        o.readdir = doReaddir;
        o.releasedir = doReleasedir;
        o.fsyncdir = doFsyncdir;
        o.access = doAccess;
        o.create = doCreate;
        o.utimens = doUtimens;
        o.init = doInit;
        o.setxattr = doSetxattr;
        o.getxattr = doGetxattr;
        o.listxattr = doListxattr;
        o.removexattr = doRemovexattr;
        o.fallocate = doFallocate;
        o.lseek = doLseek;
        return o;
    }();
    return ops;
}

} // namespace

FaultyFileSystem::FaultyFileSystem(std::filesystem::path backing, std::filesystem::path mountPoint)
    : backing_(std::move(backing)), mountPoint_(std::move(mountPoint)) {
    std::filesystem::create_directories(backing_);
    std::filesystem::create_directories(mountPoint_);
    char name[] = "vornhale-faultyfs";
    char* argv[] = {name, nullptr};
    struct fuse_args args = FUSE_ARGS_INIT(1, argv);
    fuse_ = fuse_new(&args, &operations(), sizeof(fuse_operations), this);
    fuse_opt_free_args(&args);
    if (!fuse_) throw std::runtime_error("fuse_new failed");
    if (fuse_mount(fuse_, mountPoint_.c_str()) != 0) {
        fuse_destroy(fuse_);
        throw std::runtime_error("cannot mount a FUSE file system at " + mountPoint_.string());
    }
    loop_ = std::thread([this] { fuse_loop(fuse_); });
}

FaultyFileSystem::~FaultyFileSystem() {
    // The kernel sends a closed folder's release after the close returns.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (openFolders > 0 && std::chrono::steady_clock::now() < bound)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // A forced unmount ends the connection even while files on it are open, which ends
    // the loop; only then is the connection's descriptor closed, never under the loop's
    // read or reply.
    fuse_exit(fuse_);
    ::umount2(mountPoint_.c_str(), MNT_FORCE);
    if (loop_.joinable()) loop_.join();
    fuse_unmount(fuse_);
    fuse_destroy(fuse_);
}

void FaultyFileSystem::failBelow(const std::string& path, int error) {
    std::lock_guard guard(failingLock_);
    failing_ = "/" + path;
    failingError_ = error;
}

int FaultyFileSystem::failureAt(const char* path) const {
    std::lock_guard guard(failingLock_);
    if (!failingError_) return 0;
    const std::string at = path;
    const bool below = at == failing_ || (at.size() > failing_.size() &&
                                          at.compare(0, failing_.size(), failing_) == 0 && at[failing_.size()] == '/');
    return below ? failingError_ : 0;
}

bool FaultyFileSystem::possible() { return ::geteuid() == 0 && ::access("/dev/fuse", R_OK | W_OK) == 0; }

} // namespace vornhale::testing
