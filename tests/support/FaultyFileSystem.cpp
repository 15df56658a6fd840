// Mounts a FUSE file system that passes calls on to a backing folder and can make them fail, wait,
// damage data or lose what was not synced. The kernel's requests reach the do... callbacks on the
// loop thread, which find the object through FUSE's context, while the test's own thread sets the
// faults. callLock_ is shared by calls and exclusive for a power cut, failingLock_ guards faults
// and holds, and syncedLock_ guards the saved states. A callback that changes a file must call
// noteChange before the change, because that is when the old state is copied. FUSE_USE_VERSION has
// to be defined before fuse.h is included.
#define FUSE_USE_VERSION 31

#include "support/FaultyFileSystem.hpp"

#include <algorithm>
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

#include <shared_mutex>
#include <vector>

namespace vornhale::testing {

namespace {

// Works only inside a callback, where FUSE's context holds the pointer given to fuse_new.
FaultyFileSystem& self() { return *static_cast<FaultyFileSystem*>(fuse_get_context()->private_data); }

// FUSE paths start with a slash, so plain joining is enough: "/a/b" over "/tmp/x" gives
// "/tmp/x/a/b".
std::string real(const char* path) { return self().backing().string() + path; }

// Reads errno, so nothing may come between the system call and this.
int result(int rc) { return rc < 0 ? -errno : rc; }

// The negative errno set for calls on the path; 0 when they pass. Without power every call fails.
int failing(const char* path) { return self().powerCut() ? -EIO : -self().failureAt(path); }

// Held through every call, so that cutting the power waits for the calls under way and no
// call runs while the disk is put back.
struct Call {
    std::shared_lock<std::shared_mutex> held{self().callLock()};
    bool dead() const { return self().powerCut(); }
};

int backingFd(struct fuse_file_info* fi) { return static_cast<int>(fi->fh); }

// What init returns becomes the context's private_data, so returning anything else would break
// self().
void* doInit(struct fuse_conn_info*, struct fuse_config* config) {
    config->use_ino = 1;
    // With no caching, the kernel asks again each time and sees a newly set failure, or files put
    // back by a power cut, at once.
    config->entry_timeout = 0;
    config->attr_timeout = 0;
    config->negative_timeout = 0;
    return fuse_get_context()->private_data;
}

int doGetattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
    Call call;
    if (const int failure = failing(path)) return failure;
    // An open handle is asked directly; otherwise lstat describes a symbolic link itself, not its
    // target.
    return result(fi ? ::fstat(static_cast<int>(fi->fh), st) : ::lstat(real(path).c_str(), st));
}

int doReaddir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
              enum fuse_readdir_flags) {
    Call call;
    if (const int failure = failing(path)) return failure;
    // Waits before the folder is opened, so changes made to the backing folder during the hold
    // show up in the listing.
    self().waitIfListingHeld(path);
    DIR* dir = ::opendir(real(path).c_str());
    if (!dir) return -errno;
    while (struct dirent* entry = ::readdir(dir)) fill(buffer, entry->d_name, nullptr, 0, fuse_fill_dir_flags{});
    ::closedir(dir);
    return 0;
}

int doMkdir(const char* path, mode_t mode) {
    Call call;
    if (call.dead()) return -EIO;
    // Taken before the disk is touched, so the injected failure leaves no folder behind.
    if (const int failure = self().takeMkdirFailure(path)) return -failure;
    const int rc = result(::mkdir(real(path).c_str(), mode));
    if (rc == 0) self().noteFolderMade(path);
    return rc;
}
// Sockets and pipes, as a program that listens on a socket in a folder of the disk makes them.
int doMknod(const char* path, mode_t mode, dev_t device) {
    Call call;
    if (call.dead()) return -EIO;
    return result(::mknod(real(path).c_str(), mode, device));
}
int doRmdir(const char* path) {
    Call call;
    if (call.dead()) return -EIO;
    // The wait happens with the shared call lock held, so a power cut asked for meanwhile blocks
    // until the removal is released.
    self().waitIfHeld(path);
    return result(::rmdir(real(path).c_str()));
}
int doUnlink(const char* path) {
    Call call;
    if (call.dead()) return -EIO;
    return result(::unlink(real(path).c_str()));
}
int doRename(const char* from, const char* to, unsigned int flags) {
    Call call;
    if (call.dead()) return -EIO;
    // A plain rename cannot honour flags such as RENAME_NOREPLACE or RENAME_EXCHANGE, so they are
    // refused rather than ignored.
    if (flags != 0) return -EINVAL;
    return result(::rename(real(from).c_str(), real(to).c_str()));
}
int doChmod(const char* path, mode_t mode, struct fuse_file_info*) {
    Call call;
    if (call.dead()) return -EIO;
    return result(::chmod(real(path).c_str(), mode));
}
int doTruncate(const char* path, off_t size, struct fuse_file_info* fi) {
    Call call;
    if (call.dead()) return -EIO;
    if (fi)
        self().noteChange(backingFd(fi));
    else
        self().noteChange(real(path));
    return result(fi ? ::ftruncate(backingFd(fi), size) : ::truncate(real(path).c_str(), size));
}
int doUtimens(const char* path, const struct timespec times[2], struct fuse_file_info*) {
    Call call;
    if (call.dead()) return -EIO;
    self().noteChange(real(path));
    return result(::utimensat(AT_FDCWD, real(path).c_str(), times, AT_SYMLINK_NOFOLLOW));
}

int doOpen(const char* path, struct fuse_file_info* fi) {
    Call call;
    if (const int failure = failing(path)) return failure;
    // The open itself would empty the file, so its contents are saved first. Other opens change
    // nothing yet.
    if (fi->flags & O_TRUNC) self().noteChange(real(path));
    const int fd = ::open(real(path).c_str(), fi->flags);
    if (fd < 0) return -errno;
    // The backing descriptor travels in fh for the later calls on this handle, until doRelease
    // closes it.
    fi->fh = static_cast<std::uint64_t>(fd);
    return 0;
}

int doCreate(const char* path, mode_t mode, struct fuse_file_info* fi) {
    Call call;
    if (call.dead()) return -EIO;
    // Has to be asked before the open, after which the file exists either way.
    const bool existed = ::access(real(path).c_str(), F_OK) == 0;
    if (existed && (fi->flags & O_TRUNC)) self().noteChange(real(path));
    const int fd = ::open(real(path).c_str(), fi->flags | O_CREAT, mode);
    if (fd < 0) return -errno;
    fi->fh = static_cast<std::uint64_t>(fd);
    if (!existed) self().noteCreated(path, fd);
    return 0;
}

int doRead(const char*, char* buffer, size_t size, off_t offset, struct fuse_file_info* fi) {
    Call call;
    if (call.dead()) return -EIO;
    const ssize_t n = ::pread(backingFd(fi), buffer, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
}

int doWrite(const char* path, const char* buffer, size_t size, off_t offset, struct fuse_file_info* fi) {
    Call call;
    if (call.dead()) return -EIO;
    self().noteChange(backingFd(fi));
    // The write reports success but stores a changed first byte. XOR with a non-zero value always
    // alters it: 'A' (0x41) becomes 0x1b. A copy is changed because the caller's buffer is const.
    if (size > 0 && path && self().altersWritesAt(path)) {
        std::vector<char> damaged(buffer, buffer + size);
        damaged[0] = static_cast<char>(damaged[0] ^ 0x5a);
        const ssize_t n = ::pwrite(backingFd(fi), damaged.data(), size, offset);
        return n < 0 ? -errno : static_cast<int>(n);
    }
    const ssize_t n = ::pwrite(backingFd(fi), buffer, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
}

// A file handle goes whether the disk has power or not.
int doRelease(const char*, struct fuse_file_info* fi) { return result(::close(backingFd(fi))); }

int doFsync(const char*, int, struct fuse_file_info* fi) {
    Call call;
    if (call.dead()) return -EIO;
    // An injected error returns before noteSynced, so the file still counts as unsynced and a
    // power cut reverts it.
    if (const int error = self().fileSyncError()) return -error;
    const int rc = result(::fsync(backingFd(fi)));
    if (rc == 0) self().noteSynced(backingFd(fi));
    return rc;
}

// Nothing is synced in the backing folder; the call only settles which new names outlive a power
// cut.
int doFsyncdir(const char* path, int, struct fuse_file_info*) {
    Call call;
    if (call.dead()) return -EIO;
    if (const int error = self().folderSyncError()) return -error;
    self().noteFolderSynced(path);
    return 0;
}

int doSetxattr(const char* path, const char* name, const char* value, size_t size, int flags) {
    Call call;
    if (const int failure = failing(path)) return failure;
    self().noteChange(real(path));
    return result(::lsetxattr(real(path).c_str(), name, value, size, flags));
}
int doGetxattr(const char* path, const char* name, char* value, size_t size) {
    Call call;
    if (const int failure = failing(path)) return failure;
    const ssize_t n = ::lgetxattr(real(path).c_str(), name, value, size);
    return n < 0 ? -errno : static_cast<int>(n);
}
int doListxattr(const char* path, char* list, size_t size) {
    Call call;
    if (const int failure = failing(path)) return failure;
    const ssize_t n = ::llistxattr(real(path).c_str(), list, size);
    return n < 0 ? -errno : static_cast<int>(n);
}
int doRemovexattr(const char* path, const char* name) {
    int outcome;
    {
        Call call;
        if (const int failure = failing(path)) return failure;
        self().noteChange(real(path));
        outcome = result(::lremovexattr(real(path).c_str(), name));
    }
    // Once the call is over: the cut waits for every call under way.
    if (outcome == 0 && self().countRemovedAttribute()) self().cutPower();
    // The caller is told of success even when this removal set off the power cut.
    return outcome;
}
int doFallocate(const char*, int mode, off_t offset, off_t length, struct fuse_file_info* fi) {
    Call call;
    if (call.dead()) return -EIO;
    self().noteChange(backingFd(fi));
    return result(::fallocate(backingFd(fi), mode, offset, length));
}
off_t doLseek(const char*, off_t offset, int whence, struct fuse_file_info* fi) {
    Call call;
    if (call.dead()) return -EIO;
    const off_t at = ::lseek(backingFd(fi), offset, whence);
    return at < 0 ? -errno : at;
}

// Counted so that the mount ends only once the kernel has released every folder handle:
// a release still queued when the loop stops would leave the library's handle behind.
int doOpendir(const char*, struct fuse_file_info*) {
    // Takes no call lock and does not look at the power, so that opens and releases stay balanced.
    ++self().openFolders;
    return 0;
}
int doReleasedir(const char*, struct fuse_file_info*) {
    --self().openFolders;
    return 0;
}

int doStatfs(const char* path, struct statvfs* st) {
    Call call;
    if (call.dead()) return -EIO;
    return result(::statvfs(real(path).c_str(), st));
}

int doAccess(const char* path, int mode) {
    Call call;
    if (const int failure = failing(path)) return failure;
    return result(::access(real(path).c_str(), mode));
}


// Copies `size` bytes of one file to another, keeping holes as holes: a freed file is its
// holes, so a copy that filled them would be another file.
bool copySparse(int from, int to, off_t size) {
    // Shrinking to nothing first drops the old data; growing again makes the whole target one
    // hole, into which only data is written.
    if (::ftruncate(to, 0) != 0 || ::ftruncate(to, size) != 0) return false;
    std::vector<char> buffer(1 << 20);
    // Jumps from one stretch of data to the next. In a 12288-byte file with data only in bytes
    // 4096 to 8191, the first round copies those 4096 bytes and moves to 8192, where the search
    // for data gives ENXIO and the copy is complete.
    for (off_t at = 0; at < size;) {
        const off_t data = ::lseek(from, at, SEEK_DATA);
        if (data < 0) return errno == ENXIO; // nothing but a hole to the end
        off_t hole = ::lseek(from, data, SEEK_HOLE);
        if (hole < 0) hole = size;
        for (off_t offset = data; offset < hole;) {
            const auto want = static_cast<size_t>(std::min<off_t>(hole - offset, static_cast<off_t>(buffer.size())));
            const ssize_t n = ::pread(from, buffer.data(), want, offset);
            if (n <= 0) return n == 0;
            if (::pwrite(to, buffer.data(), static_cast<size_t>(n), offset) != n) return false;
            offset += n;
        }
        at = hole;
    }
    return true;
}

// The list is names each ended by a zero byte, so "user.a" moves the position on by 7. A failed
// call gives no names.
std::vector<std::string> attributeNames(int fd) {
    std::vector<char> list(65536);
    const ssize_t n = ::flistxattr(fd, list.data(), list.size());
    std::vector<std::string> names;
    for (ssize_t at = 0; n > 0 && at < n;) {
        names.emplace_back(list.data() + at);
        at += static_cast<ssize_t>(names.back().size()) + 1;
    }
    return names;
}

// Data, holes, length, extended attributes and times of one open file onto another.
bool copyFile(int from, int to) {
    struct stat st {};
    if (::fstat(from, &st) != 0 || !copySparse(from, to, st.st_size)) return false;
    // Attributes the target gained since the state was saved must go too, not just be overwritten
    // where names match.
    for (const auto& name : attributeNames(to)) ::fremovexattr(to, name.c_str());
    std::vector<char> value(65536);
    for (const auto& name : attributeNames(from)) {
        const ssize_t n = ::fgetxattr(from, name.c_str(), value.data(), value.size());
        if (n >= 0) ::fsetxattr(to, name.c_str(), value.data(), static_cast<size_t>(n), 0);
    }
    // Set last, because writing the data moves the modification time.
    const timespec times[2] = {st.st_atim, st.st_mtim};
    return ::futimens(to, times) == 0;
}

// "/a/b" gives "/a"; "/a" and "/" both give "/".
std::string parentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// Operations left unset here, such as symlink and link, are answered by libfuse with ENOSYS.
const fuse_operations& operations() {
    static const fuse_operations ops = [] {
        fuse_operations o{};
        o.getattr = doGetattr;
        o.mkdir = doMkdir;
        o.mknod = doMknod;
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
    // Passing this as private data is what lets self() find the object.
    fuse_ = fuse_new(&args, &operations(), sizeof(fuse_operations), this);
    fuse_opt_free_args(&args);
    if (!fuse_) throw std::runtime_error("fuse_new failed");
    if (fuse_mount(fuse_, mountPoint_.c_str()) != 0) {
        fuse_destroy(fuse_);
        throw std::runtime_error("cannot mount a FUSE file system at " + mountPoint_.string());
    }
    // fuse_loop serves one request at a time, so a held removal or listing also stalls every other
    // call on the mount until it is released.
    loop_ = std::thread([this] { fuse_loop(fuse_); });
}

FaultyFileSystem::~FaultyFileSystem() {
    // Closes the descriptors kept on backing files and deletes the saved copies; the files keep
    // their current contents.
    forgetUnsyncedWrites(false);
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

// The path is relative to the mount, without a leading slash, and an error of 0 switches the
// failure off. It affects lookups, listings, opens, access checks and extended attributes, but not
// reads or writes through a handle already open.
void FaultyFileSystem::failBelow(const std::string& path, int error) {
    std::lock_guard guard(failingLock_);
    failing_ = "/" + path;
    failingError_ = error;
}

int FaultyFileSystem::failureAt(const char* path) const {
    std::lock_guard guard(failingLock_);
    if (!failingError_) return 0;
    const std::string at = path;
    // The slash check keeps siblings out: with "/a/b" set, "/a/b/c" fails but "/a/bc" does not.
    const bool below = at == failing_ || (at.size() > failing_.size() &&
                                          at.compare(0, failing_.size(), failing_) == 0 && at[failing_.size()] == '/');
    return below ? failingError_ : 0;
}

void FaultyFileSystem::failNextMkdir(const std::string& path, int error) {
    std::lock_guard guard(failingLock_);
    failingMkdir_ = "/" + path;
    failingMkdirError_ = error;
}

bool FaultyFileSystem::mkdirFailurePending() const {
    std::lock_guard guard(failingLock_);
    return !failingMkdir_.empty();
}

// Works once: a match disarms the failure, so a second mkdir of the same path goes through, while
// other paths leave it armed.
int FaultyFileSystem::takeMkdirFailure(const char* path) {
    std::lock_guard guard(failingLock_);
    if (failingMkdir_.empty() || failingMkdir_ != path) return 0;
    failingMkdir_.clear();
    return failingMkdirError_;
}

// An empty path releases the hold. Setting a different path also frees a call waiting on the old
// one, since the wait ends once the path no longer matches.
void FaultyFileSystem::hold(Hold& held, const std::string& path) {
    std::lock_guard guard(failingLock_);
    held.path = path.empty() ? std::string() : "/" + path;
    // Both holds share one condition variable, and the test may be waiting on it as well as a
    // callback, so all are woken.
    holdChanged_.notify_all();
}

bool FaultyFileSystem::awaitHeld(Hold& held, std::chrono::milliseconds bound) {
    std::unique_lock guard(failingLock_);
    // False means no call arrived at the held path within the bound.
    return holdChanged_.wait_for(guard, bound, [&] { return held.waiting; });
}

void FaultyFileSystem::waitIfHeld(Hold& held, const char* path) {
    std::unique_lock guard(failingLock_);
    if (held.path.empty() || held.path != path) return;
    held.waiting = true;
    holdChanged_.notify_all();
    // Waiting gives up failingLock_, without which hold could never change the path.
    holdChanged_.wait(guard, [&] { return held.path != path; });
    held.waiting = false;
}

void FaultyFileSystem::holdRemovalOf(const std::string& path) { hold(removalHold_, path); }
void FaultyFileSystem::releaseRemoval() { hold(removalHold_, ""); }
bool FaultyFileSystem::awaitHeldRemoval(std::chrono::milliseconds bound) { return awaitHeld(removalHold_, bound); }
void FaultyFileSystem::waitIfHeld(const char* path) { waitIfHeld(removalHold_, path); }

void FaultyFileSystem::holdListingOf(const std::string& path) { hold(listingHold_, path); }
void FaultyFileSystem::releaseListing() { hold(listingHold_, ""); }
bool FaultyFileSystem::awaitHeldListing(std::chrono::milliseconds bound) { return awaitHeld(listingHold_, bound); }
void FaultyFileSystem::waitIfListingHeld(const char* path) { waitIfHeld(listingHold_, path); }

void FaultyFileSystem::alterWritesBelow(const std::string& path) {
    std::lock_guard guard(failingLock_);
    altering_ = path.empty() ? std::string() : "/" + path;
}

bool FaultyFileSystem::altersWritesAt(const char* path) const {
    std::lock_guard guard(failingLock_);
    if (altering_.empty()) return false;
    const std::string at = path;
    return at == altering_ ||
           (at.size() > altering_.size() && at.compare(0, altering_.size(), altering_) == 0 && at[altering_.size()] == '/');
}

// Changes made before this is switched on are not recorded, so they count as synced. Switching it
// off accepts the present contents and drops every saved state.
void FaultyFileSystem::forgetUnsyncedWrites(bool on) {
    std::lock_guard guard(syncedLock_);
    forgetting_ = on;
    if (on) {
        copies_ = backing_.string() + ".synced";
        std::filesystem::create_directories(copies_);
        return;
    }
    for (auto& [ino, kept] : synced_) {
        ::close(kept.fd);
        std::error_code ignored;
        std::filesystem::remove(kept.copy, ignored);
    }
    synced_.clear();
    newNames_.clear();
    // The folder name is empty if keeping was never on, as when the destructor calls this for a
    // plain mount.
    if (!copies_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(copies_, ignored);
    }
}

void FaultyFileSystem::noteChange(int fd) {
    if (!forgetting_) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    std::lock_guard guard(syncedLock_);
    // Only the first change since the last sync saves a copy. If "v1" is synced and then "v2" and
    // "v3" are written, the copy must stay "v1", because that is what a power cut brings back.
    if (!forgetting_ || synced_.contains(st.st_ino)) return;
    // Its own descriptor, so that the file is found again after renames, written to whatever
    // the one it was changed through allowed.
    const int own = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDWR | O_CLOEXEC);
    if (own < 0) return;
    // The inode number is a usable name because the kept descriptor holds the inode: even if the
    // file is deleted, no new file can get its number meanwhile.
    const std::filesystem::path copy = copies_ / std::to_string(st.st_ino);
    const int to = ::open(copy.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (to < 0 || !copyFile(own, to)) {
        if (to >= 0) ::close(to);
        ::close(own);
        keepFailed_ = true; // told at the power cut: a callback must not throw
        return;
    }
    ::close(to);
    synced_[st.st_ino] = Synced{own, copy};
}

void FaultyFileSystem::noteChange(const std::filesystem::path& path) {
    if (!forgetting_) return;
    // O_NONBLOCK keeps a named pipe without a writer from blocking the open, and O_NOFOLLOW leaves
    // symbolic links out.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    noteChange(fd);
    ::close(fd);
}

void FaultyFileSystem::noteCreated(const char* path, int fd) {
    if (!forgetting_) return;
    {
        // Released before noteChange, which takes the same lock itself.
        std::lock_guard guard(syncedLock_);
        newNames_.insert(path);
    }
    noteChange(fd); // empty as it was made
}

void FaultyFileSystem::noteFolderMade(const char* path) {
    if (!forgetting_) return;
    std::lock_guard guard(syncedLock_);
    newNames_.insert(path);
}

// Drops the saved copy, which makes the present contents the ones to fall back to; the next change
// saves them anew.
void FaultyFileSystem::noteSynced(int fd) {
    if (!forgetting_) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    std::lock_guard guard(syncedLock_);
    auto found = synced_.find(st.st_ino);
    if (found == synced_.end()) return;
    ::close(found->second.fd);
    std::error_code ignored;
    std::filesystem::remove(found->second.copy, ignored);
    synced_.erase(found);
}

// Only names directly in the folder become lasting: syncing "/" settles "/a" but not "/a/b". A new
// file that was synced itself still disappears in a power cut if its folder was not.
void FaultyFileSystem::noteFolderSynced(const char* path) {
    if (!forgetting_) return;
    std::lock_guard guard(syncedLock_);
    const std::string folder = path;
    std::erase_if(newNames_, [&](const std::string& name) { return parentOf(name) == folder; });
}

int FaultyFileSystem::cutPower() {
    // Waits for every call under way, and powerCut_ is set before the lock goes, so later calls
    // fail instead of working on half-restored files.
    std::unique_lock calls(callLock_);
    powerCut_ = true;
    if (keepFailed_) throw std::runtime_error("the synced state of a file could not be kept");
    std::lock_guard guard(syncedLock_);
    int reverted = 0;
    // Contents go back through the kept descriptor, wherever the file is now. Say "/a.tmp" is
    // created, written and renamed to "/a" without a sync: after the cut "/a" is there but empty,
    // as the saved state was taken at creation.
    for (auto& [ino, kept] : synced_) {
        const int from = ::open(kept.copy.c_str(), O_RDONLY | O_CLOEXEC);
        if (from < 0 || !copyFile(from, kept.fd)) throw std::runtime_error("cannot put back file " + std::to_string(ino));
        ::close(from);
        ::close(kept.fd);
        std::error_code ignored;
        std::filesystem::remove(kept.copy, ignored);
        ++reverted;
    }
    synced_.clear();
    // Deepest first, so that a new folder goes after what was made in it.
    for (auto name = newNames_.rbegin(); name != newNames_.rend(); ++name) {
        std::error_code ignored;
        // Names already renamed away or deleted remove nothing and are not counted. A new,
        // unsynced file still at its name adds one for its contents and one for its name.
        if (std::filesystem::remove_all(backing_.string() + *name, ignored) > 0) ++reverted;
    }
    newNames_.clear();
    return reverted;
}

// Keeping stays switched on, so changes after this are recorded for the next cut.
void FaultyFileSystem::restorePower() { powerCut_ = false; }

// Mounting here needs root, and the FUSE device must be open to reading and writing.
bool FaultyFileSystem::possible() { return ::geteuid() == 0 && ::access("/dev/fuse", R_OK | W_OK) == 0; }

} // namespace vornhale::testing
