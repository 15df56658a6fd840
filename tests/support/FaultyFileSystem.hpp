#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>

struct fuse;

namespace vornhale::testing {

// A FUSE file system, served by a thread of the test process, that passes
// every call through to a backing folder and, on cue, fails the syncs of
// files or folders: how a test sees what code does when data cannot be made
// durable. On cue it also fails every call on one name and what lies below
// it, as a disk that cannot read a folder does (root gets past permissions,
// not past this). Files keep the backing folder's inode numbers, and nothing
// is cached by the kernel, so a switch takes effect at once. Needs root and
// /dev/fuse; throws std::runtime_error when the mount fails. Unmounted when
// the object goes.
class FaultyFileSystem {
public:
    FaultyFileSystem(std::filesystem::path backing, std::filesystem::path mountPoint);
    ~FaultyFileSystem();
    FaultyFileSystem(const FaultyFileSystem&) = delete;
    FaultyFileSystem& operator=(const FaultyFileSystem&) = delete;

    const std::filesystem::path& path() const { return mountPoint_; }

    // From now on fsync of files (or of folders) fails with this errno; 0 lets them pass.
    void failFileSyncs(int error) { fileSyncError_ = error; }
    void failFolderSyncs(int error) { folderSyncError_ = error; }
    // From now on every call on `path` (relative to the mount, "a/b") or below it fails with
    // this errno, looking it up and statting it included; 0 lets them pass again.
    void failBelow(const std::string& path, int error);
    // The errno a call on the mount's absolute `path` ("/a/b/c") fails with; 0 for none.
    int failureAt(const char* path) const;

    // The next making of the folder `path` (relative, "a/b") fails with this errno, and only
    // that one, as a disk that fails a write now and then; `mkdirFailurePending` tells whether
    // it is still to come.
    void failNextMkdir(const std::string& path, int error);
    bool mkdirFailurePending() const;
    // Called by mkdir: the errno the making of `path` ("/a/b") fails with, the cue spent; 0 for none.
    int takeMkdirFailure(const char* path);

    // From now on what is written to files at or below `path` (relative, "a/b") reaches the
    // disk with its first byte changed, as a disk that damages data would store it; "" ends it.
    void alterWritesBelow(const std::string& path);
    bool altersWritesAt(const char* path) const;

    // A disk that loses what it had not made durable when the power goes. While this mode is
    // on, every file is remembered as it last was on stable storage (its data with its holes,
    // length, modification time and extended attributes) from its first change after the last
    // fsync or fdatasync of it, and every name created in a folder since that folder's last
    // sync is remembered as new. Renames and removals stand as made.
    void forgetUnsyncedWrites(bool on);
    // The power goes: every file changed since its last sync is put back as it was then, and
    // every name still new goes; until `restorePower` every call fails with EIO, as a dead disk
    // answers whatever was still using it. Gives the number of files and names put back.
    int cutPower();
    void restorePower();
    // From now on the power goes right after the `count`-th removal of an extended attribute
    // (0: never), as it would between two steps of whatever removes them one at a time.
    void cutPowerAfterRemovedAttributes(int count) { removalsBeforeCut_ = count; }
    // Counts a removal made; true when the power is to go now.
    bool countRemovedAttribute() { return removalsBeforeCut_ > 0 && --removalsBeforeCut_ == 0; }

    // From now on the removal of the folder at `path` (relative, "a/b") waits, as a slow disk
    // would keep it, until `releaseRemoval`; "" holds none. `awaitHeldRemoval` waits until a
    // removal waits there, and tells whether one came within `bound`.
    void holdRemovalOf(const std::string& path);
    bool awaitHeldRemoval(std::chrono::milliseconds bound);
    void releaseRemoval();
    // Called by rmdir: waits while the removal of `path` ("/a/b") is held.
    void waitIfHeld(const char* path);
    // The same for the listing of the folder at `path`, as a slow disk reads a big folder.
    // The file system serves one call at a time: while a listing waits, every other call
    // through the mount waits behind it.
    void holdListingOf(const std::string& path);
    bool awaitHeldListing(std::chrono::milliseconds bound);
    void releaseListing();
    // Called by readdir.
    void waitIfListingHeld(const char* path);

    static bool possible();

    // Used by the file system's callbacks.
    const std::filesystem::path& backing() const { return backing_; }
    int fileSyncError() const { return fileSyncError_; }
    int folderSyncError() const { return folderSyncError_; }
    bool powerCut() const { return powerCut_; }
    // Calls of the file system hold this shared; cutting the power holds it alone.
    std::shared_mutex& callLock() { return callLock_; }
    // Before a change of the file open as backing descriptor `fd` (or at backing `path`).
    void noteChange(int fd);
    void noteChange(const std::filesystem::path& path);
    // A file made at the mount's `path` whose backing descriptor is `fd`: new, and empty on disk.
    void noteCreated(const char* path, int fd);
    void noteFolderMade(const char* path);
    void noteSynced(int fd);
    void noteFolderSynced(const char* path);
    // Folders opened through the mount and not yet released.
    std::atomic<int> openFolders{0};

private:
    std::filesystem::path backing_;
    std::filesystem::path mountPoint_;
    std::atomic<int> fileSyncError_{0};
    std::atomic<int> folderSyncError_{0};
    mutable std::mutex failingLock_;
    std::string failing_; // "/a/b"
    int failingError_ = 0;
    std::string failingMkdir_; // "/a/b"; empty for none
    int failingMkdirError_ = 0;
    std::string altering_; // "/a/b"; empty for none
    // A call held at a path ("/a/b"; empty for none), and whether one waits there now.
    struct Hold {
        std::string path;
        bool waiting = false;
    };
    void hold(Hold& hold, const std::string& path);
    bool awaitHeld(Hold& hold, std::chrono::milliseconds bound);
    void waitIfHeld(Hold& hold, const char* path);
    Hold removalHold_;
    Hold listingHold_;
    std::condition_variable holdChanged_;
    // What forgetting unsynced writes keeps: per backing inode, a descriptor of the file and
    // a copy of it as last synced; the names made since their folder's last sync.
    struct Synced {
        int fd = -1;
        std::filesystem::path copy;
        bool operator==(const Synced&) const = default;
    };
    std::atomic<bool> forgetting_{false};
    std::atomic<bool> powerCut_{false};
    std::atomic<bool> keepFailed_{false};
    std::atomic<int> removalsBeforeCut_{0};
    std::mutex syncedLock_;
    std::map<std::uint64_t, Synced> synced_;
    std::set<std::string> newNames_; // mount paths, "/a/b"
    std::filesystem::path copies_;
    std::shared_mutex callLock_;
    ::fuse* fuse_ = nullptr;
    std::thread loop_;
};

} // namespace vornhale::testing
