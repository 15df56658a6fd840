#include "core/tree/TreeIndex.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>
#include <utility>

namespace vornhale {

namespace {

// A directory whose mtime lies this close to its listing may have changed again within the
// same tick of the file system's clock after it was read: it is read again next time.
constexpr std::int64_t racyMargin = 100'000'000; // ns
// Parent chains longer than this are taken for a damaged index rather than followed.
constexpr int deepestPath = 4096;

std::int64_t realNow() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::string join(const std::string& directory, const std::string& name) {
    return directory.empty() ? name : directory + "/" + name;
}

} // namespace

files::Fd openBeneath(int root, const std::string& path, int flags) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
    const char* name = path.empty() ? "." : path.c_str();
    for (;;) {
        const long fd = ::syscall(SYS_openat2, root, name, &how, sizeof how);
        if (fd >= 0) return files::Fd(static_cast<int>(fd));
        if (errno != EINTR && errno != EAGAIN) return files::Fd();
    }
}

std::int64_t nanoseconds(const struct statx_timestamp& time) {
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
    if (time.tv_sec > limit) return std::numeric_limits<std::int64_t>::max();
    if (time.tv_sec < -limit) return std::numeric_limits<std::int64_t>::min();
    return time.tv_sec * 1'000'000'000 + time.tv_nsec;
}

TreeIndex::TreeIndex(int root, dev_t device, std::uint64_t rootIno) : root_(root), device_(device), rootIno_(rootIno) {
    directories_[rootIno_] = Directory{};
}

int TreeIndex::look(int fd, const char* name, int flags, unsigned int mask, struct statx* facts) const {
    stats_.fetch_add(1, std::memory_order_relaxed);
    return ::statx(fd, name, flags, mask, facts);
}

files::Fd TreeIndex::openDirectory(const std::string& path, std::uint64_t ino) const {
    files::Fd fd = openBeneath(root_, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!fd) return fd;
    struct statx sx {};
    if (look(fd.get(), "", AT_EMPTY_PATH, STATX_INO | STATX_TYPE, &sx) != 0) return files::Fd();
    if (sx.stx_ino != ino || deviceOf(sx) != device_) {
        errno = ESTALE;
        return files::Fd();
    }
    return fd;
}

TreeIndex::Listing TreeIndex::list(int fd, std::vector<std::pair<std::string, struct statx>>* files) const {
    Listing listing;
    struct statx self {};
    if (look(fd, "", AT_EMPTY_PATH, STATX_MTIME, &self) == 0) listing.mtime = nanoseconds(self.stx_mtime);
    const std::int64_t start = realNow();
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        listing.failure = errno;
        return listing;
    }
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        listing.failure = errno;
        ::close(copy);
        return listing;
    }
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            // The end, or a directory that stopped being readable half way.
            listing.failure = errno;
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (entry->d_type != DT_UNKNOWN && entry->d_type != DT_REG && entry->d_type != DT_DIR) continue;
        struct statx sx {};
        const unsigned int mask = files ? statxMask : STATX_TYPE | STATX_INO;
        if (look(fd, entry->d_name, AT_SYMLINK_NOFOLLOW, mask, &sx) != 0) {
            // Removed since it was listed; anything else is an entry that is there all the same.
            if (!isAbsence(errno)) {
                if (files) {
                    listing.failure = errno; // a walk handing out files cannot leave one out
                    break;
                }
                listing.unreadable.push_back(name);
            }
            continue;
        }
        if (S_ISDIR(sx.stx_mode)) {
            listing.entries[name] = Entry{.ino = sx.stx_ino, .directory = true};
        } else if (S_ISREG(sx.stx_mode)) {
            listing.entries[name] = Entry{.ino = sx.stx_ino, .directory = false};
            if (files) files->emplace_back(name, sx);
        }
    }
    ::closedir(dir);
    listing.racy = listing.mtime >= start - racyMargin;
    return listing;
}

void TreeIndex::merge(std::uint64_t directory, Listing listing) {
    if (listing.failure) return;
    std::lock_guard guard(lock_);
    auto& dir = directories_[directory];
    for (const auto& name : listing.unreadable)
        if (auto before = dir.entries.find(name); before != dir.entries.end()) listing.entries[name] = before->second;
    // Read again next time: the kept entries are only a guess.
    if (!listing.unreadable.empty()) listing.racy = true;
    for (const auto& [name, entry] : dir.entries) {
        auto now = listing.entries.find(name);
        if (now != listing.entries.end() && now->second == entry) continue;
        if (entry.directory) {
            auto child = directories_.find(entry.ino);
            if (child != directories_.end() && child->second.parent == directory && child->second.name == name)
                orphans_.push_back(entry.ino);
        } else if (auto names = files_.find(entry.ino); names != files_.end()) {
            std::erase(names->second, Name{.directory = directory, .name = name});
            if (names->second.empty()) files_.erase(names);
        }
    }
    for (const auto& [name, entry] : listing.entries) {
        auto before = dir.entries.find(name);
        if (before != dir.entries.end() && before->second == entry) continue;
        if (entry.directory) {
            if (entry.ino == rootIno_) continue;
            auto& child = directories_[entry.ino];
            child.parent = directory;
            child.name = name;
        } else {
            auto& names = files_[entry.ino];
            const Name here{.directory = directory, .name = name};
            if (std::find(names.begin(), names.end(), here) == names.end()) names.push_back(here);
        }
    }
    // References into the map outlive the insertions above.
    dir.entries = std::move(listing.entries);
    dir.mtime = listing.mtime;
    dir.racy = listing.racy;
    dir.listed = true;
}

void TreeIndex::dropOrphans() {
    std::vector<std::uint64_t> drop;
    for (std::uint64_t ino : std::exchange(orphans_, {})) {
        auto it = directories_.find(ino);
        if (it == directories_.end()) continue;
        auto parent = directories_.find(it->second.parent);
        const bool attached = parent != directories_.end() && [&] {
            auto entry = parent->second.entries.find(it->second.name);
            return entry != parent->second.entries.end() && entry->second.ino == ino && entry->second.directory;
        }();
        if (!attached) drop.push_back(ino);
    }
    while (!drop.empty()) {
        const std::uint64_t ino = drop.back();
        drop.pop_back();
        auto it = directories_.find(ino);
        if (it == directories_.end() || ino == rootIno_) continue;
        for (const auto& [name, entry] : it->second.entries) {
            if (entry.directory) {
                auto child = directories_.find(entry.ino);
                if (child != directories_.end() && child->second.parent == ino) drop.push_back(entry.ino);
            } else if (auto names = files_.find(entry.ino); names != files_.end()) {
                std::erase(names->second, Name{.directory = ino, .name = name});
                if (names->second.empty()) files_.erase(names);
            }
        }
        directories_.erase(it);
    }
}

void TreeIndex::sweep(bool everything, const Visitor* visit) {
    std::vector<Pending> pending{{rootIno_, ""}};
    while (!pending.empty()) {
        const Pending at = std::move(pending.back());
        pending.pop_back();
        files::Fd fd;
        std::vector<std::pair<std::string, struct statx>> found;
        {
            std::lock_guard sweeping(sweepLock_);
            fd = openDirectory(at.path, at.ino);
            if (!fd) {
                if (at.ino == rootIno_) throwErrno("cannot read the folder's tree");
                // A walk that hands out files must not pass by a directory that is there but
                // cannot be read: its files would look deleted.
                if (visit && !isAbsence(errno) && errno != EXDEV)
                    throwErrno("cannot read " + at.path + " in the folder's tree");
                continue; // gone or replaced since its parent was read; the parent's next listing says
            }
            bool stale = everything;
            if (!stale) {
                struct statx self {};
                const bool known = look(fd.get(), "", AT_EMPTY_PATH, STATX_MTIME, &self) == 0;
                std::lock_guard guard(lock_);
                auto it = directories_.find(at.ino);
                stale = !known || it == directories_.end() || !it->second.listed || it->second.racy ||
                        it->second.mtime != nanoseconds(self.stx_mtime);
            }
            if (stale) {
                Listing listing = list(fd.get(), visit ? &found : nullptr);
                if (visit && listing.failure)
                    throw PosixError("cannot read " + at.path + " in the folder's tree", listing.failure);
                merge(at.ino, std::move(listing));
            }
            std::lock_guard guard(lock_);
            auto it = directories_.find(at.ino);
            // Pushed last to first, so that directories are taken in name order.
            if (it != directories_.end())
                for (auto e = it->second.entries.rbegin(); e != it->second.entries.rend(); ++e)
                    if (e->second.directory) pending.push_back({e->second.ino, join(at.path, e->first)});
        }
        // Visitors may call back into the host (and so into this index): nothing is held.
        if (visit)
            for (const auto& [name, facts] : found) (*visit)(facts.stx_ino, join(at.path, name), facts, fd.get(), name);
    }
    std::lock_guard sweeping(sweepLock_);
    std::lock_guard guard(lock_);
    dropOrphans();
}

void TreeIndex::walk(const Visitor& visit) { sweep(true, visit ? &visit : nullptr); }

void TreeIndex::refresh() {
    try {
        sweep(false, nullptr);
    } catch (const std::exception&) {
        // An unreadable tree leaves the index as it was; lookups then find nothing new.
    }
}

void TreeIndex::relist(std::uint64_t directory) {
    const auto path = directoryPath(directory);
    if (!path) return;
    std::lock_guard sweeping(sweepLock_);
    files::Fd fd = openDirectory(*path, directory);
    if (!fd) return;
    merge(directory, list(fd.get(), nullptr));
    std::lock_guard guard(lock_);
    dropOrphans();
}

void TreeIndex::dropEntry(std::uint64_t directory, const std::string& name) {
    // Not after the sweep under way, which may be reading a folder of many files: like a
    // name taken in, a name dropped needs only the tables (see relistEntries).
    std::lock_guard guard(lock_);
    auto dir = directories_.find(directory);
    if (dir == directories_.end()) return;
    auto entry = dir->second.entries.find(name);
    if (entry == dir->second.entries.end()) return;
    const Entry gone = entry->second;
    dir->second.entries.erase(entry);
    if (gone.directory) {
        orphans_.push_back(gone.ino);
        dropOrphans();
    } else if (auto names = files_.find(gone.ino); names != files_.end()) {
        std::erase(names->second, Name{.directory = directory, .name = name});
        if (names->second.empty()) files_.erase(names);
    }
}

void TreeIndex::relistEntries(const std::vector<EntryName>& names) {
    struct Seen {
        std::uint64_t directory;
        const std::string* name;
        std::optional<Entry> entry;
    };
    std::vector<Seen> seen;
    std::vector<std::uint64_t> unsure;
    // Nothing is held while the names are looked at: a sweep under way, or a lookup, does not
    // wait for them, nor they for it. A sweep that read a directory before one of these
    // changes may take its older listing in after them, but with the directory's older
    // time, so its next refresh reads it again; and what the index answers is only a
    // candidate that the caller checks.
    for (const auto& [directory, name] : names) {
        std::optional<std::string> path;
        {
            std::lock_guard guard(lock_);
            if (directories_.contains(directory)) path = composeLocked(directory);
        }
        if (!path) continue;
        files::Fd fd = openDirectory(*path, directory);
        if (!fd) continue; // moved or gone since: its parent's next listing tells
        struct statx sx {};
        if (look(fd.get(), name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO, &sx) != 0) {
            // A name that is there but cannot be looked at keeps what the index had for it.
            if (isAbsence(errno))
                seen.push_back({directory, &name, std::nullopt});
            else
                unsure.push_back(directory);
            continue;
        }
        std::optional<Entry> entry;
        // As a listing does, the index keeps only files and directories.
        if (S_ISDIR(sx.stx_mode) || S_ISREG(sx.stx_mode))
            entry = Entry{.ino = sx.stx_ino, .directory = S_ISDIR(sx.stx_mode)};
        seen.push_back({directory, &name, entry});
    }
    std::lock_guard guard(lock_);
    for (const auto& one : seen) setEntryLocked(one.directory, *one.name, one.entry);
    for (std::uint64_t directory : unsure)
        if (auto dir = directories_.find(directory); dir != directories_.end()) dir->second.racy = true;
    // Once every name is in: a directory moved, or two exchanged, is attached at its new place.
    dropOrphans();
}

void TreeIndex::setEntryLocked(std::uint64_t directory, const std::string& name, const std::optional<Entry>& entry) {
    auto dir = directories_.find(directory);
    if (dir == directories_.end()) return;
    auto& entries = dir->second.entries;
    if (auto before = entries.find(name); before != entries.end() && entry && before->second == *entry) {
        if (!entry->directory) return;
        // The same directory: only where it hangs is made sure of below.
    } else if (before != entries.end()) {
        const Entry old = before->second;
        entries.erase(before);
        if (old.directory) {
            orphans_.push_back(old.ino); // unless it is attached elsewhere now
        } else if (auto names = files_.find(old.ino); names != files_.end()) {
            std::erase(names->second, Name{.directory = directory, .name = name});
            if (names->second.empty()) files_.erase(names);
        }
    }
    if (!entry) return;
    // References into the map outlive the insertion of a new directory below.
    entries[name] = *entry;
    if (entry->directory) {
        if (entry->ino == rootIno_) return;
        auto& child = directories_[entry->ino]; // a new one stays unlisted until a refresh reaches it
        child.parent = directory;
        child.name = name;
    } else {
        auto& names = files_[entry->ino];
        const Name here{.directory = directory, .name = name};
        if (std::find(names.begin(), names.end(), here) == names.end()) names.push_back(here);
    }
}

std::optional<std::string> TreeIndex::composeLocked(std::uint64_t directory) const {
    std::vector<const std::string*> parts;
    for (int depth = 0; directory != rootIno_; ++depth) {
        auto it = directories_.find(directory);
        if (it == directories_.end() || depth > deepestPath) return std::nullopt;
        parts.push_back(&it->second.name);
        directory = it->second.parent;
    }
    std::string path;
    for (auto part = parts.rbegin(); part != parts.rend(); ++part) path = join(path, **part);
    return path;
}

std::vector<std::string> TreeIndex::filePaths(std::uint64_t ino) const {
    std::lock_guard guard(lock_);
    std::vector<std::string> paths;
    auto it = files_.find(ino);
    if (it == files_.end()) return paths;
    for (const auto& name : it->second)
        if (auto directory = composeLocked(name.directory)) paths.push_back(join(*directory, name.name));
    std::sort(paths.begin(), paths.end());
    return paths;
}

std::optional<std::string> TreeIndex::directoryPath(std::uint64_t ino) const {
    std::lock_guard guard(lock_);
    if (!directories_.contains(ino)) return std::nullopt;
    return composeLocked(ino);
}

} // namespace vornhale
