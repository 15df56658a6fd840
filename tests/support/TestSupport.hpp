#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace vornhale::testing {

namespace fs = std::filesystem;

// A fresh folder under $TMPDIR, removed with everything in it when the object goes.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "vornhale-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const fs::path& p) const { return path_ / p; }

private:
    fs::path path_;
};

struct CommandResult {
    int exitCode = -1;
    std::string output; // standard output and standard error together
};

// Runs a shell command line and collects its output.
CommandResult run(const std::string& commandLine);

// Reads a database with the sqlite3 tool, read-only, as another program beside the engine
// would: its exit code, and its output without the closing line breaks.
CommandResult sqliteReadOnly(const fs::path& database, const std::string& statement);

// Quotes text for a POSIX shell.
std::string shellQuote(const std::string& text);

// Shell commands, for the start of a mount namespace of a test's own, that detach the FUSE
// mounts it was given a copy of. A copy keeps the mount's connection alive for as long as
// the namespace lives, so another test's volume, detached by that test, would never end its
// serving loop, and its stop would wait for a server started by someone else. A mount at
// `keep` stays. Ends in "; ".
std::string detachCopiedFuseMounts(const fs::path& keep = {});

// Writes text to a file, creating parent folders.
// The value of an environment variable, empty when it is not set.
std::string environmentValue(const char* name);

// The source tree: $VORNHALE_SOURCE_DIR as ctest sets it, else the one this build came from.
fs::path sourceRoot();

void writeText(const fs::path& path, const std::string& text);
std::string readText(const fs::path& path);

// Prints each step of a long test to its output with the seconds since the clock was made;
// a run cut off at its bound shows where it stood.
class StepClock {
public:
    void operator()(const std::string& step) const;

private:
    std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
};

// True when the test may skip for want of a peer: never under CI=true, where a
// missing peer fails the run instead.
bool mayskipMissingPeer();

} // namespace vornhale::testing

// Skips (locally) or fails (under CI) when `condition` does not hold.
#define VORNHALE_REQUIRE_PEER(condition, what)                                                                         \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            if (::vornhale::testing::mayskipMissingPeer()) GTEST_SKIP() << "missing " << what;                         \
            FAIL() << "missing test peer under CI: " << what;                                                          \
        }                                                                                                              \
    } while (0)
