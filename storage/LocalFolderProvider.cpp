#include "storage/LocalFolderProvider.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <set>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/Files.hpp"
#include "platform/Log.hpp"
#include "platform/MountInfo.hpp"
#include "platform/Uuid.hpp"
#include "storage/FolderAccess.hpp"

namespace vornhale {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t copyChunk = 8 << 20;
constexpr std::size_t readChunk = 8 << 20;

const Logger& log() {
    static const Logger logger("app.kelvo.vornhale", "localFolder");
    return logger;
}

std::string inQuotes(std::string_view text) { return "\u201c" + std::string(text) + "\u201d"; }

ProviderError posixUnavailable(int code) { return ProviderError::unavailable(std::strerror(code)); }

// Uploads and folder removal: a full disk or quota is the storage being full.
ProviderError mapped(int code) {
    if (code == ENOSPC || code == EDQUOT) return ProviderError::quotaExceeded();
    return posixUnavailable(code);
}

void checkStop(const std::stop_token& stop) {
    if (stop.stop_requested()) throw OperationCancelled();
}

ProviderError missingFolder(const fs::path& root) {
    return ProviderError::unavailable("The storage folder " + inQuotes(root.string()) +
                                      " is not there. Connect the disk or share that holds it.");
}

// The storage folder, open for one operation: every key is resolved beneath this one descriptor
// and never passes a symbolic link. Whoever else can write into the folder (the other clients of
// a share, say) may plant a link there; followed, it would have this storage write, read or
// remove files anywhere the link leads. The folder's own path is the user's choice and is
// followed like any path.
class StorageFolder {
public:
    // The folder must be there before anything below it is read or written: when a disk or
    // share is not mounted, its path leads to an empty folder, or nothing, on another disk.
    explicit StorageFolder(fs::path path) : path_(std::move(path)) {
        int fd;
        do {
            fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            if (errno == ENOENT || errno == ENOTDIR) throw missingFolder(path_);
            throw posixUnavailable(errno);
        }
        fd_.reset(fd);
    }

    int fd() const { return fd_.get(); }

    // `relative` opened beneath the folder ("" for the folder itself); an empty Fd with errno set
    // when it cannot be opened. A link on the way fails the operation.
    files::Fd open(const std::string& relative, int flags, bool isFile = false) const {
        files::Fd fd = files::openBeneath(fd_.get(), relative, flags);
        if (!fd && errno == ELOOP) throw linkMet(relative, isFile);
        return fd;
    }
    files::Fd openFolder(const std::string& relative) const { return open(relative, O_RDONLY | O_DIRECTORY); }

    // The error for something at `relative` that is no plain file: what lies at a key is only
    // ever a file this storage wrote.
    ProviderError notAFile(const std::string& relative) const { return notMade(relative, true); }

    // The error for a link met on the way to `relative`, naming the first link on it.
    ProviderError linkMet(const std::string& relative, bool isFile) const {
        std::size_t end = relative.find('/');
        for (;; end = relative.find('/', end + 1)) {
            const std::string leading = relative.substr(0, end);
            struct stat st {};
            if (::fstatat(fd_.get(), leading.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                return notMade(leading, isFile && end == std::string::npos);
            if (end == std::string::npos) return notMade(relative, isFile);
        }
    }

private:
    ProviderError notMade(const std::string& relative, bool isFile) const {
        return ProviderError::other(inQuotes((path_ / relative).string()) + " is not a " + (isFile ? "file" : "folder") +
                                    " Vornhale made.");
    }

    fs::path path_;
    files::Fd fd_;
};

// A key's folder ("" at the top) and its last name.
std::pair<std::string, std::string> splitLast(const std::string& key) {
    const auto slash = key.rfind('/');
    if (slash == std::string::npos) return {"", key};
    return {key.substr(0, slash), key.substr(slash + 1)};
}

std::string joined(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
}

bool isPlainFile(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw posixUnavailable(errno);
    return S_ISREG(st.st_mode);
}

// Opens an object for reading. A link, as the object or on the way to it, is not followed.
// Whoever can plant a link can as well plant a FIFO or a device node at a key: opening a FIFO
// waits for a writer that may never come, holding every reader of the file and the engine's
// stop with it, and a device reads as whatever its driver makes up (opening one may even set
// its driver going). So the key is first opened as a path only, and opened for reading only
// once it is a plain file; that open neither waits (O_NONBLOCK) nor takes a terminal
// (O_NOCTTY), and what it opened is checked again, as the name may have been replaced between.
files::Fd openObject(const StorageFolder& folder, const std::string& key) {
    const auto opened = [&](int flags) {
        files::Fd fd = folder.open(key, flags, true);
        if (!fd && errno == ENOENT) throw ProviderError::notFound();
        if (!fd) throw posixUnavailable(errno);
        if (!isPlainFile(fd.get())) throw folder.notAFile(key);
        return fd;
    };
    opened(O_PATH);
    files::Fd fd = opened(O_RDONLY | O_NONBLOCK | O_NOCTTY);
    // A plain file's reads go as they always do (a network file system may take the flag at its word).
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) throw posixUnavailable(errno);
    return fd;
}

// Positioned reads into one buffer of the final size.
Bytes readRange(int fd, ByteRange range, const std::stop_token& stop) {
    Bytes out(static_cast<std::size_t>(range.size()));
    std::size_t done = 0;
    while (done < out.size()) {
        checkStop(stop);
        const std::size_t want = std::min(out.size() - done, readChunk);
        const ssize_t n = ::pread(fd, out.data() + done, want, static_cast<off_t>(range.lower + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw posixUnavailable(errno);
        }
        if (n == 0) throw ProviderError::other("The stored object is shorter than expected.");
        done += static_cast<std::size_t>(n);
    }
    return out;
}

// Keys from outside the planner must not reach outside the storage folder.
void checkKey(const std::string& key) {
    if (!KeyNaming::isUsable(key)) throw ProviderError::other(inQuotes(key) + " is not a valid object key.");
}

void checkFolder(const std::string& folder) {
    if (!KeyNaming::isUsable(folder)) throw ProviderError::other(inQuotes(folder) + " is not a valid folder.");
}

bool isWindowsFormatted(const std::string& type) {
    static const std::set<std::string> types = {"vfat", "msdos", "exfat", "ntfs",   "ntfs3",
                                                "cifs", "smb3",  "smbfs", "fuseblk"};
    return types.contains(type);
}

std::string homeOf(const char* user) {
    if (!user) {
        if (const char* home = std::getenv("HOME"); home && *home) return home;
    }
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (user)
        ::getpwnam_r(user, &entry, buffer.data(), buffer.size(), &found);
    else
        ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    return found && found->pw_dir ? found->pw_dir : "";
}

// The folders of an upload's key, opened one by one beneath the storage folder, each missing
// one made on the way (the storage folder itself is never made here).
struct KeyFolders {
    std::vector<files::Fd> opened; // from the top down
    std::set<int> changed;         // folders that gain a name: the last one and the parent of each new one

    int last(const StorageFolder& folder) const { return opened.empty() ? folder.fd() : opened.back().get(); }
};

KeyFolders makeFolders(const StorageFolder& folder, const std::string& relative) {
    KeyFolders folders;
    std::string path;
    for (std::size_t start = 0; !relative.empty() && start <= relative.size();) {
        const std::size_t end = std::min(relative.find('/', start), relative.size());
        const std::string name = relative.substr(start, end - start);
        start = end + 1;
        path = joined(path, name);
        const int at = folders.last(folder);
        if (::mkdirat(at, name.c_str(), 0777) == 0)
            folders.changed.insert(at);
        else if (errno != EEXIST)
            throwErrno("mkdir " + path);
        files::Fd next = files::openBeneath(at, name, O_RDONLY | O_DIRECTORY);
        if (!next && errno == ELOOP) throw folder.linkMet(path, false);
        if (!next) throwErrno("open " + path);
        folders.opened.push_back(std::move(next));
    }
    folders.changed.insert(folders.last(folder));
    return folders;
}

// Copies the content to `temporary` in the folder open as `dir` and syncs it to stable storage
// before the caller renames it.
void copyToTemporary(const fs::path& source, int dir, const std::string& temporary, const std::stop_token& stop) {
    files::Fd in = files::openFile(source, O_RDONLY);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) throwErrno("stat " + source.string());
    // The owner can always read the object back; nobody else gains access.
    files::Fd out = files::openBeneath(dir, temporary, O_WRONLY | O_CREAT | O_EXCL, (st.st_mode & 0777) | 0600);
    if (!out) throwErrno("open " + temporary);

    bool ranged = true;
    std::vector<char> buffer;
    for (;;) {
        checkStop(stop);
        if (ranged) {
            const ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, copyChunk, 0);
            if (n > 0) continue;
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EBADF)
                throwErrno("copy " + source.string());
            // Not possible between these files, or 0 (which some file systems
            // give early): plain reads go on from the same offsets to the real end.
            ranged = false;
            buffer.resize(1 << 20);
            continue;
        }
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno("read " + source.string());
        }
        if (n == 0) break;
        files::writeAll(out.get(), buffer.data(), static_cast<std::size_t>(n));
    }
    if (::fsync(out.get()) != 0) throwErrno("fsync " + temporary);
    if (::close(out.release()) != 0) throwErrno("close " + temporary);
}

bool isOwnTemporaryName(const std::string& name) {
    // "." + 36-character upper-case UUID + ".part"
    if (name.size() != 42 || name.front() != '.' || !name.ends_with(".part")) return false;
    for (std::size_t i = 0; i < 36; ++i) {
        const char c = name[1 + i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

// Every item below the folder `start` (a folder path, "" for the top) with the folder it lies in
// open, its path and its own status. A link is an item like a file, never followed; a folder
// that cannot be read, or is no longer a folder by the time it is opened, is passed over.
template <typename Visit>
void walk(const StorageFolder& folder, const std::string& start, const std::stop_token& stop, Visit&& visit) {
    // Only the starting folder, named by the caller, fails on a link.
    if (!start.empty() && !folder.openFolder(start)) return;
    std::vector<std::string> pending{start};
    while (!pending.empty()) {
        checkStop(stop);
        const std::string path = std::move(pending.back());
        pending.pop_back();
        const files::Fd dir = files::openBeneath(folder.fd(), path, O_RDONLY | O_DIRECTORY);
        if (!dir) continue;
        for (const auto& name : files::entryNames(dir.get())) {
            struct stat st {};
            if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISDIR(st.st_mode))
                pending.push_back(joined(path, name));
            else
                visit(dir.get(), joined(path, name), name, st);
        }
    }
}

// Removes the folder `name` of the folder open as `parent` with everything in it, by descriptors
// all the way down: a link inside goes as a name, never followed. Throws PosixError.
void removeTree(int parent, const std::string& name, const std::string& path, const std::stop_token& stop) {
    checkStop(stop);
    const files::Fd dir = files::openBeneath(parent, name, O_RDONLY | O_DIRECTORY);
    if (!dir) {
        if (errno == ENOENT) return;
        throwErrno("open " + path);
    }
    for (const auto& entry : files::entryNames(dir.get())) {
        struct stat st {};
        if (::fstatat(dir.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            throwErrno("stat " + path + "/" + entry);
        }
        if (S_ISDIR(st.st_mode))
            removeTree(dir.get(), entry, path + "/" + entry, stop);
        else if (::unlinkat(dir.get(), entry.c_str(), 0) != 0 && errno != ENOENT)
            throwErrno("unlink " + path + "/" + entry);
    }
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) throwErrno("rmdir " + path);
}

} // namespace

LocalFolderProvider::LocalFolderProvider(fs::path root, Options options)
    : locate_([root = std::move(root)] { return root; }), options_(options) {}

LocalFolderProvider::LocalFolderProvider(const ProviderConfig& config, Options options) : options_(options) {
    auto found = config.settings.find("path");
    if (found == config.settings.end() || found->second.empty())
        throw ProviderError::invalidConfiguration("Choose a folder to store files in.");
    locate_ = [id = config.id, path = expandTilde(found->second)] { return FolderAccess::url(id, path); };
}

fs::path LocalFolderProvider::root() const { return locate_(); }

std::string LocalFolderProvider::expandTilde(std::string_view path) {
    if (!path.starts_with('~')) return std::string(path);
    const std::size_t slash = std::min(path.find('/'), path.size());
    const std::string user(path.substr(1, slash - 1));
    const std::string home = homeOf(user.empty() ? nullptr : user.c_str());
    if (home.empty()) return std::string(path);
    std::string base = home;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return base + std::string(path.substr(slash));
}

KeyNaming LocalFolderProvider::namingFor(std::string_view rootPath, const std::optional<std::string>& type) {
    const auto n = static_cast<std::int64_t>(rootPath.size());
    KeyNaming rules;
    rules.maxKeyLength = 1022 - n >= 129 ? 1022 - n : 128;
    if (type && isWindowsFormatted(*type)) {
        rules.removed = KeyNaming::windowsCharacters();
        rules.trimmedAtEnd = {U' ', U'.'};
        rules.reservedStems = KeyNaming::windowsDevices();
    }
    return rules;
}

ProviderCapabilities LocalFolderProvider::capabilities() const {
    return ProviderCapabilities{std::nullopt, true, 4, false};
}

KeyNaming LocalFolderProvider::naming() const {
    const fs::path folder = root();
    return namingFor(folder.string(), fileSystemTypeOf(folder));
}

void LocalFolderProvider::connect(std::stop_token stop) {
    checkStop(stop);
    const fs::path folder = root();
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        const int code = errno;
        if (code != ENOENT) {
            // A path that can never work is the user's to change; anything else (a share
            // that does not answer) may pass by itself.
            const bool lasting =
                code == ENOTDIR || code == EACCES || code == EPERM || code == ELOOP || code == ENAMETOOLONG;
            if (lasting)
                throw ProviderError::invalidConfiguration("The folder cannot be used: " +
                                                          std::string(std::strerror(code)));
            throw posixUnavailable(code);
        }
        if (!options_.createsMissingFolder) throw missingFolder(folder);
        try {
            files::makeDirectories(folder, 0777);
        } catch (const PosixError& e) {
            throw ProviderError::invalidConfiguration("The folder cannot be used: " +
                                                      std::string(std::strerror(e.code())));
        }
    } else if (!S_ISDIR(st.st_mode)) {
        throw ProviderError::invalidConfiguration("The folder cannot be used: " + std::string(std::strerror(ENOTDIR)));
    }
    if (::access(folder.c_str(), W_OK) != 0) throw ProviderError::invalidConfiguration("The folder is not writable.");
}

ProviderQuota LocalFolderProvider::quota(std::stop_token stop) {
    checkStop(stop);
    const fs::path folder = root();
    struct statvfs vs {};
    if (::statvfs(folder.c_str(), &vs) != 0) throwErrno("statvfs " + folder.string());
    const auto unit = static_cast<std::int64_t>(vs.f_frsize ? vs.f_frsize : vs.f_bsize);
    const std::int64_t total = static_cast<std::int64_t>(vs.f_blocks) * unit;
    const std::int64_t free = static_cast<std::int64_t>(vs.f_bavail) * unit;
    return ProviderQuota(total, total - free, free);
}

std::optional<std::string> LocalFolderProvider::upload(const std::string& key, const fs::path& file, std::int64_t size,
                                                       const UploadProgress& progress, std::stop_token stop) {
    const fs::path rootPath = root();
    checkKey(key);
    checkStop(stop);
    const StorageFolder folder(rootPath);
    const auto [relativeFolder, name] = splitLast(key);
    const std::string temporary = "." + Uuid::random().upperText() + ".part";
    KeyFolders folders; // held open until the temporary is gone on every path
    int at = -1;
    try {
        folders = makeFolders(folder, relativeFolder);
        at = folders.last(folder);
        copyToTemporary(file, at, temporary, stop);
        if (::renameat(at, temporary.c_str(), at, name.c_str()) != 0) throwErrno("rename " + key);
        // The new name, and the names of new folders, reach the disk before the
        // object counts as stored.
        for (const int dir : folders.changed)
            if (::fsync(dir) != 0) throwErrno("fsync " + relativeFolder);
    } catch (const PosixError& e) {
        if (at >= 0) ::unlinkat(at, temporary.c_str(), 0);
        throw mapped(e.code());
    } catch (...) {
        if (at >= 0) ::unlinkat(at, temporary.c_str(), 0);
        throw;
    }
    if (progress) progress(size);
    return std::nullopt;
}

Bytes LocalFolderProvider::download(const std::string& key, const std::optional<std::string>&, ByteRange range,
                                    std::stop_token stop) {
    if (range.lower < 0 || range.upper < range.lower)
        throw ProviderError::other("The requested byte range is not valid.");
    const fs::path rootPath = root();
    checkKey(key);
    checkStop(stop);
    files::Fd file = openObject(StorageFolder(rootPath), key);
    return readRange(file.get(), range, stop);
}

Bytes LocalFolderProvider::download(const std::string& key, const std::optional<std::string>&, std::stop_token stop) {
    const fs::path rootPath = root();
    checkKey(key);
    checkStop(stop);
    files::Fd file = openObject(StorageFolder(rootPath), key);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) throw posixUnavailable(errno);
    if (st.st_size > wholeObjectLimit) throw ProviderError::other(tooLargeToReadWhole);
    return readRange(file.get(), ByteRange{0, st.st_size}, stop);
}

std::optional<RemoteObject> LocalFolderProvider::head(const std::string& key, const std::optional<std::string>&,
                                                      std::stop_token stop) {
    const fs::path rootPath = root();
    checkKey(key);
    checkStop(stop);
    const StorageFolder folder(rootPath);
    const files::Fd object = folder.open(key, O_PATH, true);
    if (!object) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        throw posixUnavailable(errno);
    }
    struct stat st {};
    if (::fstat(object.get(), &st) != 0) throw posixUnavailable(errno);
    // A folder is not an object, whatever lies below it; a FIFO or a device node is no object
    // either, but something planted in one's place, which a read would refuse as well.
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    if (!S_ISREG(st.st_mode)) throw folder.notAFile(key);
    return RemoteObject{key, st.st_size, std::nullopt};
}

void LocalFolderProvider::deleteObject(const std::string& key, const std::optional<std::string>&,
                                       std::stop_token stop) {
    const fs::path rootPath = root();
    checkKey(key);
    checkStop(stop);
    const StorageFolder folder(rootPath);
    const auto [relativeFolder, name] = splitLast(key);
    const files::Fd parent = folder.openFolder(relativeFolder);
    // Gone when its folder is; a link as the object itself goes as a name, its target untouched.
    if (parent && ::unlinkat(parent.get(), name.c_str(), 0) == 0) return;
    if (errno != ENOENT && errno != ENOTDIR) throw posixUnavailable(errno);
}

std::vector<RemoteObject> LocalFolderProvider::list(const std::string& prefix, std::stop_token stop) {
    const fs::path rootPath = root();
    if (!prefix.empty()) checkFolder(prefix);
    checkStop(stop);
    const StorageFolder folder(rootPath);
    std::vector<RemoteObject> objects;
    walk(folder, prefix, stop, [&](int, const std::string& path, const std::string& name, const struct stat& st) {
        // Only this provider's own temporaries are left out: a stored "movie.part" is an object like any other.
        if (!S_ISREG(st.st_mode) || isOwnTemporaryName(name)) return;
        objects.push_back(RemoteObject{path, st.st_size, std::nullopt});
    });
    return objects;
}

bool LocalFolderProvider::removeFolderIfEmpty(const std::string& folderKey, std::stop_token stop) {
    const fs::path rootPath = root();
    checkFolder(folderKey);
    checkStop(stop);
    const StorageFolder folder(rootPath);
    const auto [relativeFolder, name] = splitLast(folderKey);
    const files::Fd parent = folder.openFolder(relativeFolder);
    if (parent && ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) == 0) return true;
    switch (errno) {
    case ENOENT:
        return true;
    case ENOTEMPTY:
    case EEXIST:
    case ENOTDIR:
        return false;
    default:
        throw posixUnavailable(errno);
    }
}

bool LocalFolderProvider::deleteFolder(const std::string& folderKey, std::stop_token stop) {
    const fs::path rootPath = root();
    checkFolder(folderKey);
    checkStop(stop);
    const StorageFolder folder(rootPath);
    const auto [relativeFolder, name] = splitLast(folderKey);
    const files::Fd parent = folder.openFolder(relativeFolder);
    struct stat st {};
    if (!parent || ::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return true;
        throw mapped(errno);
    }
    // A link in the folder's place is not the folder: what it leads to stays.
    if (S_ISLNK(st.st_mode)) throw folder.linkMet(folderKey, false);
    try {
        if (S_ISDIR(st.st_mode))
            removeTree(parent.get(), name, folderKey, stop);
        else if (::unlinkat(parent.get(), name.c_str(), 0) != 0 && errno != ENOENT)
            throwErrno("unlink " + folderKey);
    } catch (const PosixError& e) {
        throw mapped(e.code());
    }
    return true;
}

void LocalFolderProvider::removeAbandonedUploads(const std::string& folderKey, std::stop_token stop) {
    const fs::path rootPath = root();
    // Callers name the folder as a key prefix, "a/b/"; its one closing slash is no piece of the
    // folder's path. Anything else the folder test refuses, "/" and "a//" among them.
    std::string prefix = folderKey;
    if (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
    if (!prefix.empty()) checkFolder(prefix);
    checkStop(stop);
    const StorageFolder folder(rootPath);
    const auto cutoff = std::chrono::system_clock::now() - abandonedUploadAge;
    const auto cutoffSeconds = std::chrono::system_clock::to_time_t(cutoff);
    walk(folder, prefix, stop, [&](int dir, const std::string& path, const std::string& name, const struct stat& st) {
        if (!S_ISREG(st.st_mode) || !isOwnTemporaryName(name)) return;
        if (st.st_mtim.tv_sec >= cutoffSeconds) return; // maybe an upload still copying
        if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT)
            log().error("cannot remove abandoned upload {}: {}", (rootPath / path).string(), std::strerror(errno));
    });
}

} // namespace vornhale
