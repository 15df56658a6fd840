#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

struct fuse;

namespace vornhale::testing {

// A FUSE file system, served by a thread of the test process, that passes
// every call through to a backing folder and, on cue, fails the syncs of
// files or folders: how a test sees what code does when data cannot be made
// durable. Needs root and /dev/fuse; throws std::runtime_error when the
// mount fails. Unmounted when the object goes.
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

    static bool possible();

    // Used by the file system's callbacks.
    const std::filesystem::path& backing() const { return backing_; }
    int fileSyncError() const { return fileSyncError_; }
    int folderSyncError() const { return folderSyncError_; }

private:
    std::filesystem::path backing_;
    std::filesystem::path mountPoint_;
    std::atomic<int> fileSyncError_{0};
    std::atomic<int> folderSyncError_{0};
    ::fuse* fuse_ = nullptr;
    std::thread loop_;
};

} // namespace vornhale::testing
