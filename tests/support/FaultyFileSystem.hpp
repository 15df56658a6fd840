#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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

    static bool possible();

    // Used by the file system's callbacks.
    const std::filesystem::path& backing() const { return backing_; }
    int fileSyncError() const { return fileSyncError_; }
    int folderSyncError() const { return folderSyncError_; }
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
    ::fuse* fuse_ = nullptr;
    std::thread loop_;
};

} // namespace vornhale::testing
