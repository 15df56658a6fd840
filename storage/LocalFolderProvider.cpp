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

// The storage folder must be there before anything below it is read or
// written: when a disk or share is not mounted, its path leads to an empty
// folder, or nothing, on another disk.
void requireRoot(const fs::path& root) {
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) throw missingFolder(root);
        throw posixUnavailable(errno);
    }
    if (!S_ISDIR(st.st_mode)) throw missingFolder(root);
}

// Opens an object for reading; a missing one is notFound only while the
// storage folder itself is there.
files::Fd openObject(const fs::path& root, const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) return files::Fd(fd);
    const int code = errno;
    if (code != ENOENT) throw posixUnavailable(code);
    requireRoot(root);
    throw ProviderError::notFound();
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
fs::path objectPath(const fs::path& root, const std::string& key) {
    if (!KeyNaming::isUsable(key)) throw ProviderError::other(inQuotes(key) + " is not a valid object key.");
    return root / key;
}

fs::path folderPath(const fs::path& root, const std::string& folder) {
    if (!KeyNaming::isUsable(folder)) throw ProviderError::other(inQuotes(folder) + " is not a valid folder.");
    return root / folder;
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

// Folders of a key below the root, created one by one so the root itself is
// never made here. Returns the folders that were new, outermost first.
std::vector<fs::path> makeFoldersBelow(const fs::path& root, const fs::path& relative) {
    std::vector<fs::path> created;
    fs::path folder = root;
    for (const auto& part : relative) {
        folder /= part;
        if (::mkdir(folder.c_str(), 0777) == 0) {
            created.push_back(folder);
            continue;
        }
        if (errno != EEXIST) throwErrno("mkdir " + folder.string());
        struct stat st {};
        if (::stat(folder.c_str(), &st) != 0) throwErrno("stat " + folder.string());
        if (!S_ISDIR(st.st_mode)) throw PosixError("mkdir " + folder.string(), ENOTDIR);
    }
    return created;
}

// Copies the content and syncs it to stable storage before the caller renames it.
void copyToTemporary(const fs::path& source, const fs::path& temporary, const std::stop_token& stop) {
    files::Fd in = files::openFile(source, O_RDONLY);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) throwErrno("stat " + source.string());
    // The owner can always read the object back; nobody else gains access.
    files::Fd out = files::openFile(temporary, O_WRONLY | O_CREAT | O_EXCL, (st.st_mode & 0777) | 0600);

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
    if (::fsync(out.get()) != 0) throwErrno("fsync " + temporary.string());
    if (::close(out.release()) != 0) throwErrno("close " + temporary.string());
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

// Every item below `start`, links not followed, unreadable folders passed over.
template <typename Visit> void walk(const fs::path& start, const std::stop_token& stop, Visit&& visit) {
    std::vector<fs::path> pending{start};
    while (!pending.empty()) {
        checkStop(stop);
        const fs::path folder = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            struct stat st {};
            if (::lstat(it->path().c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode))
                pending.push_back(it->path());
            else
                visit(it->path(), st);
        }
    }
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
    const fs::path folder = root();
    const fs::path destination = objectPath(folder, key);
    checkStop(stop);
    requireRoot(folder);
    const fs::path relativeFolder = fs::path(key).parent_path();
    const fs::path destinationFolder = folder / relativeFolder;
    const fs::path temporary = destinationFolder / ("." + Uuid::random().upperText() + ".part");
    try {
        const std::vector<fs::path> created = makeFoldersBelow(folder, relativeFolder);
        copyToTemporary(file, temporary, stop);
        if (::rename(temporary.c_str(), destination.c_str()) != 0) throwErrno("rename " + destination.string());
        // The new name, and the names of new folders, reach the disk before the
        // object counts as stored.
        std::set<fs::path> synced{destinationFolder};
        for (const auto& made : created) synced.insert(made.parent_path());
        for (const auto& dir : synced) files::syncDirectory(dir);
    } catch (const PosixError& e) {
        ::unlink(temporary.c_str());
        throw mapped(e.code());
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    if (progress) progress(size);
    return std::nullopt;
}

Bytes LocalFolderProvider::download(const std::string& key, const std::optional<std::string>&, ByteRange range,
                                    std::stop_token stop) {
    if (range.lower < 0 || range.upper < range.lower)
        throw ProviderError::other("The requested byte range is not valid.");
    const fs::path folder = root();
    const fs::path path = objectPath(folder, key);
    checkStop(stop);
    files::Fd file = openObject(folder, path);
    return readRange(file.get(), range, stop);
}

Bytes LocalFolderProvider::download(const std::string& key, const std::optional<std::string>&, std::stop_token stop) {
    const fs::path folder = root();
    const fs::path path = objectPath(folder, key);
    checkStop(stop);
    files::Fd file = openObject(folder, path);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) throw posixUnavailable(errno);
    if (st.st_size > wholeObjectLimit) throw ProviderError::other(tooLargeToReadWhole);
    return readRange(file.get(), ByteRange{0, st.st_size}, stop);
}

std::optional<RemoteObject> LocalFolderProvider::head(const std::string& key, const std::optional<std::string>&,
                                                      std::stop_token stop) {
    const fs::path folder = root();
    const fs::path path = objectPath(folder, key);
    checkStop(stop);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) throw posixUnavailable(errno);
        requireRoot(folder);
        return std::nullopt;
    }
    // A folder is not an object, whatever lies below it.
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return RemoteObject{key, st.st_size, std::nullopt};
}

void LocalFolderProvider::deleteObject(const std::string& key, const std::optional<std::string>&,
                                       std::stop_token stop) {
    const fs::path folder = root();
    const fs::path path = objectPath(folder, key);
    checkStop(stop);
    if (::unlink(path.c_str()) == 0) return;
    if (errno != ENOENT && errno != ENOTDIR) throw posixUnavailable(errno);
    // Gone only counts when the storage folder itself is there.
    requireRoot(folder);
}

std::vector<RemoteObject> LocalFolderProvider::list(const std::string& prefix, std::stop_token stop) {
    const fs::path folder = root();
    const fs::path start = prefix.empty() ? folder : folderPath(folder, prefix);
    checkStop(stop);
    requireRoot(folder);
    std::string base = folder.lexically_normal().string();
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    base += '/';

    std::vector<RemoteObject> objects;
    walk(start, stop, [&](const fs::path& path, const struct stat& st) {
        // Only this provider's own temporaries are left out: a stored "movie.part" is an object like any other.
        if (!S_ISREG(st.st_mode) || isOwnTemporaryName(path.filename().string())) return;
        const std::string full = path.lexically_normal().string();
        if (!full.starts_with(base)) return;
        objects.push_back(RemoteObject{full.substr(base.size()), st.st_size, std::nullopt});
    });
    return objects;
}

bool LocalFolderProvider::removeFolderIfEmpty(const std::string& folderKey, std::stop_token stop) {
    const fs::path folder = root();
    const fs::path path = folderPath(folder, folderKey);
    checkStop(stop);
    if (::rmdir(path.c_str()) == 0) return true;
    switch (errno) {
    case ENOENT:
        requireRoot(folder);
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
    const fs::path folder = root();
    const fs::path path = folderPath(folder, folderKey);
    checkStop(stop);
    std::error_code ec;
    const auto removed = fs::remove_all(path, ec);
    if (ec && ec.value() != ENOENT) throw mapped(ec.value());
    if (removed == 0) requireRoot(folder);
    return true;
}

void LocalFolderProvider::removeAbandonedUploads(const std::string& folderKey, std::stop_token stop) {
    const fs::path folder = root();
    // Callers name the folder as a key prefix, "a/b/"; its one closing slash is no piece of the
    // folder's path. Anything else the folder test refuses, "/" and "a//" among them.
    std::string_view prefix = folderKey;
    if (prefix.size() > 1 && prefix.back() == '/') prefix.remove_suffix(1);
    const fs::path start = prefix.empty() ? folder : folderPath(folder, std::string(prefix));
    checkStop(stop);
    requireRoot(folder);
    const auto cutoff = std::chrono::system_clock::now() - abandonedUploadAge;
    const auto cutoffSeconds = std::chrono::system_clock::to_time_t(cutoff);
    walk(start, stop, [&](const fs::path& path, const struct stat& st) {
        if (!S_ISREG(st.st_mode) || !isOwnTemporaryName(path.filename().string())) return;
        if (st.st_mtim.tv_sec >= cutoffSeconds) return; // maybe an upload still copying
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            log().error("cannot remove abandoned upload {}: {}", path.string(), std::strerror(errno));
    });
}

} // namespace vornhale
