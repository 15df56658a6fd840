#pragma once

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/Files.hpp"

namespace vornhale {

// Opens `path` (relative, "/" between components) beneath the directory `root` without
// following any symbolic link and without leaving root's mount; throws nothing and sets
// errno on failure (ELOOP for a link, EXDEV for another mount, EINVAL for ".." or "/...").
files::Fd openBeneath(int root, const std::string& path, int flags);

// Whether a failed look-up by name means that nothing is there any more: the name was
// removed, a directory on the way went, or the name now is a link or another file
// (ESTALE). Any other failure (EACCES, EIO, EMFILE, ...) says nothing about the file.
inline bool isAbsence(int code) { return code == ENOENT || code == ENOTDIR || code == ELOOP || code == ESTALE; }

// A statx time in nanoseconds since 1970, held at the limits of 64 bits.
std::int64_t nanoseconds(const struct statx_timestamp& time);
// The statx fields every caller asks for: type, mode, links, number, size, blocks, times.
inline constexpr unsigned int statxMask = STATX_BASIC_STATS | STATX_BTIME;
inline dev_t deviceOf(const struct statx& facts) { return makedev(facts.stx_dev_major, facts.stx_dev_minor); }

// The names of a tree's files and directories by inode number: one walk builds it, and
// every directory that changed since it was listed (its mtime moved, or it changed too
// recently to tell) is listed again when a lookup misses. Answers are candidates: the
// caller checks what it opens. Thread-safe; no lock is held while calling out.
class TreeIndex {
public:
    // A regular file met by a walk: number, relative path, its stat data, and the open
    // directory that holds it with the file's name there.
    using Visitor = std::function<void(std::uint64_t ino, const std::string& path, const struct statx& facts,
                                       int directory, const std::string& name)>;

    // `root` is an O_PATH descriptor of the tree's top directory, which must stay open.
    TreeIndex(int root, dev_t device, std::uint64_t rootIno);

    // Lists every directory again, calling `visit` (may be empty) for each regular file.
    // Directories on other devices and symbolic links are passed by. Throws PosixError
    // when the top directory cannot be read; with a visitor, also when any directory or
    // entry cannot be read, since the files below it would look deleted.
    void walk(const Visitor& visit);
    // Lists again the directories that changed since they were listed. Never throws; what
    // cannot be read keeps the names it had.
    void refresh();
    // Lists one directory again now (its entries just changed). Never throws.
    void relist(std::uint64_t directory);
    // One name of a directory was just removed: it goes from the index without listing the
    // directory again. The directory's own time no longer matches, so the next refresh that
    // reaches it lists it whole.
    void dropEntry(std::uint64_t directory, const std::string& name);
    // Names of directories that were just made or given to another item (a create, a link,
    // both ends of a rename): each one alone is looked at and taken in as it now is, or
    // dropped when it is gone, without listing its directory again; as for a removal, the
    // next refresh that reaches the directory lists it whole. A directory the index does not
    // know yet is learned with all its entries by the next refresh, once. Never throws.
    using EntryName = std::pair<std::uint64_t, std::string>;
    void relistEntries(const std::vector<EntryName>& names);

    // How many items the index has statted since it was made (entries of its listings,
    // single names, the directories it opened): what keeping it up to date costs.
    std::uint64_t statCount() const { return stats_.load(std::memory_order_relaxed); }

    // The relative paths the index knows for a file, smallest first.
    std::vector<std::string> filePaths(std::uint64_t ino) const;
    // The relative path of a directory; "" for the top.
    std::optional<std::string> directoryPath(std::uint64_t ino) const;

private:
    struct Entry {
        std::uint64_t ino = 0;
        bool directory = false;
        bool operator==(const Entry&) const = default;
    };
    struct Directory {
        std::uint64_t parent = 0;
        std::string name;
        std::int64_t mtime = 0; // ns, as last listed
        bool listed = false;
        bool racy = true; // changed too close to its listing for the mtime to tell
        std::map<std::string, Entry> entries;
    };
    struct Name {
        std::uint64_t directory = 0;
        std::string name;
        bool operator==(const Name&) const = default;
    };
    struct Listing {
        std::map<std::string, Entry> entries;
        std::int64_t mtime = 0;
        bool racy = true;
        int failure = 0;                     // errno of a directory that could not be read whole
        std::vector<std::string> unreadable; // entries that could not be statted: kept as they were
    };
    struct Pending {
        std::uint64_t ino;
        std::string path;
    };

    // Reads one open directory, statting every entry without following links; the
    // regular files go to `files` when given.
    Listing list(int fd, std::vector<std::pair<std::string, struct statx>>* files) const;
    // Takes a listing in; one that could not be read whole changes nothing.
    void merge(std::uint64_t directory, Listing listing);
    // Puts one name of a directory in (or takes it out, with none), under lock_.
    void setEntryLocked(std::uint64_t directory, const std::string& name, const std::optional<Entry>& entry);
    // statx, counted.
    int look(int fd, const char* name, int flags, unsigned int mask, struct statx* facts) const;
    void dropOrphans();
    std::optional<std::string> composeLocked(std::uint64_t directory) const;
    // Opens the directory at `path` and checks it is `ino` on the tree's device.
    files::Fd openDirectory(const std::string& path, std::uint64_t ino) const;
    void sweep(bool everything, const Visitor* visit);

    const int root_;
    const dev_t device_;
    const std::uint64_t rootIno_;

    mutable std::mutex lock_; // guards the tables below
    std::unordered_map<std::uint64_t, Directory> directories_;
    std::unordered_map<std::uint64_t, std::vector<Name>> files_;
    std::vector<std::uint64_t> orphans_; // directories whose entry went during a sweep

    // One sweep or walk step at a time; never taken for the notes of single names, which the
    // volume gives while it answers.
    std::mutex sweepLock_;
    mutable std::atomic<std::uint64_t> stats_{0};
};

} // namespace vornhale
