#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/config/AppConfig.hpp"

namespace vornhale {

// What the volume of a kept folder asks of the folder's room engine, and what the file
// system that loads the folder does with it. File ids are the inode numbers of the
// folder's tree; times are nanoseconds since 1970. Every call may come from any thread;
// none is made while the volume holds its own lock.
class VolumeEngine {
public:
    // What a freed file shows instead of its stub's own size and times.
    struct Overrides {
        std::optional<std::int64_t> size;
        std::optional<std::int64_t> mtime;
        std::optional<std::int64_t> ctime;
        bool operator==(const Overrides&) const = default;
    };

    virtual ~VolumeEngine();

    // Runs the engine's loop; a running engine ignores a second start.
    virtual void start() = 0;
    // Ends the loop, records the last changes and marks the state database clean; blocks until done.
    virtual void stop() = 0;
    virtual void apply(const RoomConfig& room, const std::vector<ProviderEntry>& providers, bool paused) = 0;
    // Commands may be waiting in the folder's inbox.
    virtual void nudge() = 0;

    // True when the content is present: the access is counted and must be ended once.
    // False (nothing counted) when the file is freed or being freed.
    virtual bool beginAccess(std::uint64_t id, bool writing) = 0;
    // Waits for a free under way, counts a reader and makes the range present. On failure
    // nothing stays counted and the error (EngineError, ProviderError, PosixError) is thrown.
    virtual void beginRead(std::uint64_t id, std::int64_t offset, std::int64_t length) = 0;
    // The same for a writer; with needsContent the whole content is brought back first.
    virtual void beginWrite(std::uint64_t id, bool needsContent) = 0;
    virtual void endAccess(std::uint64_t id, bool writing) = 0;
    // Counts one open of the file until its release (didClose with the same `writing`), so
    // that an open file is never freed. Waits while a free of the file is under way; fetches
    // nothing (each read and write asks for what it needs).
    virtual void didOpen(std::uint64_t id, bool writing) = 0;
    virtual void didClose(std::uint64_t id, bool writing) = 0;
    // Whether the whole content is on disk; asked of a file held open, which is not freed
    // while it stays open. Costs no database query. An engine that cannot tell says no.
    virtual bool isPresent(std::uint64_t id) {
        (void)id;
        return false;
    }
    // Told after the engine changed a file underneath the volume: its shown attributes, and
    // with `content` its bytes too (freed, or written over by a repair). Never told with
    // `content` while a read or write of that file waits for the engine. Null stops it.
    using ContentWatcher = std::function<void(std::uint64_t id, bool content)>;
    virtual void watchContent(ContentWatcher watcher) { (void)watcher; }

    // The entries of a directory changed through the volume (a name was made, linked,
    // renamed or removed there): the host, which finds files by their names, reads them
    // again. Comes before the engine is told what happened to the files.
    virtual void noteEntriesChanged(std::uint64_t directory) = 0;
    // A name was removed from a directory through the volume: a host that keeps names can
    // drop it alone rather than read the whole directory again, once for each file of an
    // rm -rf.
    virtual void noteEntryRemoved(std::uint64_t directory, const std::string& name) {
        (void)name;
        noteEntriesChanged(directory);
    }
    // A name was made in a directory through the volume (create, mknod, mkdir, symlink,
    // link): taken in alone, rather than by reading the directory again for each file of a
    // cp -r.
    virtual void noteEntryAdded(std::uint64_t directory, const std::string& name) {
        (void)name;
        noteEntriesChanged(directory);
    }
    // A name was renamed through the volume, from `fromName` of one directory to `toName` of
    // another or the same one, over what that name held or exchanged with it.
    virtual void noteEntryMoved(std::uint64_t from, const std::string& fromName, std::uint64_t to,
                                const std::string& toName) {
        (void)fromName;
        (void)toName;
        noteEntriesChanged(from);
        if (to != from) noteEntriesChanged(to);
    }
    virtual void noteChange(std::uint64_t id) = 0;
    // A file was made under `id` (create, mknod): whatever the engine still kept under that
    // number was a file that is gone, and goes before the creation is answered. Counts as a
    // change of the new file.
    virtual void noteCreated(std::uint64_t id) = 0;
    virtual void noteMoved(std::uint64_t id) = 0;
    // `directory` is the directory's inode number (the tree's own for its top).
    virtual void noteLinked(std::uint64_t id, std::uint64_t directory, const std::string& name) = 0;
    virtual void noteFolderMoved() = 0;
    virtual bool hasSeveralNames(std::uint64_t id) = 0;
    // The file's last name is gone while it is still open (see holdRemoved); noteDeleted
    // follows once its last open is released.
    virtual void noteRemoved(std::uint64_t id) = 0;
    // The file's last name is gone and no open of it is left: its number may be given to a
    // new file as soon as the removal (or the last release) is answered, so the engine lets
    // go of everything it kept under it before this returns.
    virtual void noteDeleted(std::uint64_t id) = 0;
    // The file's last name is gone while it is open: until releaseRemoved, its content is
    // reached through (a copy of) `fd`, the volume's own descriptor of it. Told before
    // noteRemoved, released before the last didClose.
    virtual void holdRemoved(std::uint64_t id, int fd) = 0;
    virtual void releaseRemoved(std::uint64_t id) = 0;

    // Sets the time a freed file shows, without fetching it; false when the file is not freed.
    virtual bool setFreedModificationTime(std::uint64_t id, std::int64_t mtime) = 0;
    // A freed file's old content is no longer wanted (it was truncated to nothing).
    virtual void discardContent(std::uint64_t id) = 0;
    // The full size of every file the folder holds, freed ones included.
    virtual std::int64_t contentBytes() = 0;
    virtual Overrides attributeOverrides(std::uint64_t id) = 0;
    // Whether attributeOverrides can answer anything for any file.
    virtual bool hasOverrides() = 0;
};

} // namespace vornhale
