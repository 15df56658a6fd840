#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/tree/RoomHost.hpp"
#include "core/tree/TreeIndex.hpp"
#include "platform/Files.hpp"
#include "platform/Log.hpp"

namespace vornhale {

// The host of a folder mounted as a volume: its files live in the folder's private tree
// directory (Rooms/<id>/tree). Files are named by inode number; the host finds their names
// in its index and opens them beneath the tree without following links, checking device
// and number of what it opened. A freed file keeps its name, size, times and mode, holds
// no data blocks and carries the extended attribute `stubAttribute` with its content hash.
//
// `stat` tells a stub by its holes, not by its block count: its `allocated` lies below the
// size exactly when the file has a hole. The walk of `enumerate` looks for holes only in
// files whose blocks fall short of their size.
//
// `stat`, `path` and `stubMark` answer nothing only for a file that is gone. A file that
// cannot be looked at (an unreadable folder on the way, an I/O error) throws PosixError:
// taken for gone, its record and a freed file's stored content would go.
//
// Every call opens and closes what it uses; the index has its own locks, so any thread may
// call at any time.
class TreeHost : public RoomHost {
public:
    // Marks freed files; the volume recognises them by it too.
    static constexpr const char* stubAttribute = "user.app.vornhale.stub";
    // read() gives whole content of files up to this size only (EFBIG beyond); readBlocks
    // reads any file in blocks.
    static constexpr std::int64_t readLimit = 64 << 20;
    static constexpr std::size_t readBlock = 1 << 20;

    // The tree's file system cannot hold freed files.
    class Unsuitable : public Error {
    public:
        using Error::Error;
    };

    // Creates the tree directory when missing and checks that its file system keeps user
    // extended attributes and sparse files; its names are read at the first lookup. Throws
    // PosixError, or Unsuitable naming what the file system lacks.
    explicit TreeHost(const std::filesystem::path& tree);
    ~TreeHost() override;

    // The tree directory's real path, its device and its own inode number.
    const std::filesystem::path& tree() const { return tree_; }
    dev_t dev() const { return dev_; }
    std::uint64_t rootIno() const { return rootIno_; }

    // The presenting layer changed entries of a directory (created, linked, renamed or
    // removed a name there): its names are read again at once. Lookups find changes made
    // past the host anyway, a little later.
    void noteEntriesChanged(std::uint64_t directory);
    // The presenting layer removed the name `name` of a directory: it goes from the names
    // known, without reading the directory again.
    void noteEntryRemoved(std::uint64_t directory, const std::string& name);
    // The presenting layer made the name `name` in a directory (a file, a directory, a link
    // of either kind): that one name is looked at and taken in, without reading the
    // directory again.
    void noteEntryAdded(std::uint64_t directory, const std::string& name);
    // The presenting layer renamed `fromName` of one directory to `toName` of another (or
    // the same), replacing or exchanging what that name held: both names are looked at again.
    void noteEntryMoved(std::uint64_t from, const std::string& fromName, std::uint64_t to, const std::string& toName);
    // What keeping the names costs: the items the index has statted so far.
    std::uint64_t indexStats() const { return index_->statCount(); }
    // The presenting layer still serves a file whose last name is gone, through `fd`: until
    // released, its content is reached through a copy of that descriptor (stat, path and the
    // walk still find nothing, as for any file without a name).
    void holdRemoved(std::uint64_t id, int fd);
    void releaseRemoved(std::uint64_t id);

    std::optional<HostFile> stat(std::uint64_t id) override;
    std::optional<std::string> path(std::uint64_t id) override;
    std::optional<Look> look(std::uint64_t id, bool withPath) override;
    HostFile snapshot(std::uint64_t id, const std::filesystem::path& destination) override;
    HostFile snapshot(std::uint64_t id, const std::filesystem::path& destination,
                      const files::CopyProgress& copied) override;
    std::pair<Bytes, HostFile> read(std::uint64_t id) override;
    std::pair<Bytes, HostFile> readAtMost(std::uint64_t id, std::size_t limit) override;
    HostFile readBlocks(std::uint64_t id, std::size_t block, const BlockSink& sink) override;
    Bytes header(std::uint64_t id, std::size_t count) override;
    bool free(std::uint64_t id, const HostFile& expecting, const std::string& mark) override;
    void restore(std::uint64_t id, const Bytes& data, std::int64_t offset) override;
    void finishRestoring(std::uint64_t id, std::int64_t mtime) override;
    void finishRestoringAll(std::span<const Restored> files, const RestoreEnded& ended) override;
    void takeBack(std::uint64_t id, std::int64_t mtime) override;
    bool marksStubs() const override { return true; }
    std::optional<std::string> stubMark(std::uint64_t id) override;
    void setStubMark(std::uint64_t id, const std::optional<std::string>& mark) override;
    void repairStub(std::uint64_t id, std::int64_t size, std::int64_t mtime) override;
    std::optional<std::uint64_t> fileAtPath(const std::string& path) override;
    std::optional<std::string> directoryPath(std::uint64_t directoryID) override;
    void enumerate(const Visitor& visitor) override;
    DiskSpace diskSpace() override;
    bool checksContent() const override { return true; }
    ContentLook lookAtContent(std::uint64_t id, std::int64_t size, std::int64_t mtime) override;
    std::optional<std::uint64_t> place(const std::string& path, const std::filesystem::path& source,
                                       std::int64_t mtime) override;

private:
    // A file found by its number: an O_PATH descriptor checked to be it, and its name.
    struct Located {
        files::Fd fd;
        std::string path;
        struct statx facts;
    };

    // Nothing only when the file is gone (no name leads to it any more); throws PosixError,
    // naming `what`, when a name that may lead to it cannot be looked at.
    std::optional<Located> locate(std::uint64_t id, const char* what);
    // The same for a change or a read of content, which also reaches a held removed file.
    std::optional<Located> locateContent(std::uint64_t id, const char* what);
    // Opens the located file again for reading or writing; sets errno on failure.
    // `seen`, when given, takes the facts of the descriptor opened.
    files::Fd reopen(const Located& file, int flags, struct statx* seen = nullptr) const;
    // A file opened for a read of its content, with the facts it is read against.
    struct Reading {
        files::Fd fd;
        struct statx before {};
    };
    Reading openToRead(std::uint64_t id);
    // The facts of the content read, `done` bytes of it; EAGAIN when it moved meanwhile.
    static HostFile endRead(const Reading& reading, std::uint64_t id, std::int64_t done);
    // Runs `steps` on the file opened read-write, making a read-only file owner-writable
    // for the time of the change.
    template <typename Steps> auto changing(std::uint64_t id, const char* what, Steps&& steps);
    void probe();
    // Block counts hide holes behind attribute blocks and show holes in compressed files:
    // an allocation below the size is reported exactly when the file has a hole.
    static void checkHoles(HostFile& file, int openFile);

    std::filesystem::path tree_;
    files::Fd root_; // O_PATH
    dev_t dev_ = 0;
    std::uint64_t rootIno_ = 0;
    std::unique_ptr<TreeIndex> index_;
    std::mutex heldLock_;
    std::unordered_map<std::uint64_t, files::Fd> held_;
    const Logger log_{"app.kelvo.vornhale", "host"};
};

} // namespace vornhale
