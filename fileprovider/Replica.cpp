/*
 * Gives the engine its view of the files: facts come from the item rows, bytes from stash files
 * named by item id. New content is copied to the incoming folder and renamed into place, and
 * takeContent then fills in the record, which the caller still has to save. Reads compare the
 * stash with the row under the database lock, so that facts and bytes belong together. Empty files
 * have no stash, so size 0 is handled before one is looked for. Content leaves through free and
 * comes back through recall, both relying on callbacks set from outside.
 */
#include "fileprovider/Replica.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>

#include "platform/FileClone.hpp"
#include "platform/Files.hpp"
#include "platform/Uuid.hpp"

namespace vornhale {

namespace {

[[noreturn]] void fail(const std::string& what, std::int64_t id, int code) {
    throw PosixError(what + " " + std::to_string(id), code);
}

// The item id of an engine's file id; ids beyond the signed range name no item.
std::optional<std::int64_t> itemOf(std::uint64_t id) {
    if (id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(id);
}

// For operations that cannot answer with nothing: an id beyond the signed range fails like a
// missing file.
std::int64_t requireItem(std::uint64_t id, const char* what) {
    const auto item = itemOf(id);
    if (!item) throw PosixError(std::string(what) + " " + std::to_string(id), ENOENT);
    return *item;
}

void createEmpty(const std::filesystem::path& destination) {
    const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw PosixError("create " + destination.string(), EIO);
    ::close(fd);
}

void removeQuietly(const std::filesystem::path& path) { ::unlink(path.c_str()); }

// Clones where the file system can, else copies; a source that is no regular file is refused.
void cloneOrCopy(const std::filesystem::path& source, const std::filesystem::path& destination) {
    // O_NONBLOCK keeps the open from waiting for a writer when the source is a named pipe. The
    // type is checked on the open descriptor, so what is checked is also what gets cloned, even if
    // the path is replaced meanwhile.
    files::Fd from = files::openFile(source, O_RDONLY | O_NONBLOCK);
    struct stat st {};
    if (::fstat(from.get(), &st) != 0) throwErrno("fstat " + source.string());
    if (!S_ISREG(st.st_mode)) throw PosixError("take in " + source.string(), EINVAL);
    files::cloneFile(from.get(), destination);
}

} // namespace

Replica::Replica(RoomLayout layout, std::shared_ptr<RoomStore> store)
    : layout_(std::move(layout)), store_(std::move(store)), items_(store_->db()) {
    files::makeDirectories(layout_.stash());
    // Intakes cut short when the process ended are discarded at every start.
    std::error_code ignored;
    std::filesystem::remove_all(layout_.stashIncoming(), ignored);
    files::makeDirectories(layout_.stashIncoming());
}

std::int64_t Replica::nowNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

HostFile Replica::hostFile(const ItemRecord& item) {
    HostFile file;
    file.size = item.size;
    file.mtime = item.contentVersion;
    file.ctime = item.contentVersion;
    file.links = 1;
    return file;
}

// The low byte of the id picks one of 256 folders: id 300 is 0x12c, its low byte 0x2c, so its
// content lies at "2c/300". Changing this rule would make content already stored impossible to
// find.
std::filesystem::path Replica::stashURL(std::int64_t id) const {
    char folder[8];
    std::snprintf(folder, sizeof folder, "%02x", static_cast<unsigned>(static_cast<std::uint64_t>(id) & 0xff));
    return layout_.stash() / folder / std::to_string(id);
}

bool Replica::hasStash(std::int64_t id) const {
    struct stat st {};
    return ::lstat(stashURL(id).c_str(), &st) == 0;
}

// Callers must deal with size 0 first, as an empty file has no stash and would fail here with
// ENOENT. A stash whose size differs from the row gives EAGAIN: the two are out of step, for
// instance after new content was renamed into place and before its record was saved.
ItemRecord Replica::stashedItem(std::int64_t id) {
    const auto item = items_.item(id);
    if (!item || !item->isFile()) fail("content of", id, ENOENT);
    struct stat st {};
    if (::lstat(stashURL(id).c_str(), &st) != 0) {
        log_.error("no content held for {}, which is not stored yet", id);
        fail("content of", id, ENOENT);
    }
    if (st.st_size != item->size) fail("content of", id, EAGAIN);
    return *item;
}

// Returns the size of what was taken in, measured on the copy and not on the source, which may
// change meanwhile. The old stash stays untouched until the copy is complete; the rename then
// replaces it in one step, and a reader that has it open goes on reading the old bytes.
std::int64_t Replica::stash(const std::filesystem::path& source, std::int64_t id) {
    // A random name keeps two intakes of the same item from writing to one file.
    const auto incoming = layout_.stashIncoming() / Uuid::random().upperText();
    cloneOrCopy(source, incoming);
    struct stat st {};
    if (::lstat(incoming.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        removeQuietly(incoming);
        throw PosixError("take in " + source.string(), EINVAL);
    }
    const auto target = stashURL(id);
    // Empty content is kept as size 0 in the row alone. The earlier stash must go too, or hasStash
    // would still report the old bytes.
    if (st.st_size == 0) {
        removeQuietly(incoming);
        removeQuietly(target);
        return 0;
    }
    try {
        files::makeDirectories(target.parent_path());
    } catch (...) {
        removeQuietly(incoming);
        throw;
    }
    if (::rename(incoming.c_str(), target.c_str()) != 0) {
        // Kept before the cleanup, whose unlink may overwrite errno.
        const int code = errno;
        removeQuietly(incoming);
        throw PosixError("stash " + std::to_string(id), code > 0 ? code : EIO);
    }
    return static_cast<std::int64_t>(st.st_size);
}

// Changes the record in memory only; until the caller writes it to the store, reads see the new
// stash beside the old row.
void Replica::takeContent(const std::filesystem::path& source, ItemRecord& record) {
    record.size = stash(source, record.id);
    // With no buffer, lgetxattr gives just the length, or -1 when there is no such attribute. A
    // file with a resource fork is marked to keep its stash, and free then refuses it.
    const ssize_t fork = ::lgetxattr(source.c_str(), resourceForkAttribute, nullptr, 0);
    record.keepsStash = fork > 0;
    // The version has to grow even when the clock was set back: with 2000 stored and a clock at
    // 1500 it becomes 2001.
    record.contentVersion = std::max(nowNanoseconds(), record.contentVersion + 1);
    if (auto engine = engine_.lock()) {
        engine->discardContent(static_cast<std::uint64_t>(record.id));
        engine->noteChange(static_cast<std::uint64_t>(record.id));
    }
}

std::optional<HostFile> Replica::stat(std::uint64_t id) {
    const auto itemID = itemOf(id);
    if (!itemID) return std::nullopt;
    // A database that cannot be read throws: an answer of nothing would make the engine take
    // the file for deleted and let its stored content go.
    const auto item = items_.item(*itemID);
    if (!item || !item->isFile()) return std::nullopt;
    return hostFile(*item);
}

std::optional<std::string> Replica::path(std::uint64_t id) {
    const auto itemID = itemOf(id);
    if (!itemID) return std::nullopt;
    return items_.path(*itemID);
}

// Row, stash and copy are handled under one hold of the lock, so the facts returned describe the
// bytes written.
HostFile Replica::snapshot(std::uint64_t id, const std::filesystem::path& destination) {
    const std::int64_t itemID = requireItem(id, "snapshot");
    return store_->db()->perform([&] {
        files::makeDirectories(destination.parent_path());
        const auto item = items_.item(itemID);
        if (item && item->isFile() && item->size == 0) {
            createEmpty(destination);
            return hostFile(*item);
        }
        const ItemRecord held = stashedItem(itemID);
        cloneOrCopy(stashURL(itemID), destination);
        return hostFile(held);
    });
}

// The sink gets the pieces as they are read, and the total is checked only at the end. On an error
// it may already have received some, so the caller must throw those away.
HostFile Replica::readBlocks(std::uint64_t id, std::size_t block, const BlockSink& sink) {
    const std::int64_t itemID = requireItem(id, "read");
    return store_->db()->perform([&] {
        const auto item = items_.item(itemID);
        if (item && item->isFile() && item->size == 0) return hostFile(*item);
        const ItemRecord held = stashedItem(itemID);
        files::Fd fd = files::openFile(stashURL(itemID), O_RDONLY);
        // A block size of 0 becomes 1, since an empty buffer would read nothing and look like the
        // end of the file.
        Bytes buffer(std::clamp<std::size_t>(block, 1, readBlock * 4));
        std::int64_t done = 0;
        for (;;) {
            const std::size_t n = files::preadFull(fd.get(), buffer.data(), buffer.size(), static_cast<off_t>(done));
            if (n == 0) break;
            done += static_cast<std::int64_t>(n);
            // Stops before passing on the piece that goes past the recorded size. With size 10 and
            // blocks of 4, a stash grown to 11 bytes delivers 8 and then fails with EAGAIN.
            if (done > held.size) break;
            sink(std::span<const std::uint8_t>(buffer.data(), n));
        }
        if (done != held.size) fail("read", itemID, EAGAIN);
        return hostFile(held);
    });
}

std::pair<Bytes, HostFile> Replica::readAtMost(std::uint64_t id, std::size_t limit) {
    const std::int64_t itemID = requireItem(id, "read");
    return store_->db()->perform([&] {
        // The size is known before anything is read, so nothing is allocated for a file too big.
        const auto item = items_.item(itemID);
        // A file of exactly `limit` bytes still passes, and a negative size counts as 0.
        if (item && item->isFile() && static_cast<std::uint64_t>(std::max<std::int64_t>(item->size, 0)) > limit)
            fail("read", itemID, EFBIG);
        Bytes bytes;
        if (item && item->isFile()) bytes.reserve(static_cast<std::size_t>(std::max<std::int64_t>(item->size, 0)));
        const HostFile facts = readBlocks(id, readBlock, [&](std::span<const std::uint8_t> piece) {
            if (bytes.size() + piece.size() > limit) fail("read", itemID, EFBIG);
            bytes.insert(bytes.end(), piece.begin(), piece.end());
        });
        return std::pair<Bytes, HostFile>(std::move(bytes), facts);
    });
}

std::pair<Bytes, HostFile> Replica::read(std::uint64_t id) { return readAtMost(id, static_cast<std::size_t>(readLimit)); }

// Makes do with what is there: a missing stash or a failed read gives no bytes, a short file fewer
// than `count`. Neither row nor lock is consulted, so the bytes are not checked against the
// recorded size.
Bytes Replica::header(std::uint64_t id, std::size_t count) {
    const auto itemID = itemOf(id);
    if (!itemID) return {};
    const int fd = ::open(stashURL(*itemID).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    Bytes bytes(count);
    ssize_t n;
    do {
        n = ::pread(fd, bytes.data(), count, 0);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return bytes;
}

// Returns false when the row is gone, has changed or cannot be read, and throws ENOTSUP when there
// is no evict callback or the item must keep its stash.
bool Replica::free(std::uint64_t id, const HostFile& expecting, const std::string&) {
    const auto itemID = itemOf(id);
    if (!itemID) return false;
    // The look and the stash drop under one hold of the lock: content taken in between would
    // otherwise lose its only copy.
    const bool evictNow = store_->db()->perform([&] {
        std::optional<ItemRecord> item;
        try {
            item = items_.item(*itemID);
        } catch (const SQLiteError& e) {
            log_.error("cannot free {}: {}", *itemID, e.what());
            return false;
        }
        // New content raises the content version, so a file the engine chose at mtime 100 and that
        // now stands at 101 is left alone.
        if (!item || !item->isFile() || item->size != expecting.size || item->contentVersion != expecting.mtime)
            return false; // changed since the engine chose it
        if (!evict || item->keepsStash) fail("free", *itemID, ENOTSUP);
        bool keep = false;
        try {
            const auto row = store_->file(id);
            keep = row && row->state == FileState::local;
        } catch (const SQLiteError& e) {
            log_.error("freeing {} reads no file row: {}", *itemID, e.what());
        }
        // A row in state local keeps its stash, though the eviction itself still goes ahead.
        if (!keep) removeQuietly(stashURL(*itemID));
        return true;
    });
    if (!evictNow) return false;
    // Called after this hold of the lock has ended, so a callback that waits for another thread
    // using the database does not block it here.
    evict(*itemID);
    return true;
}

// Both restore steps refuse; content comes back through recall and its download callback.
void Replica::restore(std::uint64_t id, const Bytes&, std::int64_t) { throw PosixError("restore " + std::to_string(id), ENOTSUP); }

void Replica::finishRestoring(std::uint64_t id, std::int64_t) {
    throw PosixError("finish restoring " + std::to_string(id), ENOTSUP);
}

void Replica::enumerate(const Visitor& visitor) {
    // Holding the lock for the whole walk keeps other users of the connection from changing rows
    // between pages. The visitor runs under it too, so a slow one holds them up.
    store_->db()->perform([&] {
        items_.eachHostFile([&](std::int64_t id, const std::string& path, const HostFile& file) {
            visitor(static_cast<std::uint64_t>(id), path, file);
        });
    });
}

RoomHost::DiskSpace Replica::diskSpace() {
    struct statvfs st {};
    if (::statvfs(layout_.root.c_str(), &st) != 0) return {};
    // f_bavail counts the blocks open to ordinary users, in units of f_frsize: 1000 blocks of 4096
    // bytes give 4096000.
    return DiskSpace{.free = static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize),
                     .total = static_cast<std::int64_t>(st.f_blocks) * static_cast<std::int64_t>(st.f_frsize)};
}

// Answers true in every doubtful case, as a wrong "no" could cost the content.
bool Replica::keepsContent(std::uint64_t id) {
    const auto itemID = itemOf(id);
    if (!itemID) return true;
    try {
        const auto item = items_.item(*itemID);
        return !item || !item->isFile() || item->keepsStash;
    } catch (const SQLiteError& e) {
        log_.error("cannot tell whether {} keeps its content: {}", *itemID, e.what());
        return true; // what cannot be told is kept
    }
}

// An error from the download passes to the caller, so true means that the callback returned
// normally.
bool Replica::recall(std::uint64_t id, std::stop_token stop) {
    const std::int64_t itemID = requireItem(id, "recall");
    if (!download) fail("recall", itemID, ENOTSUP);
    download(itemID, stop);
    return true;
}

// False means that the item exists but its content is not held here; an unknown item or one that
// is no file throws instead.
bool Replica::copyContent(std::int64_t id, const std::filesystem::path& destination) {
    return store_->db()->perform([&] {
        const auto item = items_.item(id);
        if (!item || !item->isFile()) throw ReplicaError::noSuchItem(id);
        if (item->size == 0) {
            createEmpty(destination);
            return true;
        }
        if (!hasStash(id)) return false;
        cloneOrCopy(stashURL(id), destination);
        return true;
    });
}

// Brings the engine's states in line with the set the system reported. With {4, 9} given, synced
// rows 4 and 6 and evicted row 9, it notes 6 as freed and 9 as fetched. An empty set marks every
// synced row as freed, so a failed reading of the set must not be passed on as one.
void Replica::noteMaterialized(const std::set<std::int64_t>& ids) {
    const auto engine = engine_.lock();
    if (!engine) return;
    const auto rows = [&](FileState state) {
        try {
            return store_->files(state);
        } catch (const SQLiteError& e) {
            log_.error("the materialized set finds no files: {}", e.what());
            // An empty list just skips this state; the other one is still handled.
            return std::vector<FileRecord>();
        }
    };
    const auto inSet = [&](std::uint64_t id) {
        const auto item = itemOf(id);
        return item && ids.contains(*item);
    };
    for (const auto& row : rows(FileState::synced))
        if (!inSet(row.id)) engine->noteFreed(row.id);
    // Read after the first loop, so it may contain rows just freed; they are not in the set and
    // stay as they are.
    for (const auto& row : rows(FileState::evicted))
        if (inSet(row.id)) engine->noteFetched(row.id);
}

} // namespace vornhale
