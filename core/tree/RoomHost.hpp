#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <utility>

#include "core/tree/HostFile.hpp"
#include "platform/Error.hpp"
#include "platform/FileClone.hpp"

namespace vornhale {

// What a room engine needs of the layer that presents a kept folder's files. Files are
// named by ids that stay with them across renames and content changes; paths are
// relative to the folder's root ("a/b.txt", the root being ""). The engine calls a host
// from several threads at once, so a host serialises whatever it must itself. Throwing
// operations throw PosixError (or another Error); the others answer nothing for a file
// that is gone, and throw when the host cannot tell (a folder it cannot read is no
// folder whose files were deleted).
class RoomHost {
public:
    struct DiskSpace {
        std::int64_t free = 0;
        std::int64_t total = 0;
        bool operator==(const DiskSpace&) const = default;
    };
    // Called once per regular file (once per name for a file with several names).
    using Visitor = std::function<void(std::uint64_t id, const std::string& path, const HostFile& file)>;

    virtual ~RoomHost();

    // The file's current facts; nothing when the id no longer names a regular file.
    // Throws when the host cannot look at it.
    virtual std::optional<HostFile> stat(std::uint64_t id) = 0;
    // The file's current relative path; nothing when the host cannot name it.
    virtual std::optional<std::string> path(std::uint64_t id) = 0;
    // The file's size and times from one look at it, with its current path when asked for;
    // nothing when the id no longer names a regular file. Cheaper than stat and path where
    // the host can make it so: `allocated` may be the blocks without a look for holes, so it
    // tells no freed placeholder apart. The default asks stat (and path).
    struct Look {
        HostFile file;
        std::optional<std::string> path;
    };
    virtual std::optional<Look> look(std::uint64_t id, bool withPath);
    // Copies the current content to a new file at `destination` (creating its folder)
    // and returns the facts of the finished copy.
    virtual HostFile snapshot(std::uint64_t id, const std::filesystem::path& destination) = 0;
    // The same, telling `copied` as the copy grows how many bytes from its start are in
    // place, so that a reader can follow it; a host that cannot tell says nothing.
    virtual HostFile snapshot(std::uint64_t id, const std::filesystem::path& destination,
                              const files::CopyProgress& copied);
    // The whole content with the facts of exactly that content; throws (EAGAIN) rather
    // than return content that changed while it was read.
    virtual std::pair<Bytes, HostFile> read(std::uint64_t id) = 0;
    // As `read`, for a file of at most `limit` bytes; a longer one throws PosixError EFBIG
    // having allocated nothing for it.
    virtual std::pair<Bytes, HostFile> readAtMost(std::uint64_t id, std::size_t limit);
    // The first `count` bytes (fewer for a shorter file); empty when it cannot be opened.
    virtual Bytes header(std::uint64_t id, std::size_t count) = 0;
    // Gives up the local content if the file still has `expecting`'s size and mtime,
    // keeping its name, id, size and mtime, and (on a host that marks stubs) carrying
    // `mark`. False, changing nothing, when the file changed.
    virtual bool free(std::uint64_t id, const HostFile& expecting, const std::string& mark) = 0;
    // Writes fetched bytes at `offset`; the file keeps its size.
    virtual void restore(std::uint64_t id, const Bytes& data, std::int64_t offset) = 0;
    // Ends a restore: content made durable, mtime set, stub mark removed.
    virtual void finishRestoring(std::uint64_t id, std::int64_t mtime) = 0;
    // Ends a batch of restores as finishRestoring ends each, waiting once for all of them to
    // be durable: no file's mark goes before the content of every file of the batch is on
    // disk. `ended` hears of each file in turn: once its mark is gone (no failure), or with
    // what kept it from ending (the file then keeps its mark). The default ends them one at
    // a time.
    struct Restored {
        std::uint64_t id = 0;
        std::int64_t mtime = 0;
    };
    using RestoreEnded = std::function<void(std::uint64_t id, const std::exception* failure)>;
    virtual void finishRestoringAll(std::span<const Restored> files, const RestoreEnded& ended);
    // Takes the bytes restored into a freed file's placeholder back out, keeping its size,
    // its stub mark and `mtime`: content that failed its check must not stay behind as the
    // file's content. The default suits hosts whose placeholder holds nothing restored
    // before finishRestoring.
    virtual void takeBack(std::uint64_t id, std::int64_t mtime);
    // Feeds the whole content to `sink` in blocks of at most `block` bytes and gives the
    // facts of exactly that content; throws (EAGAIN) when it changed while it was read. The
    // default goes through read().
    using BlockSink = std::function<void(std::span<const std::uint8_t>)>;
    virtual HostFile readBlocks(std::uint64_t id, std::size_t block, const BlockSink& sink);

    // True when freed files carry a readable mark.
    virtual bool marksStubs() const;
    virtual std::optional<std::string> stubMark(std::uint64_t id);
    // Sets the mark, or removes it when given nothing.
    virtual void setStubMark(std::uint64_t id, const std::optional<std::string>& mark);
    // Puts a freed file's placeholder back to the recorded size and mtime.
    virtual void repairStub(std::uint64_t id, std::int64_t size, std::int64_t mtime);
    // The id of the regular file at a relative path.
    virtual std::optional<std::uint64_t> fileAtPath(const std::string& path);
    // The relative path of a directory by its id; "" for the root.
    virtual std::optional<std::string> directoryPath(std::uint64_t directoryID);

    // Visits every regular file of the folder; throws when the walk cannot start, or
    // cannot read a folder on its way, rather than leave that folder's files out.
    virtual void enumerate(const Visitor& visitor) = 0;
    // Free bytes for the user and total bytes of the volume; (0, 0) when unknown.
    virtual DiskSpace diskSpace() = 0;

    // True when the host itself keeps this file's content, so it must never be freed.
    virtual bool keepsContent(std::uint64_t id);
    // How many frees may run on this host at once.
    virtual int freeConcurrency() const;
    // The content check works on a host that keeps the folder's files itself (the tree host):
    // it hashes them and puts a lost one back. False for any other host, which answers
    // nothing to `lookAtContent` and throws from `place`.
    virtual bool checksContent() const;
    // What the check finds of a file recorded with `size` and `mtime`: gone, changed since
    // (another size or time; not read), or read, with the SHA-256 (lower-case hex) of its
    // content, nothing when it could not be read. A file that changes while it is read counts
    // as changed. Throws when the host cannot look at it.
    struct ContentLook {
        enum class Kind { missing, changed, read };
        Kind kind = Kind::missing;
        std::optional<std::string> digest;
    };
    virtual ContentLook lookAtContent(std::uint64_t id, std::int64_t size, std::int64_t mtime);
    // Moves the regular file at `source` to the relative `path`, making the folders on the
    // way, and gives it `mtime`; the id it has there. Nothing, leaving `source` as it is,
    // when something is at `path` already. Throws PosixError.
    virtual std::optional<std::uint64_t> place(const std::string& path, const std::filesystem::path& source,
                                               std::int64_t mtime);
    // Asks the host to bring a freed file back by its own means; false when the engine
    // must fetch and restore the content itself.
    virtual bool recall(std::uint64_t id, std::stop_token stop);
};

} // namespace vornhale
