#include "platform/fuse/FuseSession.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <exception>
#include <fuse3/fuse_lowlevel.h>
#include <pthread.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/Error.hpp"
#include "platform/Log.hpp"

namespace vornhale {

namespace {

VolumeOperations& volumeOf(fuse_req_t req) { return static_cast<FuseSession*>(fuse_req_userdata(req))->volume(); }

// Set while a thread serves a request the kernel waits for: such a thread must never wait for
// the kernel to drop an entry, which may need that very request answered first.
thread_local int servingRequests = 0;

// The volume answers its own failures; anything that still escapes must not reach C code.
template <typename Body> void dispatch(Body&& body) noexcept {
    ++servingRequests;
    try {
        body();
    } catch (const std::exception& e) {
        Logger("app.kelvo.vornhale.fs", "fs").error("request failed: {}", e.what());
    }
    --servingRequests;
}

bool ignorableNotifyError(int rc) {
    // An item the kernel no longer holds has nothing cached (ENOENT); a connection already
    // ended has no cache left at all.
    return rc == 0 || rc == -ENOENT || rc == -ENOTCONN || rc == -ENODEV || rc == -EBADF;
}

void opInit(void* userdata, fuse_conn_info* conn) {
    const unsigned maxTransfer = static_cast<FuseSession*>(userdata)->options().maxTransfer;
    conn->max_write = maxTransfer;
    conn->max_read = maxTransfer;
    if (conn->max_readahead > maxTransfer) conn->max_readahead = maxTransfer;
    // Reads are answered by splicing from the tree's file into the kernel's buffer.
    if (conn->capable & FUSE_CAP_SPLICE_WRITE) conn->want |= FUSE_CAP_SPLICE_WRITE;
    if (conn->capable & FUSE_CAP_SPLICE_MOVE) conn->want |= FUSE_CAP_SPLICE_MOVE;
    // Splicing requests in gains writes nothing measurable and costs every other request a copy.
    conn->want &= ~FUSE_CAP_SPLICE_READ;
    if (conn->capable & FUSE_CAP_CACHE_SYMLINKS) conn->want |= FUSE_CAP_CACHE_SYMLINKS;
    // The kernel clears set-id bits after writes itself, by changing the mode through us.
    conn->want &= ~FUSE_CAP_HANDLE_KILLPRIV;
    // Truncation on open arrives as a size change, which goes through the engine, unless the
    // volume asked to see it in the open.
    if (static_cast<FuseSession*>(userdata)->options().truncateInOpen && (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC))
        conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
    else
        conn->want &= ~FUSE_CAP_ATOMIC_O_TRUNC;
    conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
    conn->time_gran = 1;
    conn->max_background = 64;
    conn->congestion_threshold = 48;
}

void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    dispatch([&] { volumeOf(req).lookup(FuseRequest(req), parent, name); });
}

void opForget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
    dispatch([&] { volumeOf(req).forget(ino, nlookup); });
    fuse_reply_none(req);
}

void opForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
    dispatch([&] {
        for (size_t i = 0; i < count; ++i) volumeOf(req).forget(forgets[i].ino, forgets[i].nlookup);
    });
    fuse_reply_none(req);
}

void opGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    dispatch([&] { volumeOf(req).getAttributes(FuseRequest(req), ino); });
}

void opSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info*) {
    dispatch([&] {
        AttributeChange change;
        if (toSet & FUSE_SET_ATTR_MODE) change.mode = attr->st_mode;
        if (toSet & FUSE_SET_ATTR_UID) change.uid = attr->st_uid;
        if (toSet & FUSE_SET_ATTR_GID) change.gid = attr->st_gid;
        if (toSet & FUSE_SET_ATTR_SIZE) change.size = attr->st_size;
        if (toSet & FUSE_SET_ATTR_ATIME_NOW)
            change.atime = timespec{0, UTIME_NOW};
        else if (toSet & FUSE_SET_ATTR_ATIME)
            change.atime = attr->st_atim;
        if (toSet & FUSE_SET_ATTR_MTIME_NOW)
            change.mtime = timespec{0, UTIME_NOW};
        else if (toSet & FUSE_SET_ATTR_MTIME)
            change.mtime = attr->st_mtim;
        volumeOf(req).setAttributes(FuseRequest(req), ino, change);
    });
}

void opReadlink(fuse_req_t req, fuse_ino_t ino) {
    dispatch([&] { volumeOf(req).readSymbolicLink(FuseRequest(req), ino); });
}

void opMknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
    dispatch([&] { volumeOf(req).makeNode(FuseRequest(req), parent, name, mode); });
}

void opMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
    dispatch([&] { volumeOf(req).makeDirectory(FuseRequest(req), parent, name, mode); });
}

void opUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
    dispatch([&] { volumeOf(req).remove(FuseRequest(req), parent, name, false); });
}

void opRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
    dispatch([&] { volumeOf(req).remove(FuseRequest(req), parent, name, true); });
}

void opSymlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name) {
    dispatch([&] { volumeOf(req).makeSymbolicLink(FuseRequest(req), link, parent, name); });
}

void opRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char* newName,
              unsigned int flags) {
    dispatch([&] { volumeOf(req).rename(FuseRequest(req), parent, name, newParent, newName, flags); });
}

void opLink(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newParent, const char* newName) {
    dispatch([&] { volumeOf(req).makeLink(FuseRequest(req), ino, newParent, newName); });
}

void opOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    dispatch([&] { volumeOf(req).open(FuseRequest(req), ino, fi); });
}

void opRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
    dispatch([&] { volumeOf(req).read(FuseRequest(req), ino, size, off); });
}

void opWriteBuf(fuse_req_t req, fuse_ino_t ino, fuse_bufvec* bufv, off_t off, fuse_file_info*) {
    dispatch([&] { volumeOf(req).write(FuseRequest(req), ino, bufv, off); });
}

void opFlush(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    dispatch([&] { volumeOf(req).flush(FuseRequest(req), ino); });
}

void opRelease(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    dispatch([&] { volumeOf(req).release(FuseRequest(req), ino, fi); });
}

void opFsync(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info*) {
    dispatch([&] { volumeOf(req).fsync(FuseRequest(req), ino, datasync != 0); });
}

void opOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    dispatch([&] { volumeOf(req).openDirectory(FuseRequest(req), ino, fi); });
}

void opReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    dispatch([&] { volumeOf(req).readDirectory(FuseRequest(req), ino, size, off, fi, false); });
}

void opReaddirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    dispatch([&] { volumeOf(req).readDirectory(FuseRequest(req), ino, size, off, fi, true); });
}

void opReleasedir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    dispatch([&] { volumeOf(req).releaseDirectory(FuseRequest(req), ino, fi); });
}

void opFsyncdir(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info*) {
    dispatch([&] { volumeOf(req).fsyncDirectory(FuseRequest(req), ino, datasync != 0); });
}

void opStatfs(fuse_req_t req, fuse_ino_t ino) {
    dispatch([&] { volumeOf(req).statistics(FuseRequest(req), ino); });
}

void opSetxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size, int flags) {
    dispatch([&] { volumeOf(req).setXattr(FuseRequest(req), ino, name, value, size, flags); });
}

void opGetxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
    dispatch([&] { volumeOf(req).getXattr(FuseRequest(req), ino, name, size); });
}

void opListxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
    dispatch([&] { volumeOf(req).listXattrs(FuseRequest(req), ino, size); });
}

void opRemovexattr(fuse_req_t req, fuse_ino_t ino, const char* name) {
    dispatch([&] { volumeOf(req).removeXattr(FuseRequest(req), ino, name); });
}

void opCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
    dispatch([&] { volumeOf(req).createFile(FuseRequest(req), parent, name, mode, fi); });
}

const fuse_lowlevel_ops& operations() {
    static const fuse_lowlevel_ops ops = [] {
        fuse_lowlevel_ops o{};
        o.init = opInit;
        o.lookup = opLookup;
        o.forget = opForget;
        o.forget_multi = opForgetMulti;
        o.getattr = opGetattr;
        o.setattr = opSetattr;
        o.readlink = opReadlink;
        o.mknod = opMknod;
        o.mkdir = opMkdir;
        o.unlink = opUnlink;
        o.rmdir = opRmdir;
        o.symlink = opSymlink;
        o.rename = opRename;
        o.link = opLink;
        o.open = opOpen;
        o.read = opRead;
        o.write_buf = opWriteBuf;
        o.flush = opFlush;
        o.release = opRelease;
        o.fsync = opFsync;
        o.opendir = opOpendir;
        o.readdir = opReaddir;
        o.readdirplus = opReaddirplus;
        o.releasedir = opReleasedir;
        o.fsyncdir = opFsyncdir;
        o.statfs = opStatfs;
        o.setxattr = opSetxattr;
        o.getxattr = opGetxattr;
        o.listxattr = opListxattr;
        o.removexattr = opRemovexattr;
        o.create = opCreate;
        return o;
    }();
    return ops;
}

// Detaches a mount: directly as root, through fusermount3 otherwise.
void detach(const std::filesystem::path& mountPoint) {
    if (::geteuid() == 0) {
        ::umount2(mountPoint.c_str(), MNT_DETACH);
        return;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::execlp("fusermount3", "fusermount3", "-u", "-z", "-q", mountPoint.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (child > 0) {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

// The read-ahead, in KiB, of the block device holding `path`, when it lies on one.
std::optional<long> diskReadAhead(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    std::error_code error;
    const auto device = std::filesystem::canonical(
        "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)), error);
    if (error) return std::nullopt;
    // A partition's queue is its disk's.
    for (const auto& queue : {device / "queue", device.parent_path() / "queue"}) {
        std::ifstream file(queue / "read_ahead_kb");
        long kib = 0;
        if (file >> kib && kib > 0) return kib;
    }
    return std::nullopt;
}

// The device number the kernel gave the FUSE mount at `mountPoint`, read from the mount table
// (a stat of the mount point would be a request to the volume itself).
std::optional<std::string> mountDevice(const std::filesystem::path& mountPoint) {
    std::ifstream table("/proc/self/mountinfo");
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, place;
        if (!(fields >> id >> parent >> device >> root >> place)) continue;
        if (place == mountPoint.string()) return device; // mount points with spaces are escaped: not ours
    }
    return std::nullopt;
}

} // namespace

VolumeOperations::~VolumeOperations() = default;

KernelCache::~KernelCache() = default;

std::string escapeMountOption(const std::string& value) {
    std::string escaped;
    for (char c : value) {
        if (c == ',' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

FuseSession::FuseSession(VolumeOperations& volume, MountOptions options)
    : volume_(volume), options_(std::move(options)) {}

FuseSession::~FuseSession() {
    if (loop_.joinable()) stop();
    if (abandoned_) {
        std::lock_guard lock(noticesMutex_);
        noticesStopping_ = true;
        noticesReady_.notify_all();
        if (notifier_.joinable()) notifier_.detach();
        return;
    }
    volume_.attach(nullptr);
    stopNotices();
    if (session_) {
        if (signals_) fuse_remove_signal_handlers(session_);
        unmount();
        fuse_session_destroy(session_);
    }
}

void FuseSession::mount(const std::filesystem::path& mountPoint) {
    if (session_) throw Error("the volume is mounted already");
    const std::string mountOptions = "fsname=" + escapeMountOption(options_.fsname) +
                                     ",subtype=" + escapeMountOption(options_.subtype) +
                                     ",default_permissions,max_read=" + std::to_string(options_.maxTransfer);
    std::vector<std::string> words = {"vornhale-fs", "-o", mountOptions};
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    session_ = fuse_session_new(&args, &operations(), sizeof(fuse_lowlevel_ops), this);
    fuse_opt_free_args(&args);
    if (!session_) throw Error("The FUSE session could not be set up.");
    if (fuse_session_mount(session_, mountPoint.c_str()) != 0) {
        fuse_session_destroy(session_);
        session_ = nullptr;
        throw Error("The volume could not be mounted at " + mountPoint.string() + ".");
    }
    mountPoint_ = mountPoint;
    if (!options_.readAheadOf.empty()) takeDiskReadAhead();
    startNotices();
    volume_.attach(this);
}

void FuseSession::takeDiskReadAhead() {
    // The kernel lowers the volume's read-ahead to what the INIT answer asks, so it is raised
    // after that answer: the first request of a new mount is always INIT, served here.
    fuse_buf request{};
    if (fuse_session_receive_buf(session_, &request) <= 0) return; // the loop serves it instead
    fuse_session_process_buf(session_, &request);
    std::free(request.mem);
    const auto disk = diskReadAhead(options_.readAheadOf);
    const auto device = mountDevice(mountPoint_);
    if (!disk || !device) return;
    const std::string setting = "/sys/class/bdi/" + *device + "/read_ahead_kb";
    long current = 0;
    std::ifstream(setting) >> current;
    if (current >= *disk) return;
    // Only a process allowed to change it does; the volume works either way.
    std::ofstream(setting) << *disk << '\n';
}

void FuseSession::invalidateItem(std::uint64_t item, bool content) {
    if (!session_) return;
    const int rc = fuse_lowlevel_notify_inval_inode(session_, item, content ? 0 : -1, 0);
    if (!ignorableNotifyError(rc))
        Logger("app.kelvo.vornhale.fs", "fs").error("the kernel's cache of an item could not be dropped: {}", rc);
}

std::shared_future<void> FuseSession::invalidateEntry(std::uint64_t folder, const std::string& name) {
    EntryNotice notice;
    notice.folder = folder;
    notice.name = name;
    std::shared_future<void> done = notice.done.get_future().share();
    {
        std::lock_guard lock(noticesMutex_);
        if (noticesStopping_ || !notifier_.joinable()) {
            notice.done.set_value();
            return done;
        }
        notices_.push_back(std::move(notice));
    }
    noticesReady_.notify_one();
    if (servingRequests == 0) return done;
    std::promise<void> now;
    now.set_value();
    return now.get_future().share();
}

void FuseSession::startNotices() {
    std::lock_guard lock(noticesMutex_);
    noticesStopping_ = false;
    notifier_ = std::thread([this] { sendNotices(); });
}

void FuseSession::sendNotices() {
    std::unique_lock lock(noticesMutex_);
    for (;;) {
        noticesReady_.wait(lock, [this] { return noticesStopping_ || !notices_.empty(); });
        if (noticesStopping_) return;
        auto notice = std::move(notices_.front());
        notices_.pop_front();
        lock.unlock();
        // The kernel takes the folder's lock for this, so it waits for the folder's requests
        // under way: never on a thread that serves them.
        const int rc = fuse_lowlevel_notify_inval_entry(session_, notice.folder, notice.name.c_str(), notice.name.size());
        if (!ignorableNotifyError(rc))
            Logger("app.kelvo.vornhale.fs", "fs").error("the kernel's entry of a name could not be dropped: {}", rc);
        notice.done.set_value();
        lock.lock();
    }
}

void FuseSession::stopNotices() {
    std::thread notifier;
    std::deque<EntryNotice> dropped;
    {
        std::lock_guard lock(noticesMutex_);
        noticesStopping_ = true;
        notifier.swap(notifier_);
        dropped.swap(notices_);
    }
    noticesReady_.notify_all();
    if (notifier.joinable()) notifier.join();
    for (auto& notice : dropped) notice.done.set_value();
}

FuseSession& FuseSession::of(fuse_req* request) { return *static_cast<FuseSession*>(fuse_req_userdata(request)); }

void FuseSession::hookInterrupt(fuse_req* request, std::function<void()> handler) {
    {
        std::lock_guard lock(interruptsMutex_);
        interrupts_[request] = std::move(handler);
    }
    // Calls back at once when the interrupt came before the hook.
    fuse_req_interrupt_func(request, &FuseSession::interrupted, this);
}

void FuseSession::unhookInterrupt(fuse_req* request) {
    std::lock_guard lock(interruptsMutex_);
    interrupts_.erase(request);
}

void FuseSession::interrupted(fuse_req* request, void* session) {
    // libfuse may call this while the request's answer is on its way: the handler is found by
    // the request only while it is unanswered, and the session outlives its requests.
    auto& self = *static_cast<FuseSession*>(session);
    std::function<void()> handler;
    {
        std::lock_guard lock(self.interruptsMutex_);
        const auto found = self.interrupts_.find(request);
        if (found == self.interrupts_.end()) return;
        handler = std::move(found->second);
        self.interrupts_.erase(found);
    }
    try {
        handler();
    } catch (const std::exception& e) {
        Logger("app.kelvo.vornhale.fs", "fs").error("an interrupt's handler failed: {}", e.what());
    }
}

void FuseSession::handleSignals() {
    if (session_ && !signals_ && fuse_set_signal_handlers(session_) == 0) signals_ = true;
}

int FuseSession::loop() {
    if (!session_) throw Error("the volume is not mounted");
    fuse_loop_config* config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_clone_fd(config, 1);
    fuse_loop_cfg_set_max_threads(config, options_.threads);
    const int rc = fuse_session_loop_mt(session_, config);
    fuse_loop_cfg_destroy(config);
    return rc;
}

void FuseSession::unmount() {
    // The engine's threads tell the kernel what changed through the connection: they are cut
    // off first (waiting for one under way), so none writes to it as it closes.
    volume_.attach(nullptr);
    stopNotices();
    // libfuse leaves a mount alone once the kernel has let go of the connection, so a
    // mount made at the same place later is never touched.
    if (session_) fuse_session_unmount(session_);
}

void FuseSession::serveInBackground() {
    if (!session_) throw Error("the volume is not mounted");
    std::promise<void> ended;
    loopEnded_ = ended.get_future();
    loop_ = std::thread([this, ended = std::move(ended)]() mutable {
        loop();
        ended.set_value();
    });
}

void FuseSession::stop(std::chrono::milliseconds patience) {
    if (!loop_.joinable()) return;
    // The kernel ends the connection once the detached mount is no longer in use, which
    // ends the loop.
    detach(mountPoint_);
    if (loopEnded_.wait_for(patience) != std::future_status::ready) {
        Logger("app.kelvo.vornhale.fs", "fs")
            .error("{} is still in use {} ms after it was detached; its connection is ended",
                   mountPoint_.string(), patience.count());
        if (!endLoop(patience)) {
            // A request that never returns holds the loop: it is left to the process's end,
            // and so is the session it serves; the volume no longer hears of it.
            Logger("app.kelvo.vornhale.fs", "fs").error("the loop of {} did not end; it is left running",
                                                        mountPoint_.string());
            volume_.attach(nullptr);
            loop_.detach();
            abandoned_ = true;
            return;
        }
    }
    loop_.join();
    unmount();
}

bool FuseSession::endLoop(std::chrono::milliseconds patience) {
    // The loop's own thread waits for its workers in an interruptible wait, and looks whether
    // the session ended when a signal interrupts it; it then cancels the workers, which wait
    // for the kernel. A signal may come just before that wait begins, so it comes again.
    static std::once_flag installed;
    std::call_once(installed, [] {
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0; // no SA_RESTART: the wait must be interrupted
        ::sigaction(loopSignal, &action, nullptr);
    });
    fuse_session_exit(session_);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (loopEnded_.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        ::pthread_kill(loop_.native_handle(), loopSignal);
    }
    return true;
}

} // namespace vornhale
