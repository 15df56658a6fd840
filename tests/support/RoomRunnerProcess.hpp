#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vornhale::testing {

namespace fs = std::filesystem;

// The room runner started as a real process, its output appended to a log file. Killed by
// its pid when the object goes without a stop, so no test leaves a runner behind.
class RoomRunnerProcess {
public:
    struct Options {
        fs::path container{};
        std::string room = "R1";
        fs::path log{};
        // A file whose number of seconds the runner's clock runs ahead of the system's.
        std::optional<fs::path> clockOffsetFile{};
        // Empty: the runner built beside the test program.
        fs::path program{};
        // Passed to the runner after the ones above, e.g. {"--tend-interval", "0.2"}.
        std::vector<std::string> extraArguments{};
        // How long a stop waits for the process to end before it kills it.
        std::chrono::milliseconds stopBound = std::chrono::seconds(60);
    };

    explicit RoomRunnerProcess(Options options);
    ~RoomRunnerProcess();
    RoomRunnerProcess(const RoomRunnerProcess&) = delete;
    RoomRunnerProcess& operator=(const RoomRunnerProcess&) = delete;

    // The process id; -1 once it was stopped.
    pid_t pid() const { return pid_; }
    // Sends the signal and waits for the process: its exit code, -1 when it did not exit
    // normally (or was already stopped), -2 when it did not end within the bound and was killed.
    int stop(int signal);
    // What the runner wrote to its log so far ("" before it wrote anything).
    std::string output() const;

    // The runner of this build: in the tools folder beside the running test program.
    static fs::path builtProgram();

private:
    Options options_;
    pid_t pid_ = -1;
};

} // namespace vornhale::testing
