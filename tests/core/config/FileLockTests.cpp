/*
 * Runs FileLock against real flock locks, taken both inside this process and by other processes.
 * The outside party is the flock(1) tool, used as a one-shot probe through freeForFlockTool or as
 * a FlockHolder that keeps the lock until it is released or destroyed. Tests that start the tool
 * first state that need with VORNHALE_REQUIRE_PEER. Every test works in its own TempDir, so no
 * lock is shared between tests.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <sys/stat.h>

#include "core/config/FileLock.hpp"
#include "support/FlockHolder.hpp"
#include "support/TestSupport.hpp"

using namespace vornhale;
using namespace vornhale::testing;

namespace {

// Whether flock(1) could take the lock at once from another process.
bool freeForFlockTool(const fs::path& path) {
    // With -n the tool fails at once instead of queueing, and -x asks for the exclusive lock, so
    // even a shared lock held elsewhere gives false. The probe's own lock ends as soon as the
    // command "true" exits.
    return run("flock -n -x " + shellQuote(path.string()) + " true").exitCode == 0;
}

} // namespace

TEST(FileLock, CreatesPrivateFileAndExcludesOtherProcesses) {
    VORNHALE_REQUIRE_PEER(flockToolAvailable(), "flock(1)");
    TempDir dir;
    const fs::path file = dir / "config.json.lock";
    // The second argument allows creating the file, the third allows waiting for the lock.
    auto lock = FileLock::acquire(file, true, true);
    ASSERT_NE(lock, nullptr);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits, so only the permissions are compared: read and write for
    // the owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_FALSE(freeForFlockTool(file));
    EXPECT_TRUE(FileLock::isHeld(file));
    // The object stays alive here, so the lock must be freed by release() itself and not by the
    // destructor.
    lock->release();
    lock->release(); // harmless again
    EXPECT_TRUE(freeForFlockTool(file));
    EXPECT_FALSE(FileLock::isHeld(file));
    EXPECT_TRUE(fs::exists(file)); // lock files are never deleted
}

TEST(FileLock, NotCreatingGivesNothingForMissingFile) {
    TempDir dir;
    EXPECT_EQ(FileLock::acquire(dir / "missing", false, false), nullptr);
    // Waiting applies to a lock, not to the file: a missing path must return null here too instead
    // of blocking.
    EXPECT_EQ(FileLock::acquire(dir / "missing", false, true), nullptr);
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(FileLock, TwoLocksInOneProcessExclude) {
    TempDir dir;
    const fs::path file = dir / "app.lock";
    auto first = FileLock::acquire(file, true, false);
    ASSERT_NE(first, nullptr);
    // An flock lock belongs to the open file description, so a second open conflicts even within
    // one process.
    EXPECT_EQ(FileLock::acquire(file, true, false), nullptr);
    first.reset(); // destruction releases
    EXPECT_NE(FileLock::acquire(file, true, false), nullptr);
}

TEST(FileLock, NonWaitingGivesUpAfterFiveAttempts) {
    VORNHALE_REQUIRE_PEER(flockToolAvailable(), "flock(1)");
    TempDir dir;
    const fs::path file = dir / "app.lock";
    FlockHolder holder(file);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(FileLock::acquire(file, true, false), nullptr);
    // Four pauses of 10 ms lie between the five attempts.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
    holder.release();
    EXPECT_NE(FileLock::acquire(file, true, false), nullptr);
}

TEST(FileLock, WaitingLockBlocksUntilFlockToolLetsGo) {
    VORNHALE_REQUIRE_PEER(flockToolAvailable(), "flock(1)");
    TempDir dir;
    const fs::path file = dir / "config.json.lock";
    FlockHolder holder(file);
    auto pending = std::async(std::launch::async, [&] { return FileLock::acquire(file, true, true); });
    // Without this step the check below could see a timeout merely because the new thread had not
    // yet reached the lock.
    ASSERT_TRUE(waitForFlockWaiter(file));
    EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    holder.release();
    auto lock = pending.get();
    ASSERT_NE(lock, nullptr);
    EXPECT_FALSE(freeForFlockTool(file));
}

TEST(FileLock, IsHeldSeesOtherProcessesAndLeavesNoLock) {
    VORNHALE_REQUIRE_PEER(flockToolAvailable(), "flock(1)");
    TempDir dir;
    const fs::path file = dir / "app.lock";
    EXPECT_FALSE(FileLock::isHeld(file));
    EXPECT_FALSE(fs::exists(file)); // never creates
    vornhale::testing::writeText(file, "");
    EXPECT_FALSE(FileLock::isHeld(file));
    EXPECT_TRUE(freeForFlockTool(file)); // the probe's shared lock went with its descriptor
    {
        FlockHolder holder(file);
        EXPECT_TRUE(FileLock::isHeld(file));
    }
    EXPECT_FALSE(FileLock::isHeld(file));
    // A reader holding a shared lock is no holder of the exclusive one.
    FlockHolder reader(file, "-s");
    // The probe's shared lock can coexist with the reader's, so isHeld says false where
    // freeForFlockTool would find the file taken.
    EXPECT_FALSE(FileLock::isHeld(file));
}

TEST(FileLock, LocksADirectoryWithoutCreating) {
    VORNHALE_REQUIRE_PEER(flockToolAvailable(), "flock(1)");
    TempDir dir;
    const fs::path room = dir / "Rooms" / "R1";
    fs::create_directories(room);
    auto lock = FileLock::acquire(room, false, false);
    ASSERT_NE(lock, nullptr);
    EXPECT_TRUE(FileLock::isHeld(room));
    EXPECT_FALSE(freeForFlockTool(room));
    lock.reset();
    EXPECT_FALSE(FileLock::isHeld(room));
}
