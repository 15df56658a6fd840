#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/config/AppConfig.hpp"

namespace vornhale {

// Mounting and unmounting a kept folder's volume with the vornhale-fs program.

struct ProgramResult {
    int status = -1;     // the exit status; -1 when the program did not start or did not exit
    std::string output;  // standard output and standard error together, trimmed
    bool operator==(const ProgramResult&) const = default;
};

// Runs the program with the arguments (no shell) and gives its status and output once it
// exits. The output is read while the program runs, so a talkative one is never held back;
// it ends with the program, not with the pipe, which a child left serving may keep open.
ProgramResult run(const std::filesystem::path& program, const std::vector<std::string>& arguments);

// The running program's own path; empty when it cannot be read.
std::filesystem::path thisExecutable();

// What mounting uses of the system; tests point it elsewhere.
struct FileSystemSetup {
    std::optional<std::filesystem::path> program; // vornhale-fs; beside this executable when absent
    std::filesystem::path device = "/dev/fuse";
    std::chrono::milliseconds attemptWait{700}; // the first wait between mount attempts, growing by itself
    std::chrono::milliseconds unmountWait{60000}; // for the serving process to let fs.lock go

    static FileSystemSetup& current();
    std::filesystem::path fileSystemProgram() const;
};

// vornhale-fs's exit statuses the mount decides by.
inline constexpr int fuseUnavailableStatus = 69;
inline constexpr int stillServedStatus = 75;

// Mounts the folder's volume at its place and gives the mount point; a volume mounted already
// is given as it is. Throws RoomError: extensionDisabled when FUSE cannot be used, mountFailed
// with the program's output otherwise. `stop` shortens the waits between attempts.
std::filesystem::path mountVolume(const RoomConfig& room, std::stop_token stop = {});

// Unmounts the folder's volume and waits for its serving process to let the folder go;
// RoomError::busy when it stays mounted or served.
void unmountVolume(const RoomConfig& room);

} // namespace vornhale
