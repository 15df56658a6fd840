#pragma once

#include <filesystem>
#include <string>

namespace vornhale::testing {

// The "rclone serve webdav" that scripts/with-services starts on loopback (see
// scripts/rclone-for-tests), behind Basic authentication. Tests share it, so each
// works below a folder of its own.
class RcloneServer {
public:
    // The running server, or none when the environment names none.
    static const RcloneServer* get();

    std::string url; // http://127.0.0.1:<port>
    std::filesystem::path root; // the folder it serves, on disk
    std::string user;
    std::string password;
};

} // namespace vornhale::testing

// Skips (locally) or fails (under CI) when the rclone of scripts/with-services is not running.
#define VORNHALE_REQUIRE_RCLONE(rclone)                                                                                \
    VORNHALE_REQUIRE_PEER((rclone) != nullptr, "rclone serve webdav (run the tests under scripts/with-services)")
