#include "core/tree/TreeHost.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <exception>
#include <memory>
#include <vector>

#include "platform/FileClone.hpp"
#include "platform/Sha256.hpp"
#include "platform/Text.hpp"

namespace vornhale {

namespace {

constexpr std::size_t markCapacity = 128;
constexpr off_t probeSize = 8 << 20;
constexpr off_t punchGrain = 1 << 20; // a multiple of every block size in use
constexpr std::size_t restorePiece = std::size_t(1) << 20;
// Restored runs at least this long start being written out at once.
constexpr std::size_t writeOutAhead = std::size_t(4) << 20;

HostFile fromStatx(const struct statx& sx) {
    HostFile file;
    file.size = static_cast<std::int64_t>(sx.stx_size);
    file.mtime = nanoseconds(sx.stx_mtime);
    file.ctime = nanoseconds(sx.stx_ctime);
    file.links = static_cast<int>(std::min<std::uint32_t>(sx.stx_nlink, INT_MAX));
    if (sx.stx_mask & STATX_BTIME) file.born = nanoseconds(sx.stx_btime);
    file.allocated = static_cast<std::int64_t>(sx.stx_blocks) * 512;
    return file;
}

bool statFd(int fd, struct statx& sx) { return ::statx(fd, "", AT_EMPTY_PATH, statxMask, &sx) == 0; }

std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

timespec splitTime(std::int64_t ns) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    if (ts.tv_nsec < 0) {
        ts.tv_nsec += 1'000'000'000;
        --ts.tv_sec;
    }
    return ts;
}

timespec timespecOf(const struct statx_timestamp& t) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(t.tv_sec);
    ts.tv_nsec = static_cast<long>(t.tv_nsec);
    return ts;
}

[[noreturn]] void fail(const std::string& what, std::uint64_t id, int code) {
    throw PosixError(what + " " + std::to_string(id), code);
}

bool isUnsupported(int code) { return code == ENOTSUP || code == EOPNOTSUPP || code == ENOSYS; }

} // namespace

TreeHost::TreeHost(const std::filesystem::path& tree) {
    files::makeDirectories(tree);
    char* real = ::realpath(tree.c_str(), nullptr);
    if (!real) throw PosixError("realpath " + tree.string(), ENOENT);
    tree_ = real;
    std::free(real);
    root_ = files::openFile(tree_, O_PATH | O_DIRECTORY | O_NOFOLLOW);
    struct statx sx {};
    if (!statFd(root_.get(), sx)) throwErrno("statx " + tree_.string());
    dev_ = deviceOf(sx);
    rootIno_ = sx.stx_ino;
    probe();
    // The names are read when first asked for (a lookup that misses lists every directory
    // not listed yet), not here: a volume serves its tree without them, and a folder of
    // many files would wait for them before it could be mounted.
    index_ = std::make_unique<TreeIndex>(root_.get(), dev_, rootIno_);
}

TreeHost::~TreeHost() = default;

void TreeHost::probe() {
    // An unnamed file never shows in the tree; a named one only for an instant.
    files::Fd file(::openat(root_.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!file) {
        const std::string name = ".vornhale-probe-" + std::to_string(::getpid());
        file.reset(::openat(root_.get(), name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!file) throwErrno("cannot write in the folder's tree " + tree_.string());
        ::unlinkat(root_.get(), name.c_str(), 0);
    }
    if (::fsetxattr(file.get(), "user.app.vornhale.probe", "1", 1, 0) != 0) {
        if (isUnsupported(errno))
            throw Unsuitable("The folder's tree " + tree_.string() +
                             " lies on a file system without user extended attributes, so freed files could not "
                             "be marked. Keep the container on a file system that has them (ext4, XFS, Btrfs or "
                             "tmpfs).");
        throwErrno("fsetxattr in " + tree_.string());
    }
    struct stat st {};
    if (::ftruncate(file.get(), probeSize) != 0 || ::fstat(file.get(), &st) != 0)
        throwErrno("cannot write in the folder's tree " + tree_.string());
    if (static_cast<off_t>(st.st_blocks) * 512 >= probeSize / 2)
        throw Unsuitable("The folder's tree " + tree_.string() +
                         " lies on a file system without sparse files, so freed files would keep their space. Keep "
                         "the container on a file system that has them (ext4, XFS, Btrfs or tmpfs).");
}

void TreeHost::noteEntriesChanged(std::uint64_t directory) { index_->relist(directory); }

void TreeHost::noteEntryRemoved(std::uint64_t directory, const std::string& name) {
    index_->dropEntry(directory, name);
}

void TreeHost::noteEntryAdded(std::uint64_t directory, const std::string& name) {
    index_->relistEntries({{directory, name}});
}

void TreeHost::noteEntryMoved(std::uint64_t from, const std::string& fromName, std::uint64_t to,
                              const std::string& toName) {
    index_->relistEntries({{to, toName}, {from, fromName}});
}

void TreeHost::holdRemoved(std::uint64_t id, int fd) {
    files::Fd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy) fail("holdRemoved", id, errno);
    std::lock_guard guard(heldLock_);
    held_[id] = std::move(copy);
}

void TreeHost::releaseRemoved(std::uint64_t id) {
    files::Fd released;
    std::lock_guard guard(heldLock_);
    if (auto it = held_.find(id); it != held_.end()) {
        released = std::move(it->second);
        held_.erase(it);
    }
}

std::optional<TreeHost::Located> TreeHost::locateContent(std::uint64_t id, const char* what) {
    if (auto found = locate(id, what)) return found;
    std::lock_guard guard(heldLock_);
    const auto it = held_.find(id);
    if (it == held_.end()) return std::nullopt;
    Located found{.fd = files::Fd(::fcntl(it->second.get(), F_DUPFD_CLOEXEC, 0)), .path = {}, .facts = {}};
    if (!found.fd || !statFd(found.fd.get(), found.facts)) fail(what, id, errno);
    if (found.facts.stx_ino != id || deviceOf(found.facts) != dev_) return std::nullopt;
    return found;
}

std::optional<TreeHost::Located> TreeHost::locate(std::uint64_t id, const char* what) {
    if (id == rootIno_) return std::nullopt;
    int failure = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        failure = 0;
        for (const auto& path : index_->filePaths(id)) {
            Located found{.fd = openBeneath(root_.get(), path, O_PATH | O_NOFOLLOW), .path = path, .facts = {}};
            if (!found.fd || !statFd(found.fd.get(), found.facts)) {
                // A name that could not be looked at may still lead to the file.
                if (!isAbsence(errno)) failure = errno;
                continue;
            }
            if (S_ISREG(found.facts.stx_mode) && found.facts.stx_ino == id && deviceOf(found.facts) == dev_)
                return found;
        }
        // Not where the index last saw it: read the directories that changed since.
        if (attempt == 0) index_->refresh();
    }
    // Telling such a file gone would drop its record, and with it a freed file's only copy.
    if (failure) fail(what, id, failure);
    return std::nullopt;
}

files::Fd TreeHost::reopen(const Located& file, int flags, struct statx* seen) const {
    // Through the descriptor itself, so that what opens is the file checked, whatever
    // happened to its name since.
    files::Fd fd(::open(procPath(file.fd.get()).c_str(), flags | O_CLOEXEC | O_NOCTTY));
    // Reading for an upload or a check is no use of the file; only its owner may say so.
    if (!fd && errno == EPERM && (flags & O_NOATIME)) return reopen(file, flags & ~O_NOATIME, seen);
    if (!fd && errno == ENOENT) fd = openBeneath(root_.get(), file.path, flags | O_NOFOLLOW | O_NOCTTY);
    if (!fd) return fd;
    struct statx sx {};
    if (!statFd(fd.get(), sx) || sx.stx_ino != file.facts.stx_ino || deviceOf(sx) != dev_) {
        errno = ESTALE;
        return files::Fd();
    }
    if (seen) *seen = sx;
    return fd;
}

template <typename Steps> auto TreeHost::changing(std::uint64_t id, const char* what, Steps&& steps) {
    auto file = locateContent(id, what);
    if (!file) fail(what, id, ENOENT);
    files::Fd fd = reopen(*file, O_RDWR | O_NONBLOCK);
    if (fd) return steps(fd.get());
    if (errno != EACCES) fail(what, id, errno);

    const mode_t mode = file->facts.stx_mode & 07777;
    const std::string self = procPath(file->fd.get());
    if (::chmod(self.c_str(), mode | S_IWUSR) != 0) fail(what, id, EACCES);
    fd = reopen(*file, O_RDWR | O_NONBLOCK);
    if (!fd) {
        const int code = errno;
        ::chmod(self.c_str(), mode);
        fail(what, id, code);
    }
    // The permission bits go back whatever the steps do.
    struct PutBack {
        int fd;
        mode_t mode;
        ~PutBack() { ::fchmod(fd, mode); }
    } putBack{fd.get(), mode};
    return steps(fd.get());
}

void TreeHost::checkHoles(HostFile& file, int openFile) {
    if (openFile < 0 || file.size <= 0 || !file.allocated) return;
    const off_t hole = ::lseek(openFile, 0, SEEK_HOLE);
    if (hole < 0) return;
    if (hole >= file.size)
        file.allocated = std::max(*file.allocated, file.size);
    else
        file.allocated = std::min(*file.allocated, file.size - 1);
}

std::optional<HostFile> TreeHost::stat(std::uint64_t id) {
    auto file = locate(id, "stat");
    if (!file) return std::nullopt;
    HostFile facts = fromStatx(file->facts);
    files::Fd readable = reopen(*file, O_RDONLY | O_NONBLOCK | O_NOATIME);
    checkHoles(facts, readable.get());
    return facts;
}

std::optional<std::string> TreeHost::path(std::uint64_t id) {
    auto file = locate(id, "path");
    if (!file) return std::nullopt;
    return file->path;
}

std::optional<RoomHost::Look> TreeHost::look(std::uint64_t id, bool withPath) {
    // The facts of the one descriptor that found the file, and the name it was found by.
    auto file = locate(id, "stat");
    if (!file) return std::nullopt;
    return Look{.file = fromStatx(file->facts), .path = withPath ? std::optional(std::move(file->path)) : std::nullopt};
}

std::optional<std::string> TreeHost::directoryPath(std::uint64_t directoryID) {
    if (directoryID == rootIno_) return std::string();
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (auto path = index_->directoryPath(directoryID)) {
            files::Fd fd = openBeneath(root_.get(), *path, O_PATH | O_DIRECTORY | O_NOFOLLOW);
            struct statx sx {};
            if (fd && statFd(fd.get(), sx) && sx.stx_ino == directoryID) return path;
        }
        if (attempt == 0) index_->refresh();
    }
    return std::nullopt;
}

std::optional<std::uint64_t> TreeHost::fileAtPath(const std::string& path) {
    if (path.empty()) return std::nullopt;
    files::Fd fd = openBeneath(root_.get(), path, O_PATH | O_NOFOLLOW);
    struct statx sx {};
    if (!fd || !statFd(fd.get(), sx) || !S_ISREG(sx.stx_mode)) return std::nullopt;
    if (deviceOf(sx) != dev_) return std::nullopt;
    return sx.stx_ino;
}

HostFile TreeHost::snapshot(std::uint64_t id, const std::filesystem::path& destination) {
    return snapshot(id, destination, {});
}

HostFile TreeHost::snapshot(std::uint64_t id, const std::filesystem::path& destination,
                            const files::CopyProgress& copied) {
    files::makeDirectories(destination.parent_path());
    auto file = locateContent(id, "snapshot");
    if (!file) fail("snapshot", id, ENOENT);
    files::Fd source = reopen(*file, O_RDONLY | O_NONBLOCK | O_NOATIME);
    if (!source) fail("snapshot", id, errno);
    files::cloneFile(source.get(), destination, copied);
    struct statx sx {};
    if (::statx(AT_FDCWD, destination.c_str(), AT_SYMLINK_NOFOLLOW, statxMask, &sx) != 0)
        throwErrno("statx " + destination.string());
    return fromStatx(sx);
}

TreeHost::Reading TreeHost::openToRead(std::uint64_t id) {
    auto file = locateContent(id, "read");
    if (!file) fail("read", id, ENOENT);
    // The facts the descriptor was checked with are those the content is read against.
    Reading reading;
    reading.fd = reopen(*file, O_RDONLY | O_NONBLOCK | O_NOATIME, &reading.before);
    if (!reading.fd) fail("read", id, errno);
    return reading;
}

HostFile TreeHost::endRead(const Reading& reading, std::uint64_t id, std::int64_t done) {
    struct statx after {};
    if (!statFd(reading.fd.get(), after) || done < static_cast<std::int64_t>(reading.before.stx_size) ||
        after.stx_size != reading.before.stx_size ||
        nanoseconds(after.stx_mtime) != nanoseconds(reading.before.stx_mtime))
        fail("read", id, EAGAIN); // the content moved while it was read
    return fromStatx(after);
}

HostFile TreeHost::readBlocks(std::uint64_t id, std::size_t block, const BlockSink& sink) {
    const Reading reading = openToRead(id);
    const auto size = static_cast<std::int64_t>(reading.before.stx_size);
    Bytes buffer(static_cast<std::size_t>(std::clamp<std::int64_t>(size, 1, std::max<std::size_t>(block, 1))));
    std::int64_t done = 0;
    while (done < size) {
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(size - done, buffer.size()));
        const ssize_t n = ::pread(reading.fd.get(), buffer.data(), want, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("read", id, errno);
        if (n == 0) break;
        sink(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
        done += n;
    }
    return endRead(reading, id, done);
}

std::pair<Bytes, HostFile> TreeHost::read(std::uint64_t id) {
    // Whole content is for small files; a bigger one is read in blocks.
    return readAtMost(id, static_cast<std::size_t>(readLimit));
}

std::pair<Bytes, HostFile> TreeHost::readAtMost(std::uint64_t id, std::size_t limit) {
    const Reading reading = openToRead(id);
    const auto size = static_cast<std::int64_t>(reading.before.stx_size);
    if (static_cast<std::uint64_t>(size) > limit) fail("read", id, EFBIG);
    // Straight into the content: a small file takes one read and no second buffer.
    Bytes bytes(static_cast<std::size_t>(size));
    std::int64_t done = 0;
    while (done < size) {
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(size - done, readBlock));
        const ssize_t n = ::pread(reading.fd.get(), bytes.data() + done, want, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("read", id, errno);
        if (n == 0) break;
        done += n;
    }
    return {std::move(bytes), endRead(reading, id, done)};
}

RoomHost::ContentLook TreeHost::lookAtContent(std::uint64_t id, std::int64_t size, std::int64_t mtime) {
    using Kind = ContentLook::Kind;
    const auto file = locate(id, "stat");
    if (!file) return {};
    const auto same = [&](const struct statx& sx) {
        return static_cast<std::int64_t>(sx.stx_size) == size && nanoseconds(sx.stx_mtime) == mtime;
    };
    if (!same(file->facts)) return {.kind = Kind::changed, .digest = {}};
    // One descriptor for the whole look, read a piece at a time into one buffer: a small
    // file takes a single read, and the next read finds its end.
    const ContentLook unreadable{.kind = Kind::read, .digest = {}};
    files::Fd fd = reopen(*file, O_RDONLY | O_NONBLOCK | O_NOATIME);
    if (!fd) return unreadable;
    const auto capacity = static_cast<std::size_t>(std::clamp<std::int64_t>(size + 1, 1, static_cast<std::int64_t>(readBlock)));
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    Sha256 hasher;
    std::int64_t done = 0;
    for (;;) {
        const ssize_t n = ::pread(fd.get(), buffer.get(), capacity, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return unreadable;
        if (n == 0) break;
        hasher.update(buffer.get(), static_cast<std::size_t>(n));
        done += n;
    }
    struct statx after {};
    if (!statFd(fd.get(), after)) return unreadable;
    // Content that moved while it was read is the user's.
    if (done != size || !same(after)) return {.kind = Kind::changed, .digest = {}};
    const auto digest = hasher.finish();
    return {.kind = Kind::read, .digest = text::hex(digest.data(), digest.size())};
}

std::optional<std::uint64_t> TreeHost::place(const std::string& path, const std::filesystem::path& source,
                                             std::int64_t mtime) {
    // Only plain names below the tree: none empty, "." or "..".
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        const auto slash = path.find('/', start);
        parts.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (parts.back().empty() || parts.back() == "." || parts.back() == "..")
            throw PosixError("place " + path, EINVAL);
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    // Every folder on the way is made or opened below the tree, following no link.
    files::Fd directory(::open(tree_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!directory) throwErrno("open " + tree_.string());
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (::mkdirat(directory.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST)
            throwErrno("create folder for " + path);
        files::Fd inner(::openat(directory.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!inner) throwErrno("open folder for " + path);
        directory = std::move(inner);
    }
    const std::string& name = parts.back();
    // A file that came there by other means meanwhile is kept.
    if (::renameat2(AT_FDCWD, source.c_str(), directory.get(), name.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST) return std::nullopt;
        throwErrno("move into " + path);
    }
    const timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, splitTime(mtime)};
    ::utimensat(directory.get(), name.c_str(), times, AT_SYMLINK_NOFOLLOW); // the content is back either way
    struct stat st {};
    if (::fstatat(directory.get(), "", &st, AT_EMPTY_PATH) == 0) noteEntryAdded(st.st_ino, name);
    if (::fstatat(directory.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throwErrno("stat " + path);
    return static_cast<std::uint64_t>(st.st_ino);
}

Bytes TreeHost::header(std::uint64_t id, std::size_t count) {
    std::optional<Located> file;
    try {
        file = locateContent(id, "header");
    } catch (const PosixError&) {
        return {}; // a header is a guess at the kind; no answer is the answer for a file not at hand
    }
    if (!file) return {};
    files::Fd fd = reopen(*file, O_RDONLY | O_NONBLOCK);
    if (!fd) return {};
    Bytes bytes(count);
    ssize_t n;
    do {
        n = ::pread(fd.get(), bytes.data(), count, 0);
    } while (n < 0 && errno == EINTR);
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return bytes;
}

std::optional<std::string> TreeHost::stubMark(std::uint64_t id) {
    auto file = locateContent(id, "stubMark");
    if (!file) return std::nullopt;
    char value[markCapacity];
    const ssize_t n = ::getxattr(procPath(file->fd.get()).c_str(), stubAttribute, value, sizeof value);
    // A stub whose mark cannot be read must not pass for content: it would be uploaded as zeros.
    // A value too long for a mark is none of ours.
    if (n < 0 && errno != ENODATA && errno != ERANGE) fail("stubMark", id, errno);
    if (n < 1) return std::nullopt;
    return std::string(value, static_cast<std::size_t>(n));
}

void TreeHost::setStubMark(std::uint64_t id, const std::optional<std::string>& mark) {
    changing(id, "setStubMark", [&](int fd) {
        if (mark) {
            if (::fsetxattr(fd, stubAttribute, mark->data(), mark->size(), 0) != 0) fail("setStubMark", id, errno);
        } else if (::fremovexattr(fd, stubAttribute) != 0 && errno != ENODATA) {
            fail("setStubMark", id, errno);
        }
    });
}

bool TreeHost::free(std::uint64_t id, const HostFile& expecting, const std::string& mark) {
    return changing(id, "free", [&](int fd) {
        struct statx sx {};
        if (!statFd(fd, sx)) fail("free", id, errno);
        const HostFile now = fromStatx(sx);
        if (!now.sameContent(expecting)) return false;
        // The same size and time on another file that took a deleted one's number.
        if (expecting.born && now.born && *expecting.born != *now.born) return false;
        if (::fsetxattr(fd, stubAttribute, mark.data(), mark.size(), 0) != 0) fail("free", id, errno);

        const off_t size = static_cast<off_t>(sx.stx_size);
        // Punching keeps the length and drops every block in one step. The range reaches past
        // the end: a punch that stops inside the last block only zeroes that block, and a
        // small file would keep all of it, looking like content of zeros rather than a stub.
        const off_t reach = (size + punchGrain - 1) / punchGrain * punchGrain;
        const bool punched = size == 0 || ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, reach) == 0;
        bool whole = punched;
        if (!punched) {
            // A refused punch changes nothing; one that failed half way leaves fewer blocks.
            const int code = errno;
            struct statx after {};
            whole = isUnsupported(code) || (statFd(fd, after) && after.stx_blocks == sx.stx_blocks);
            if (!whole) log_.error("punching {} failed: {}", id, errnoName(code));
        }
        if (!punched) {
            if (::ftruncate(fd, 0) != 0) {
                const int code = errno;
                if (whole) {
                    // Nothing was given up: the file stays as it was, unmarked.
                    ::fremovexattr(fd, stubAttribute);
                    fail("free", id, code);
                }
                // Part of the content is gone already: the file is freed, whatever is left.
                log_.error("emptying {} failed: {}", id, errnoName(code));
            } else if (::ftruncate(fd, size) != 0 && ::ftruncate(fd, size) != 0) {
                // The content is gone: the file counts as freed, and recovery repairs its length.
                log_.error("could not give freed file {} its length back: {}", id, errnoName(errno));
            }
        }
        const timespec times[2] = {timespecOf(sx.stx_atime), timespecOf(sx.stx_mtime)};
        ::futimens(fd, times);
        return true;
    });
}

void TreeHost::restore(std::uint64_t id, const Bytes& data, std::int64_t offset) {
    changing(id, "restore", [&](int fd) {
        std::size_t done = 0;
        while (done < data.size()) {
            // In pieces: one write(2) of a whole run into a new file is much slower than the same
            // bytes a megabyte at a time.
            const std::size_t piece = std::min(data.size() - done, restorePiece);
            const ssize_t n = ::pwrite(fd, data.data() + done, piece, static_cast<off_t>(offset + std::int64_t(done)));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail("restore", id, errno);
            done += static_cast<std::size_t>(n);
        }
        // A big file's runs start their write-out as they land, while later runs still come
        // in: the fsync that ends the restore then waits only for what is left, not for the
        // whole file at once. A hint; where it is refused the fsync writes everything. A small
        // file's one run is followed by that fsync at once, which would only do it again.
        if (data.size() >= writeOutAhead)
            ::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(data.size()), SYNC_FILE_RANGE_WRITE);
    });
}

namespace {

// The last step of a restore whose content is durable: the file gets its time and loses its
// mark. Gives 0, or the errno of the step that failed.
int endRestore(int fd, std::int64_t mtime) {
    const timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, splitTime(mtime)};
    if (::futimens(fd, times) != 0) return errno;
    if (::fremovexattr(fd, TreeHost::stubAttribute) != 0 && errno != ENODATA) return errno;
    return 0;
}

// A batch's files whose descriptors stay open from the write-out to the marks; the others
// are opened again for each step.
constexpr std::size_t restoresKeptOpen = 64;

} // namespace

void TreeHost::finishRestoring(std::uint64_t id, std::int64_t mtime) {
    changing(id, "finishRestoring", [&](int fd) {
        // The mark goes only once the content it stood for is on disk.
        if (::fsync(fd) != 0) fail("finishRestoring", id, errno);
        if (const int code = endRestore(fd, mtime)) fail("finishRestoring", id, code);
    });
}

void TreeHost::finishRestoringAll(std::span<const Restored> files, const RestoreEnded& ended) {
    // The write-out of every file starts first and one pass then waits for each: the disk
    // takes the whole batch's data, and the journal records its blocks, in one go, where an
    // fsync after each file would wait for a commit of its own. syncfs(2) would be one call,
    // but it waits for every other writer of the volume as well, and on a tree served by FUSE
    // it reaches nothing that makes the data durable.
    std::vector<std::exception_ptr> failures(files.size());
    std::vector<files::Fd> kept(std::min(files.size(), restoresKeptOpen));
    const auto step = [&](std::size_t i, const auto& body) {
        if (failures[i]) return;
        try {
            body(files[i].id);
        } catch (const std::exception&) {
            failures[i] = std::current_exception();
            if (i < kept.size()) kept[i].reset();
        }
    };
    // Writing out and waiting need no write access: a file without its owner's write bit
    // keeps its mode until the step that changes it. The descriptor is the file found by its
    // number, so every step reaches the same file, whatever happened to its name meanwhile.
    const auto onFile = [&](std::size_t i, std::uint64_t id, const auto& body) {
        if (i < kept.size() && kept[i]) return body(kept[i].get());
        const auto file = locateContent(id, "finishRestoring");
        if (!file) fail("finishRestoring", id, ENOENT);
        files::Fd fd = reopen(*file, O_RDONLY | O_NONBLOCK);
        if (!fd) fail("finishRestoring", id, errno);
        if (i >= kept.size()) return body(fd.get()); // opened again for each step
        kept[i] = std::move(fd);
        return body(kept[i].get());
    };
    for (std::size_t i = 0; i < files.size(); ++i)
        step(i, [&](std::uint64_t id) {
            onFile(i, id, [](int fd) { ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }); // a hint
        });
    for (std::size_t i = 0; i < files.size(); ++i)
        step(i, [&](std::uint64_t id) {
            onFile(i, id, [&](int fd) {
                if (::fdatasync(fd) != 0) fail("finishRestoring", id, errno);
            });
        });
    // Only now, with every content of the batch on disk, do the marks go.
    for (std::size_t i = 0; i < files.size(); ++i) {
        step(i, [&](std::uint64_t id) {
            int code = onFile(i, id, [&](int fd) { return endRestore(fd, files[i].mtime); });
            // A file its owner may not write to loses its mark through the way that lends it
            // the write bit for the change.
            if (code == EACCES || code == EPERM)
                code = changing(id, "finishRestoring", [&](int fd) { return endRestore(fd, files[i].mtime); });
            if (code) fail("finishRestoring", id, code);
        });
        if (i < kept.size()) kept[i].reset();
        if (!failures[i]) {
            ended(files[i].id, nullptr);
            continue;
        }
        try {
            std::rethrow_exception(failures[i]);
        } catch (const std::exception& e) {
            ended(files[i].id, &e);
        }
    }
}

void TreeHost::takeBack(std::uint64_t id, std::int64_t mtime) {
    changing(id, "takeBack", [&](int fd) {
        struct statx sx {};
        if (!statFd(fd, sx)) fail("takeBack", id, errno);
        const off_t size = static_cast<off_t>(sx.stx_size);
        // As a free punches: past the end, so that no block of the content is left.
        const off_t reach = (size + punchGrain - 1) / punchGrain * punchGrain;
        if (size > 0 && ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, reach) != 0) {
            const int code = errno;
            // Without holes the bytes go by cutting the file and giving it its length back.
            if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, size) != 0) fail("takeBack", id, code);
        }
        if (::fsync(fd) != 0) fail("takeBack", id, errno);
        const timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, splitTime(mtime)};
        if (::futimens(fd, times) != 0) fail("takeBack", id, errno);
    });
}

void TreeHost::repairStub(std::uint64_t id, std::int64_t size, std::int64_t mtime) {
    changing(id, "repairStub", [&](int fd) {
        struct statx sx {};
        if (!statFd(fd, sx)) fail("repairStub", id, errno);
        if (static_cast<std::int64_t>(sx.stx_size) == size) return;
        if (::ftruncate(fd, static_cast<off_t>(size)) != 0) fail("repairStub", id, errno);
        const timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, splitTime(mtime)};
        ::futimens(fd, times);
    });
}

void TreeHost::enumerate(const Visitor& visitor) {
    index_->walk([&](std::uint64_t ino, const std::string& path, const struct statx& sx, int directory,
                     const std::string& name) {
        HostFile facts = fromStatx(sx);
        if (facts.hasHoles()) {
            files::Fd readable(
                ::openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
            struct statx again {};
            if (readable && statFd(readable.get(), again) && again.stx_ino == ino) checkHoles(facts, readable.get());
        }
        visitor(ino, path, facts);
    });
}

RoomHost::DiskSpace TreeHost::diskSpace() {
    struct statvfs vfs {};
    if (::fstatvfs(root_.get(), &vfs) != 0) return {};
    const auto unit = static_cast<std::int64_t>(vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize);
    return {.free = static_cast<std::int64_t>(vfs.f_bavail) * unit,
            .total = static_cast<std::int64_t>(vfs.f_blocks) * unit};
}

} // namespace vornhale
