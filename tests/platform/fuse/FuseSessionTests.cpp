/*
 * Mounts a small in-memory volume through a real FuseSession and checks with plain system calls
 * and child processes what the kernel then shows. Requests come from the kernel to NamesVolume,
 * which answers from a map that the test replaces under a mutex, while drops go the other way,
 * from the session into the kernel's cache. The fixture mounts and starts serving before a test
 * body runs and stops the session after it. Beyond cached names, the tests cover interrupted
 * opens, a stop while another namespace holds the mount, and read-ahead.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/fuse/FuseSession.hpp"
#include "support/MountNamespaceCopy.hpp"
#include "support/TestSupport.hpp"

namespace vornhale {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
namespace fs = std::filesystem;

// A flat volume of empty files whose names the test changes underneath the kernel. Names and
// their absence are cached for a minute, so only a dropped entry shows a change at once. An
// open of "held" waits until it is interrupted.
class NamesVolume : public VolumeOperations {
public:
    ~NamesVolume() override {
        // Joined without holding mutex_, because a waiting thread needs that mutex to wake and
        // finish. Leaving a thread unjoined would end the process through std::terminate.
        for (auto& thread : waiting_) thread.join();
    }

    void setNames(std::map<std::string, std::uint64_t> names) {
        std::lock_guard lock(mutex_);
        // Nothing tells the kernel of the change, so it goes on answering from its cache until an
        // entry is dropped or its 60 seconds pass.
        names_ = std::move(names);
    }
    void attach(KernelCache* cache) override {
        std::lock_guard lock(mutex_);
        cache_ = cache;
    }
    KernelCache* cache() {
        std::lock_guard lock(mutex_);
        return cache_;
    }
    // Counts the held opens since the volume was built, a number that never falls, so a caller
    // that loops passes a running total. Returns false after 20 seconds.
    bool waitForHeldOpens(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] { return heldOpens_ >= count; });
    }
    int interrupts() {
        std::lock_guard lock(mutex_);
        return interrupts_;
    }
    // A lookup of "ask" drops another entry from the thread that serves it.
    std::atomic<bool> askedFromRequest{false};

    void lookup(FuseRequest request, std::uint64_t directory, const std::string& name) override {
        // Item 1 is the root in FUSE and the one directory here.
        if (directory != 1) return request.fail(ENOTDIR);
        if (name == "ask") {
            if (auto* cache = this->cache()) {
                // Waits for the drop inside the request that the kernel is itself waiting on. If
                // the future became ready only after this lookup was answered, neither side could
                // go on.
                cache->invalidateEntry(1, "a").wait();
                askedFromRequest = true;
            }
            return request.noEntry(60);
        }
        // The number is copied out under the lock so that the reply is sent without holding it.
        std::optional<std::uint64_t> found;
        {
            std::lock_guard lock(mutex_);
            if (const auto it = names_.find(name); it != names_.end()) found = it->second;
        }
        // The timeout on a missing name makes the kernel remember the absence too, so a name that
        // appears later stays hidden until its entry is dropped.
        if (!found) return request.noEntry(60);
        request.entry(*found, fileStat(*found), 60);
    }
    // Items carry no state per lookup, so there is no count to keep.
    void forget(std::uint64_t, std::uint64_t) override {}
    void getAttributes(FuseRequest request, std::uint64_t item) override {
        if (item == 1) {
            struct stat st {};
            st.st_ino = 1;
            st.st_mode = S_IFDIR | 0755;
            st.st_nlink = 2;
            return request.attributes(st, 60);
        }
        // A number that is in no map entry is still described as an empty file; only lookup
        // decides which names exist.
        request.attributes(fileStat(item), 60);
    }
    void open(FuseRequest request, std::uint64_t item, fuse_file_info* info) override {
        if (item != heldItem) return request.opened(info), void();
        // This call returns before the open is answered, so the request moves into shared
        // ownership and lives on in the waiting thread.
        auto waiting = std::make_shared<FuseRequest>(std::move(request));
        auto interrupted = std::make_shared<bool>(false);
        // Registered before mutex_ is locked below: the handler takes the same mutex, which is not
        // recursive, so a handler that ran during the registration would otherwise deadlock.
        waiting->onInterrupt([this, interrupted] {
            {
                std::lock_guard lock(mutex_);
                *interrupted = true;
                ++interrupts_;
            }
            changed_.notify_all();
        });
        // Held to the end of the call, so whoever sees the new count also finds the thread in
        // waiting_, and the new thread cannot test its flag before this call is done.
        std::lock_guard lock(mutex_);
        ++heldOpens_;
        changed_.notify_all();
        // Answered from a thread of the volume's own, as a volume that waits for its content does.
        waiting_.emplace_back([this, waiting, interrupted] {
            std::unique_lock lock(mutex_);
            // Tests this open's own flag, since changed_ is also notified for other opens. After
            // 30 seconds the wait gives up and the open fails with EINTR all the same, which
            // bounds the join in the destructor.
            changed_.wait_for(lock, 30s, [&] { return *interrupted; });
            lock.unlock();
            waiting->fail(EINTR);
        });
    }

    // open() recognises the held file by this number and not by its name, so a test has to map
    // "held" to it.
    static constexpr std::uint64_t heldItem = 99;

    // From here on, calls that would change a file or the tree fail with EROFS, as on a read-only
    // file system.
    void setAttributes(FuseRequest request, std::uint64_t, const AttributeChange&) override { request.fail(EROFS); }
    void readSymbolicLink(FuseRequest request, std::uint64_t) override { request.fail(EINVAL); }
    void createFile(FuseRequest request, std::uint64_t, const std::string&, mode_t, fuse_file_info*) override {
        request.fail(EROFS);
    }
    void makeNode(FuseRequest request, std::uint64_t, const std::string&, mode_t) override { request.fail(EROFS); }
    void makeDirectory(FuseRequest request, std::uint64_t, const std::string&, mode_t) override { request.fail(EROFS); }
    void makeSymbolicLink(FuseRequest request, const std::string&, std::uint64_t, const std::string&) override {
        request.fail(EROFS);
    }
    void makeLink(FuseRequest request, std::uint64_t, std::uint64_t, const std::string&) override {
        request.fail(EROFS);
    }
    void rename(FuseRequest request, std::uint64_t, const std::string&, std::uint64_t, const std::string&,
                unsigned) override {
        request.fail(EROFS);
    }
    void remove(FuseRequest request, std::uint64_t, const std::string&, bool) override { request.fail(EROFS); }
    void release(FuseRequest request, std::uint64_t, fuse_file_info*) override { request.ok(); }
    void flush(FuseRequest request, std::uint64_t) override { request.ok(); }
    // Zero bytes mean end of file, which agrees with the size of 0 in fileStat.
    void read(FuseRequest request, std::uint64_t, std::size_t, off_t) override { request.bytes("", 0); }
    void write(FuseRequest request, std::uint64_t, fuse_bufvec*, off_t) override { request.fail(EROFS); }
    void fsync(FuseRequest request, std::uint64_t, bool) override { request.ok(); }
    void openDirectory(FuseRequest request, std::uint64_t, fuse_file_info* info) override { request.opened(info); }
    // An empty reply ends the listing, so ls succeeds and prints nothing even while names_ has
    // entries.
    void readDirectory(FuseRequest request, std::uint64_t, std::size_t, off_t, fuse_file_info*, bool) override {
        request.bytes("", 0);
    }
    void releaseDirectory(FuseRequest request, std::uint64_t, fuse_file_info*) override { request.ok(); }
    void fsyncDirectory(FuseRequest request, std::uint64_t, bool) override { request.ok(); }
    void statistics(FuseRequest request, std::uint64_t) override { request.fail(ENOSYS); }
    // ENODATA says that the attribute is not set, in keeping with the empty list below.
    void getXattr(FuseRequest request, std::uint64_t, const std::string&, std::size_t) override {
        request.fail(ENODATA);
    }
    void listXattrs(FuseRequest request, std::uint64_t, std::size_t) override { request.xattrSize(0); }
    void setXattr(FuseRequest request, std::uint64_t, const std::string&, const char*, std::size_t, int) override {
        request.fail(EROFS);
    }
    void removeXattr(FuseRequest request, std::uint64_t, const std::string&) override { request.fail(EROFS); }

private:
    static struct stat fileStat(std::uint64_t item) {
        struct stat st {};
        st.st_ino = item;
        st.st_mode = S_IFREG | 0644;
        st.st_nlink = 1;
        return st;
    }

    // Guards the members below and the flag of each held open.
    std::mutex mutex_;
    // Shared by the test waiting for a count and by the held opens waiting for their flags, hence
    // notify_all: notify_one could wake the wrong waiter.
    std::condition_variable changed_;
    std::map<std::string, std::uint64_t> names_;
    KernelCache* cache_ = nullptr;
    int heldOpens_ = 0;
    int interrupts_ = 0;
    std::vector<std::thread> waiting_;
};

class FuseSessionTest : public ::testing::Test {
protected:
    FuseSessionTest() : session(volume, options()) {
        mountPoint = dir.path() / "mnt";
        fs::create_directories(mountPoint);
        session.mount(mountPoint);
        // From here a test may call stat on the mount from its own thread, as another thread
        // answers.
        session.serveInBackground();
    }
    // Runs before any member is destroyed, so the volume still exists while the session ends. One
    // test has already called stop by then, so a second call has to be accepted.
    ~FuseSessionTest() override { session.stop(); }

    // Static, because the constructor calls it while the members are still being initialised.
    static MountOptions options() {
        MountOptions options;
        options.fsname = "vornhale-test";
        options.subtype = "vornhale-test";
        return options;
    }
    bool exists(const std::string& name) const {
        struct stat st {};
        // Any failure of stat counts as absent, not ENOENT alone.
        return ::stat((mountPoint / name).c_str(), &st) == 0;
    }

    // The order of these members matters: the session refers to the volume and is destroyed before
    // it, and the folder that holds the mount point goes last.
    TempDir dir{"vornhale-fuse"};
    fs::path mountPoint;
    NamesVolume volume;
    FuseSession session;
};

TEST_F(FuseSessionTest, ADroppedEntryShowsANameThatCameOrWentAtOnce) {
    volume.setNames({{"a", 2}});
    // These two calls fill the kernel's cache, one with a name and one with an absence.
    ASSERT_TRUE(exists("a"));
    ASSERT_FALSE(exists("b"));
    volume.setNames({{"b", 3}});
    // Both answers are still the kernel's for a minute.
    EXPECT_TRUE(exists("a"));
    EXPECT_FALSE(exists("b"));
    // The limit turns a drop that never finishes into a failure instead of a hang.
    ASSERT_EQ(session.invalidateEntry(1, "a").wait_for(10s), std::future_status::ready);
    ASSERT_EQ(session.invalidateEntry(1, "b").wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(exists("a"));
    EXPECT_TRUE(exists("b"));
    // A name the kernel never saw is nothing to drop.
    EXPECT_EQ(session.invalidateEntry(1, "never").wait_for(10s), std::future_status::ready);
}

TEST_F(FuseSessionTest, ARequestThatDropsAnEntryOfItsOwnFolderIsNotHeldUp) {
    volume.setNames({{"a", 2}});
    ASSERT_TRUE(exists("a"));
    volume.setNames({});
    // The kernel holds the folder while it looks "ask" up: the lookup must not wait for the drop.
    EXPECT_FALSE(exists("ask"));
    // The flag is set after the wait in lookup, so it shows that the drop's future became ready
    // while the request was still open.
    EXPECT_TRUE(volume.askedFromRequest);
    // The kernel can let go of the entry only once the lookup is answered, so the drop gets a
    // moment to land.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(exists("a"));
}

TEST_F(FuseSessionTest, AProcessKilledOrSignalledWhileItsOpenWaitsInterruptsTheOpen) {
    volume.setNames({{"held", NamesVolume::heldItem}});
    struct Case {
        int signal;
        const char* program;
    };
    // cat dies of SIGKILL; python's default SIGINT handler makes the open fail and raises.
    const Case cases[] = {{SIGKILL, "cat"}, {SIGINT, "python3"}};
    // Running total over both cases: the first waits for held open 1, the second for 2.
    int interrupts = 0;
    for (const auto& c : cases) {
        const auto held = (mountPoint / "held").string();
        const pid_t child = ::fork();
        if (child == 0) {
            // Keeps python's traceback out of the test output.
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 2);
            if (std::string(c.program) == "cat")
                ::execlp("cat", "cat", held.c_str(), static_cast<char*>(nullptr));
            else
                ::execlp("python3", "python3", "-c", "import sys; open(sys.argv[1]).read()", held.c_str(),
                         static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ASSERT_GT(child, 0);
        // The signal may be sent only once the open has reached the volume; earlier, the child
        // could die with no open to interrupt.
        ASSERT_TRUE(volume.waitForHeldOpens(interrupts + 1)) << c.program;
        ASSERT_EQ(::kill(child, c.signal), 0);
        // The process ends as soon as the volume answers the interrupted open.
        int status = 0;
        pid_t reaped = 0;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // WNOHANG gives 0 while the child runs, so a child stuck in its open fails the test after
        // 10 seconds instead of blocking it.
        while ((reaped = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        // The child is killed and collected, but reaped stays 0 so that the check below still
        // fails.
        if (reaped == 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
        }
        EXPECT_EQ(reaped, child) << c.program << " still waited in its open";
        EXPECT_EQ(volume.interrupts(), ++interrupts) << c.program;
        // Death by a signal and a non-zero exit both pass; only a clean exit with 0 would mean
        // that the open had succeeded.
        EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.program;
    }
}

// A copy of the mount in another namespace keeps the kernel's connection after the mount is
// detached here: the stop waits for it only as long as it was told, then ends the connection,
// and the copy finds the volume gone.
TEST_F(FuseSessionTest, AStopEndsAConnectionThatAnotherMountNamespaceStillHolds) {
    // Has to be made while the mount stands, since it copies the mounts as they are now.
    testing::MountNamespaceCopy copy(mountPoint);
    // A listing always asks the volume; a name's attributes may come from the kernel's cache.
    const auto listing = "ls " + testing::shellQuote(mountPoint.string());
    // Shows that the copy reaches the volume, without which its failure after the stop would prove
    // nothing.
    const auto seen = copy.inside(listing);
    ASSERT_EQ(seen.exitCode, 0) << seen.output;
    auto stopped = std::async(std::launch::async, [&] { session.stop(200ms); });
    const bool ended = stopped.wait_for(30s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the stop waited for the copy";
    if (!ended) copy.end(); // the connection goes with the copy, which ends the wait
    stopped.get();
    if (!ended) return;
    const auto gone = copy.inside(listing);
    EXPECT_NE(gone.exitCode, 0);
    // The system's text for ENOTCONN, which a FUSE mount answers once its connection has ended.
    EXPECT_NE(gone.output.find("Transport endpoint is not connected"), std::string::npos) << gone.output;
}

// A volume asked to read ahead as its disk does takes the disk's read-ahead in place of the
// kernel's 128 KiB for FUSE, and serves as before; one not asked keeps the kernel's.
TEST_F(FuseSessionTest, AVolumeReadsAheadAsFarAsTheDiskUnderItsTree) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
    const std::string disk = "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    long diskKiB = 0;
    // A whole disk has a queue folder of its own, while a partition has to use that of the disk
    // one level up. If neither can be read, diskKiB stays 0 and the test is skipped.
    for (const auto& queue : {fs::path(disk) / "queue", fs::path(disk) / ".." / "queue"})
        if (std::ifstream(queue / "read_ahead_kb") >> diskKiB) break;
    // With a disk at 128 KiB the two mounts would look alike, so the test needs a larger value to
    // tell them apart.
    if (diskKiB <= 128 || ::geteuid() != 0) GTEST_SKIP() << "the test folder lies on no disk that reads ahead further";
    // A mount has its own device number, which names its entry in sysfs: device 0:57 is read from
    // /sys/class/bdi/0:57/read_ahead_kb. An unreadable file gives 0, which matches neither
    // expected value.
    const auto readAhead = [](const fs::path& place) {
        struct stat mounted {};
        EXPECT_EQ(::stat(place.c_str(), &mounted), 0);
        long kib = 0;
        std::ifstream("/sys/class/bdi/" + std::to_string(major(mounted.st_dev)) + ":" +
                      std::to_string(minor(mounted.st_dev)) + "/read_ahead_kb") >>
            kib;
        return kib;
    };
    EXPECT_EQ(readAhead(mountPoint), 128) << "a volume not asked keeps the kernel's";

    NamesVolume farVolume;
    MountOptions asked = options();
    asked.readAheadOf = dir.path();
    FuseSession far(farVolume, asked);
    const fs::path place = dir.path() / "far";
    fs::create_directories(place);
    far.mount(place);
    far.serveInBackground();
    farVolume.setNames({{"a", 2}});
    EXPECT_EQ(readAhead(place), diskKiB);
    struct stat entry {};
    EXPECT_EQ(::stat((place / "a").c_str(), &entry), 0) << "the volume serves after its first request";
    // The checks above are EXPECTs, which do not leave the test early, so this stop is reached
    // even when one fails.
    far.stop();
}

} // namespace
} // namespace vornhale
