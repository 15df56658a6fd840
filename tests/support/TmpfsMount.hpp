#pragma once

#include <filesystem>
#include <string>

namespace vornhale::testing {

// A tmpfs mounted at a folder for the life of the object: a second file system
// (or a small, full or read-only one) for tests run as root. Creates the
// folder; throws std::runtime_error when the mount fails.
class TmpfsMount {
public:
    explicit TmpfsMount(std::filesystem::path at, const std::string& options = "size=64m", unsigned long flags = 0);
    ~TmpfsMount();
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Unmounts now (a second call does nothing).
    void unmount();

    // Whether this process may mount (it runs as root).
    static bool possible();

private:
    std::filesystem::path path_;
    bool mounted_ = false;
};

} // namespace vornhale::testing
