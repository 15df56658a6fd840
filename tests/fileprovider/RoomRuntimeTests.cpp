/*
 * Boots runtimes for one domain over a real folder and database, and checks when they are shared,
 * stop, refuse to start and react to changes. A test typically acquires a runtime, alters
 * something outside it, such as the configuration or the retirement record, and waits for the
 * effect, because the runtime notices such changes by itself after a while. The registry of
 * running runtimes and the lock on fs.lock show who serves the folder at a given moment. Waits
 * with a limit bound how long a reaction may take; plain sleeps leave time for something unwanted
 * to show itself.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <future>

#include "RuntimeWorld.hpp"
#include "core/engine/RoomCommand.hpp"
#include "core/engine/RoomStatus.hpp"
#include "support/FlockHolder.hpp"

namespace vornhale {
namespace {

using namespace vornhale::testing;

// Tells whether an item was touched: tests compare the number before and after a change. The item
// must exist, as it is dereferenced unchecked.
std::int64_t sequenceOf(RoomRuntime& runtime, std::int64_t id) { return runtime.replica().items().item(id)->sequence; }

TEST_F(RuntimeTest, TwoObjectsShareOneRuntimeThatStopsOnceIdle) {
    const auto first = RoomRuntime::acquire(domain);
    const auto second = RoomRuntime::acquire(domain);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->users(), 2);
    EXPECT_EQ(RoomRuntime::registered(domain.identifier), first);

    first->relinquish();
    // Long enough for an idle runtime to be noticed and stopped, so still running here means that
    // the remaining user counts.
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(first->isStopping()) << "one object still holds it";
    second->relinquish();
    ASSERT_TRUE(within(5s, [&] { return RoomRuntime::registered(domain.identifier) == nullptr; }));
    EXPECT_TRUE(first->isStopping());
    first->waitUntilStopped();
    // The mark is written as part of stopping, so it can be read only after waitUntilStopped().
    // The test's own pointer keeps the object usable though it has left the registry.
    EXPECT_EQ(sqliteReadOnly(layout().database(), "SELECT value FROM meta WHERE key = 'clean'").output, "1");

    // A stopped runtime is not revived: the same domain gets a new object whose user count starts
    // at one.
    const auto again = RoomRuntime::acquire(domain);
    EXPECT_NE(again, first);
    EXPECT_EQ(again->users(), 1);
}

TEST_F(RuntimeTest, RetiringStopsAHeldRuntimeAndKeepsAnyFromBooting) {
    const auto runtime = RoomRuntime::acquire(domain);
    writeText(layout().retiring(), "{}");
    ASSERT_TRUE(within(5s, [&] { return RoomRuntime::registered(domain.identifier) == nullptr; }));
    // Nobody gave the runtime up; the retirement record alone ended it, unlike the idle stop,
    // which waits for the last user.
    EXPECT_EQ(runtime->users(), 1);
    runtime->waitUntilStopped();
    // The record still lies in the folder, so a new boot is refused; removing it below is enough
    // to be served again.
    EXPECT_THROW(RoomRuntime::acquire(domain), Unavailable);
    EXPECT_EQ(RoomRuntime::registered(domain.identifier), nullptr);
    fs::remove(layout().retiring());
    EXPECT_NE(RoomRuntime::acquire(domain), runtime);
}

TEST_F(RuntimeTest, OnlyARetirementRecordRetiresTheFolder) {
    // What the application would register again is served: no record was ever written so.
    for (const std::string text : {"", "{\"preserved\"", "[]", "\"preserved\""}) {
        // Nothing at all, a text cut short, a list and a bare string: none of them is a complete
        // JSON object.
        writeText(layout().retiring(), text);
        EXPECT_FALSE(RoomRuntime::isRetiring(layout())) << text;
    }
    // The bare string from the last round is still in the file, so both this boot and the running
    // runtime must disregard it.
    const auto runtime = RoomRuntime::acquire(domain);
    std::this_thread::sleep_for(1500ms); // a tick or more: it stays
    EXPECT_EQ(RoomRuntime::registered(domain.identifier), runtime);
    // An empty object, one with an empty value and one with an unfamiliar key all count. Being a
    // complete object decides, not what it holds.
    for (const std::string text : {"{}", "{\"preserved\":\"\"}", "{\"later\":1}"}) {
        writeText(layout().retiring(), text);
        EXPECT_TRUE(RoomRuntime::isRetiring(layout())) << text;
    }
    ASSERT_TRUE(within(5s, [&] { return RoomRuntime::registered(domain.identifier) == nullptr; }));
    runtime->waitUntilStopped();
    EXPECT_THROW(RoomRuntime::acquire(domain), Unavailable);
}

TEST_F(RuntimeTest, AnAcquisitionDuringAStopWaitsAndBootsAnew) {
    // Paused, the stop test needs no database; the engine's stop does, and waits here.
    changeConfig([](AppConfig& config) { config.paused = true; });
    const auto old = RoomRuntime::acquire(domain);
    std::atomic<bool> holding{false};
    std::thread holder([&] {
        // Occupies the database for 2.5 s from another thread. The flag is raised inside the call,
        // so the test goes on only once the database is really taken.
        old->replica().store().db()->perform([&] {
            holding = true;
            std::this_thread::sleep_for(2500ms);
        });
    });
    ASSERT_TRUE(within(2s, [&] { return holding.load(); }));
    writeText(layout().retiring(), "{}");
    ASSERT_TRUE(within(3s, [&] { return old->isStopping(); }));
    // With the record left in place the acquisition below would be refused instead of waiting.
    // Removing it does not call off the stop already under way.
    fs::remove(layout().retiring());
    EXPECT_EQ(RoomRuntime::registered(domain.identifier), old) << "its stop is held up";
    const auto start = std::chrono::steady_clock::now();
    // Blocks until the old runtime has gone. Handing out the old one would give the caller a
    // runtime that is stopping, and booting at once would meet its lock.
    const auto fresh = RoomRuntime::acquire(domain);
    const double waited = secondsSince(start);
    holder.join();
    EXPECT_NE(fresh, old);
    // Of the 2.5 s hold at least 0.4 s must be left when the acquisition begins, so the stop has
    // to be noticed within about 2.1 s.
    EXPECT_GE(waited, 0.4) << "the acquisition waited for the stop";
    EXPECT_EQ(RoomRuntime::registered(domain.identifier), fresh);
    EXPECT_FALSE(fresh->isStopping());
    EXPECT_TRUE(FileLock::isHeld(layout().root / "fs.lock"));
}

TEST_F(RuntimeTest, AFolderThatCannotBeServedRegistersNothing) {
    // Without an entry in the configuration there is no room to serve, and the refusal comes
    // before anything is created.
    changeConfig([](AppConfig& config) { config.rooms.clear(); });
    EXPECT_THROW(RoomRuntime::acquire(domain), Unavailable);
    EXPECT_EQ(RoomRuntime::registered(domain.identifier), nullptr);
    EXPECT_FALSE(fs::exists(layout().database())) << "no database is opened for a folder without an entry";

    changeConfig([&](AppConfig& config) { config.rooms.push_back(room()); });
    fs::create_directories(layout().root);
    {
        // Another process (vornhale-fs, a give-back) serves the folder.
        FlockHolder held(layout().root / "fs.lock");
        EXPECT_THROW(RoomRuntime::acquire(domain), Unavailable);
        EXPECT_EQ(RoomRuntime::registered(domain.identifier), nullptr);
        // The lock is taken before the database is opened, so a folder that another process serves
        // is left untouched.
        EXPECT_FALSE(fs::exists(layout().database()));
        held.release();
    }
    const auto runtime = RoomRuntime::acquire(domain);
    EXPECT_TRUE(FileLock::isHeld(layout().root / "fs.lock"));
}

#ifdef VORNHALE_FS_PROGRAM
// vornhale-fs serving the folder in the foreground, as the FSKit side would; ended by
// unmounting, and by its pid if that does not end it.
class VornhaleFs {
public:
    // The mount point must exist before the program starts. The child silences its output and
    // becomes vornhale-fs; _exit(127) is reached only when that fails, and ends the child without
    // running the exit handlers it shares with the test.
    VornhaleFs(const fs::path& resource, const fs::path& mountPoint) : mountPoint_(mountPoint) {
        fs::create_directories(mountPoint);
        pid_ = ::fork();
        if (pid_ == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execl(VORNHALE_FS_PROGRAM, "vornhale-fs", "-f", resource.c_str(), mountPoint.c_str(), nullptr);
            ::_exit(127);
        }
    }
    ~VornhaleFs() { end(); }
    void end() {
        // A second call does nothing, so a test may end the program early and leave the destructor
        // to run as well. It also covers a failed fork, whose -1 given to kill() would mean every
        // process it may signal.
        if (pid_ <= 0) return;
        run("fusermount3 -u " + shellQuote(mountPoint_.string()) + " 2>/dev/null");
        // Polls up to 1000 times with 10 ms between, about 10 s. waitpid() gives 0 while the child
        // runs, and the call that finds it ended also reaps it.
        for (int i = 0; i < 1000 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
        // If the loop has already reaped the child, this gives -1 and not 0, so a pid that may by
        // now belong to another process is not killed.
        if (::waitpid(pid_, nullptr, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            // A killed server cannot unmount itself; -z detaches the mount even if something still
            // uses it.
            run("fusermount3 -u -z " + shellQuote(mountPoint_.string()) + " 2>/dev/null");
        }
        pid_ = -1;
    }

private:
    fs::path mountPoint_;
    pid_t pid_ = -1;
};

TEST_F(RuntimeTest, AFolderServedByVornhaleFsIsUnavailable) {
    fs::create_directories(layout().root);
    // Mounted outside the room's own folder, which the program is serving.
    VornhaleFs served(layout().root, layout().root.parent_path().parent_path() / "mounted");
    ASSERT_TRUE(within(20s, [&] { return FileLock::isHeld(layout().root / "fs.lock"); }));
    EXPECT_THROW(RoomRuntime::acquire(domain), Unavailable);
    EXPECT_EQ(RoomRuntime::registered(domain.identifier), nullptr);
    served.end();
    // Needs no waiting: end() returns after the process is gone, and its lock goes with it.
    ASSERT_FALSE(FileLock::isHeld(layout().root / "fs.lock"));
    const auto runtime = RoomRuntime::acquire(domain);
    EXPECT_EQ(RoomRuntime::registered(domain.identifier), runtime);
}
#endif

TEST_F(RuntimeTest, ADomainWithoutAManagerIsUnavailable) {
    // The domain loses its manager and its registration before the acquisition, so neither can
    // supply one.
    fp::Manager::setOwnManager(domain.identifier, nullptr);
    fp::DomainRegistry::remove(domain.identifier);
    EXPECT_THROW(RoomRuntime::acquire(domain), Unavailable);
    EXPECT_EQ(RoomRuntime::registered(domain.identifier), nullptr);
}

TEST_F(RuntimeTest, ItemChangesWithinHalfASecondGiveOneSignal) {
    const auto runtime = RoomRuntime::acquire(domain);
    // Counted from here, since the boot may have signalled already.
    const int before = manager->signals();
    runtime->replica().itemsDidChange();
    // Stays inside the half second in which changes are gathered, so the second change must join
    // the first.
    std::this_thread::sleep_for(200ms);
    runtime->replica().itemsDidChange();
    ASSERT_TRUE(within(2s, [&] { return manager->signals() == before + 1; }));
    // A separate signal for the second change would have come by now.
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(manager->signals(), before + 1);
    // A failing signal is logged, and the next change signals again.
    manager->failSignals = true;
    // A failed attempt is counted too, hence before + 2. The failure must not leave the gathering
    // stuck, which the third signal proves.
    runtime->replica().itemsDidChange();
    ASSERT_TRUE(within(2s, [&] { return manager->signals() == before + 2; }));
    manager->failSignals = false;
    runtime->replica().itemsDidChange();
    EXPECT_TRUE(within(2s, [&] { return manager->signals() == before + 3; }));
}

TEST_F(RuntimeTest, UnreachableErrorsAreResolvedOnTheFirstTickAfterThirtySeconds) {
    const auto runtime = RoomRuntime::acquire(domain);
    EXPECT_EQ(manager->resolved(), (std::vector<int>{-1004, -1000})) << "the boot says both are resolved";
    const auto start = std::chrono::steady_clock::now();
    runtime->noteUnreachable();
    std::this_thread::sleep_for(5s);
    runtime->noteUnreachable(); // a later failure of the same series keeps the first time
    ASSERT_TRUE(within(40s, [&] { return manager->resolved().size() == 4; }));
    const double after = secondsSince(start);
    EXPECT_GT(after, 30.0);
    // The second note came 5 s after the first. Had it restarted the clock, the signal would come
    // after about 35 s and miss this limit.
    EXPECT_LT(after, 32.5);
    EXPECT_EQ(manager->resolved(), (std::vector<int>{-1004, -1000, -1004, -1000}));
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(manager->resolved().size(), 4u) << "cleared once signalled";
}

TEST_F(RuntimeTest, AnEvictionNeverAnsweredTimesOut) {
    const auto runtime = RoomRuntime::acquire(domain);
    manager->holdEvictions = true;
    const auto start = std::chrono::steady_clock::now();
    try {
        // The hook waits on the calling thread for the system's answer, which is held back here,
        // so it has to give up by itself.
        runtime->replica().evict(5);
        FAIL() << "the eviction returned";
    } catch (const PosixError& e) {
        // A timeout is reported as a PosixError, while a refusal by the system arrives as
        // fp::Error.
        EXPECT_EQ(e.code(), ETIMEDOUT);
    }
    EXPECT_GE(secondsSince(start), 30.0);
    // The limit is 30 s; the rest is slack for a busy machine.
    EXPECT_LT(secondsSince(start), 33.0);
}

TEST_F(RuntimeTest, AnEvictionTheSystemRefusesFailsWithItsError) {
    const auto runtime = RoomRuntime::acquire(domain);
    // The view knows no item "5": the system's refusal comes back as it is.
    try {
        runtime->replica().evict(5);
        FAIL() << "the eviction returned";
    } catch (const fp::Error& e) {
        EXPECT_NE(e.code(), 0);
    }
}

TEST_F(RuntimeTest, RulesChangesTouchEveryFileAndNameChangesNone) {
    const auto runtime = RoomRuntime::acquire(domain);
    const auto file = createFile(*runtime, "a.txt", "hello");
    ItemRecord folder(0, ItemRecord::root, "sub", ItemRecord::Kind::folder, "public.folder", 0);
    const auto sub = runtime->replica().create(folder, std::nullopt, false);
    const auto fileBefore = sequenceOf(*runtime, file.id);
    const auto folderBefore = sequenceOf(*runtime, sub.id);
    // The boot's own signals and reads are over.
    std::this_thread::sleep_for(1s);
    const int signalsBefore = manager->signals();
    const auto resolvedBefore = manager->resolved().size();

    changeConfig([](AppConfig& config) { config.rooms[0].name = "Papers"; });
    ASSERT_TRUE(within(5s, [&] { return runtime->room().name == "Papers"; }));
    // The name has to reach the engine as well as the runtime, and the two may learn of it at
    // different moments.
    ASSERT_TRUE(within(5s, [&] { return runtime->engine().runtimeState().room.name == "Papers"; }));
    EXPECT_TRUE(within(2s, [&] { return manager->resolved().size() == resolvedBefore + 2; }));
    // Longer than the half second in which changes are gathered, so a signal caused by the new
    // name would have been counted.
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(sequenceOf(*runtime, file.id), fileBefore);
    EXPECT_EQ(manager->signals(), signalsBefore);

    const auto changedAt = std::chrono::steady_clock::now();
    changeConfig([](AppConfig& config) { config.rooms[0].policy.rules.push_back(FolderRule{"*.txt", false, false}); });
    // A new rule raises the file's sequence though its content and name are the same; the folder's
    // stays as it was.
    ASSERT_TRUE(within(5s, [&] { return sequenceOf(*runtime, file.id) > fileBefore; }));
    EXPECT_EQ(sequenceOf(*runtime, sub.id), folderBefore) << "only file items";
    ASSERT_TRUE(within(3s, [&] { return manager->signals() == signalsBefore + 1; }));
    // Covers noticing the new configuration, touching the items and the gathering delay together.
    EXPECT_LT(secondsSince(changedAt), 2.0);
}

TEST_F(RuntimeTest, DuringAGiveBackAFileNotFreedIsKeptLocal) {
    const auto runtime = RoomRuntime::acquire(domain);
    const auto file = createFile(*runtime, "movie.mov", std::string(600 * 1024, 'm'));
    runtime->engine().recordChanges();
    auto& db = *runtime->replica().store().db();
    // The engine's row must be there first, or the UPDATE below would match nothing and change
    // nothing without an error.
    ASSERT_TRUE(within(5s, [&] { return runtime->replica().store().file(file.id).has_value(); }));
    // Uploaded long ago and unused since: the policy would free it.
    db.run("UPDATE files SET state = 1, used = 1000, changed = 1000 WHERE id = ?", file.id);
    EXPECT_FALSE(runtime->makeItem(file)->keptLocal());

    changeConfig([](AppConfig& config) {
        config.rooms[0].leaving = Leaving{Date(std::chrono::seconds(1'700'000'000)), 0, std::nullopt};
    });
    ASSERT_TRUE(within(5s, [&] { return runtime->room().leaving.has_value(); }));
    // The row and the policy are as before; only the leaving entry is new, and it overrides the
    // policy for a file not yet freed.
    EXPECT_TRUE(runtime->makeItem(file)->keptLocal());
    db.run("UPDATE files SET state = 2 WHERE id = ?", file.id);
    EXPECT_FALSE(runtime->makeItem(file)->keptLocal()) << "a freed file follows the policy";

    ItemRecord folder(0, ItemRecord::root, "sub", ItemRecord::Kind::folder, "public.folder", 0);
    // Holds for files alone: a folder made during the give-back is not kept local.
    EXPECT_FALSE(runtime->makeItem(runtime->replica().create(folder, std::nullopt, false))->keptLocal());
}

TEST_F(RuntimeTest, FetchesContentFromTheStashIntoTheDomainsTemporaryDirectory) {
    const auto leftover = manager->temporaryDirectory() / "vornhale-LEFT";
    const auto other = manager->temporaryDirectory() / "kept";
    writeText(leftover, "old");
    // Lacks the "vornhale-" prefix, so the clearing at boot must pass it by.
    writeText(other, "mine");
    const auto runtime = RoomRuntime::acquire(domain);
    EXPECT_FALSE(fs::exists(leftover)) << "leftovers of fetches go at boot";
    EXPECT_TRUE(fs::exists(other));

    const auto file = createFile(*runtime, "a.txt", "the content");
    fp::Progress progress;
    const auto fetched = runtime->fetchContents(file.id, progress);
    EXPECT_EQ(fetched.parent_path(), manager->temporaryDirectory());
    // rfind() with position 0 can match only at the start, so this tests the prefix. The same
    // prefix is what lets the next boot find leftovers.
    EXPECT_EQ(fetched.filename().string().rfind("vornhale-", 0), 0u);
    EXPECT_EQ(readText(fetched), "the content");

    ItemRecord folder(0, ItemRecord::root, "sub", ItemRecord::Kind::folder, "public.folder", 0);
    const auto sub = runtime->replica().create(folder, std::nullopt, false);
    // Counted before the failing fetch, as the directory already holds the unrelated file and the
    // fetched one.
    const auto before = std::distance(fs::directory_iterator(manager->temporaryDirectory()), fs::directory_iterator());
    EXPECT_THROW(runtime->fetchContents(sub.id, progress), ReplicaError);
    EXPECT_EQ(std::distance(fs::directory_iterator(manager->temporaryDirectory()), fs::directory_iterator()), before)
        << "a failed fetch leaves no file";
}

TEST_F(RuntimeTest, ACommandDroppedInTheInboxWakesTheEngine) {
    const auto runtime = RoomRuntime::acquire(domain);
    std::this_thread::sleep_for(3s); // the first pass is over; the next would come in 15 s
    // send() returns the path of the file it dropped, so its disappearance shows that the command
    // was picked up.
    const auto command = RoomCommand(RoomCommand::Operation::uploadNow, "").send(layout(), domain.identifier);
    // About 12 s remain until the next regular pass, so within 4 s only the arrival of the command
    // can have woken the engine.
    EXPECT_TRUE(within(4s, [&] { return !fs::exists(command); })) << "the engine took the command";
}

TEST_F(RuntimeTest, StopAllLeavesTheRecordCleanAndTheStatusWritten) {
    const auto runtime = RoomRuntime::acquire(domain);
    createFile(*runtime, "a.txt", "hello");
    // The mark is 0 while the runtime works, so a process that dies leaves the record unclean.
    EXPECT_EQ(sqliteReadOnly(layout().database(), "SELECT value FROM meta WHERE key = 'clean'").output, "0");
    // Any status file found later must have been written since.
    fs::remove(layout().status());
    // Stops the runtime although the test still holds it, and returns only when the stop is
    // complete, so the checks below read the results without waiting.
    RoomRuntime::stopAll();
    EXPECT_TRUE(runtime->isStopping());
    EXPECT_EQ(RoomRuntime::registered(domain.identifier), nullptr);
    EXPECT_EQ(sqliteReadOnly(layout().database(), "SELECT value FROM meta WHERE key = 'clean'").output, "1");
    ASSERT_TRUE(fs::exists(layout().status()));
    EXPECT_TRUE(RoomStatus::load(layout().status()).has_value());
    EXPECT_FALSE(FileLock::isHeld(layout().root / "fs.lock"));
}

} // namespace
} // namespace vornhale
