#pragma once

#include <cstdint>
#include <filesystem>

namespace vornhale::testing {

// A small ext4 of the test's own, made in an image file and mounted through a loop device at
// a folder for the life of the object, for tests run as root. Unlike the shared temporary file
// system it has no other process making files on it, and ext4 gives the lowest free inode
// number to the next file made, so a removed file's number goes to the next new one. The
// folder is empty, as a fresh one is. Creates the folder; throws std::runtime_error with the
// tools' words when the file system cannot be made or mounted.
class Ext4Mount {
public:
    Ext4Mount(std::filesystem::path image, std::filesystem::path at, std::uintmax_t bytes = 32 << 20);
    ~Ext4Mount();
    Ext4Mount(const Ext4Mount&) = delete;
    Ext4Mount& operator=(const Ext4Mount&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Unmounts now and removes the image (a second call does nothing).
    void unmount();

    // Whether this process may make one: it runs as root, mkfs.ext4 is there and so are loop devices.
    static bool possible();

private:
    std::filesystem::path image_;
    std::filesystem::path path_;
    bool mounted_ = false;
};

} // namespace vornhale::testing
