#include <gtest/gtest.h>

#include <fstream>
#include <sys/statvfs.h>
#include <sys/wait.h>

#include "fphost/ViewWorld.hpp"

using namespace vornhale;
using namespace vornhale::testing;

namespace {

TEST_F(ViewTest, TheExtensionsTreeAppearsDatalessAndReadingAFileBringsItBackByteIdentical) {
    const auto content = randomText(3 * 1024 * 1024 + 17, 1);
    writeText(source("big.bin"), content);
    writeText(source("docs/note.txt"), "hello");
    fs::create_symlink("docs/note.txt", source("link"));
    ::chmod(source("docs/note.txt").c_str(), 0600);

    const auto view = show();
    // The view is a mount of its own, named after the domain.
    const auto type = fileSystemTypeOf(view);
    EXPECT_EQ(type, "fuse.vornhale-fileprovider");
    bool named = false;
    for (const auto& entry : parseMountInfo(readText("/proc/self/mountinfo")))
        if (entry.mountPoint == view.string()) named = entry.source == "vornhale-fileprovider:d1";
    EXPECT_TRUE(named);

    const auto before = statOf(view / "big.bin");
    EXPECT_EQ(before.st_size, static_cast<off_t>(content.size()));
    EXPECT_EQ(before.st_blocks, 0);
    EXPECT_EQ(attribute(view / "big.bin", marker), "1");
    EXPECT_EQ(listedAttributes(view / "big.bin"), ""); // answered, never listed
    // A folder not yet listed carries the marker until it is.
    EXPECT_EQ(attribute(view / "docs", marker), "1");
    EXPECT_TRUE(S_ISLNK(statOf(view / "link").st_mode));
    EXPECT_EQ(fs::read_symlink(view / "link"), "docs/note.txt");

    const auto cat = run("cat " + shellQuote((view / "big.bin").string()) + " | sha256sum");
    const auto expected = run("sha256sum < " + shellQuote(source("big.bin").string()));
    EXPECT_EQ(cat.output, expected.output);
    EXPECT_EQ(readText(view / "big.bin"), content);
    EXPECT_EQ(attribute(view / "big.bin", marker), std::nullopt);
    EXPECT_GT(statOf(view / "big.bin").st_blocks, 0);
    // The content lives in the host's store.
    const auto stored = world.domains() / "d1" / "files" / std::to_string(before.st_ino);
    EXPECT_EQ(readText(stored), content);

    // Reading through the link lists the folder and brings the file back.
    EXPECT_EQ(readText(view / "link"), "hello");
    EXPECT_EQ(attribute(view / "docs", marker), std::nullopt);
    // Owner bits from the flags; group and others may read what the owner may.
    EXPECT_EQ(statOf(view / "docs/note.txt").st_mode & 07777, 0644u);
}

TEST_F(ViewTest, ThirtyTwoConcurrentOpensOfDatalessFilesAllComplete) {
    for (int i = 0; i < 32; ++i) writeText(source("f" + std::to_string(i)), randomText(200'000, 100 + i));
    writeText(source("shared"), randomText(500'000, 7));
    const auto view = show();
    // Python threads: 32 different files, and 32 opens of one file at once.
    const auto script = world.root() / "opens.py";
    writeText(script, "import sys, threading, hashlib\n"
                      "view, source = sys.argv[1], sys.argv[2]\n"
                      "names = ['f%d' % i for i in range(32)] + ['shared'] * 32\n"
                      "bad = []\n"
                      "def read(name):\n"
                      "    with open(view + '/' + name, 'rb') as f: got = f.read()\n"
                      "    with open(source + '/' + name, 'rb') as f: want = f.read()\n"
                      "    if got != want: bad.append(name)\n"
                      "threads = [threading.Thread(target=read, args=(n,)) for n in names]\n"
                      "[t.start() for t in threads]\n"
                      "[t.join() for t in threads]\n"
                      "print('bad', bad)\n");
    const auto result = run("timeout 120 python3 " + shellQuote(script.string()) + " " + shellQuote(view.string()) +
                            " " + shellQuote(source().string()));
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output, "bad []\n");
    for (int i = 0; i < 32; ++i) EXPECT_EQ(attribute(view / ("f" + std::to_string(i)), marker), std::nullopt);
}

TEST_F(ViewTest, AFileTheExtensionNoLongerHasFailsToOpenWithENOENTAndStaysDataless) {
    writeText(source("gone"), "x");
    const auto view = show();
    ASSERT_TRUE(fs::exists(view / "gone"));
    fs::remove(source("gone"));
    const int fd = ::open((view / "gone").c_str(), O_RDONLY);
    const int error = errno;
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(error, ENOENT);
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(attribute(view / "gone", marker), "1");
}

TEST_F(ViewTest, TheMarkerCannotBeSetOrRemovedAndOnlyFoldersFilesAndLinksCanBeMade) {
    writeText(source("a"), "x");
    const auto view = show();
    EXPECT_NE(::lsetxattr((view / "a").c_str(), marker, "0", 1, 0), 0);
    EXPECT_EQ(errno, EPERM);
    EXPECT_NE(::lremovexattr((view / "a").c_str(), marker), 0);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(attribute(view / "a", marker), "1");
    EXPECT_NE(::mkfifo((view / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(errno, EPERM);
    EXPECT_NE(::link((view / "a").c_str(), (view / "b").c_str()), 0);
    EXPECT_EQ(errno, EPERM);
    // statfs answers for the store's disk.
    struct statvfs shown {}, disk {};
    ASSERT_EQ(::statvfs(view.c_str(), &shown), 0);
    ASSERT_EQ(::statvfs((world.domains() / "d1").c_str(), &disk), 0);
    EXPECT_EQ(shown.f_blocks * shown.f_frsize, disk.f_blocks * disk.f_frsize);
}

TEST_F(ViewTest, AHostKilledOutrightLeavesAStaleMountThatTheNextHostClearsKeepingWhatWasFetched) {
    writeText(source("kept"), "kept content");
    writeText(source("later"), "later content");
    const auto view = show();
    EXPECT_EQ(readText(view / "kept"), "kept content");
    const auto pid = world.hostPid("d1");
    ASSERT_TRUE(pid);
    ASSERT_EQ(::kill(*pid, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return processEnded(*pid); }));
    std::error_code stale;
    fs::directory_iterator listing(view, stale);
    // The kernel says the connection went or was cut off, depending on when it noticed.
    EXPECT_TRUE(stale == std::errc::not_connected || stale == std::errc::connection_aborted) << stale.message();
    // The extension's folder changes while no host runs; what was fetched stays as it was.
    writeText(source("kept"), "changed meanwhile");
    EXPECT_EQ(present(domain), view);
    EXPECT_EQ(readText(view / "kept"), "kept content");
    EXPECT_EQ(attribute(view / "later", marker), "1");
    EXPECT_EQ(readText(view / "later"), "later content");
}

TEST_F(ViewTest, AHostKilledDuringAFetchLeavesTheFileDatalessAndTheNextOneBringsItBackWhole) {
    const auto content = randomText(2'000'000, 5);
    writeText(source("slow.bin"), content);
    const auto view = show();
    writeText(world.folders() / "slow", "3000");
    const auto pid = world.hostPid("d1");
    ASSERT_TRUE(pid);
    // The reader waits in the fetch when the host dies.
    auto reader = std::async(std::launch::async, [&] { return run("cat " + quoted(view / "slow.bin") + " > /dev/null"); });
    ASSERT_TRUE(eventually([&] { return !fs::is_empty(world.domains() / "d1" / "tmp"); }));
    ASSERT_EQ(::kill(*pid, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return processEnded(*pid); }));
    EXPECT_NE(reader.get().exitCode, 0);
    fs::remove(world.folders() / "slow");
    ASSERT_EQ(present(domain), view);
    EXPECT_TRUE(fs::is_empty(world.domains() / "d1" / "tmp")); // the dead fetch's copy is gone
    EXPECT_EQ(attribute(view / "slow.bin", marker), "1");
    EXPECT_EQ(readText(view / "slow.bin"), content);
    EXPECT_EQ(attribute(view / "slow.bin", marker), std::nullopt);
}

// A program reading a file of the view, its output thrown away; its pid.
pid_t startReading(const std::string& program, const fs::path& file) {
    const pid_t child = ::fork();
    if (child != 0) return child;
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (program == "cat")
        ::execlp("cat", "cat", file.c_str(), static_cast<char*>(nullptr));
    else
        ::execlp("python3", "python3", "-c", "import sys; open(sys.argv[1], 'rb').read()", file.c_str(),
                 static_cast<char*>(nullptr));
    ::_exit(127);
}

// The exit status once the process ended within the limit; none (and killed) otherwise.
std::optional<int> reap(pid_t pid, std::chrono::milliseconds limit) {
    int status = 0;
    const bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (ended) return status;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return std::nullopt;
}

TEST_F(ViewTest, AnOpenGivenUpOnCancelsItsFetchAndALaterOpenFetchesWhole) {
    const auto content = randomText(2'000'000, 9);
    writeText(source("held.bin"), content);
    const auto view = show();
    const auto tmp = world.domains() / "d1" / "tmp";
    const auto file = view / "held.bin";
    // Far longer than the reader is given to end.
    writeText(world.folders() / "slow", "60000");
    struct Case {
        const char* program;
        int signal;
    };
    // cat killed outright; python stopped by SIGINT, whose handler makes the open fail.
    const Case cases[] = {{"cat", SIGKILL}, {"python3", SIGINT}};
    std::size_t cancelled = 0;
    for (const auto& c : cases) {
        const pid_t reader = startReading(c.program, file);
        ASSERT_GT(reader, 0);
        ASSERT_TRUE(eventually([&] { return !fs::is_empty(tmp); })) << c.program; // the fetch is under way
        ASSERT_EQ(::kill(reader, c.signal), 0);
        const auto status = reap(reader, 10s);
        ASSERT_TRUE(status) << c.program << " still waited for the fetch";
        EXPECT_FALSE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << c.program;
        // The extension saw the cancellation, and nothing of the half copy stays.
        EXPECT_TRUE(eventually([&] { return world.eventCount("fetch cancelled held.bin") == cancelled + 1; }))
            << c.program;
        cancelled = world.eventCount("fetch cancelled held.bin");
        EXPECT_TRUE(eventually([&] { return fs::is_empty(tmp); })) << c.program;
        EXPECT_EQ(attribute(file, marker), "1") << c.program;
        EXPECT_FALSE(fs::exists(world.domains() / "d1" / "files" / std::to_string(statOf(file).st_ino)));
    }

    // One of two readers giving up leaves the fetch to the other.
    writeText(world.folders() / "slow", "2000");
    const pid_t first = startReading("cat", file);
    ASSERT_TRUE(eventually([&] { return !fs::is_empty(tmp); }));
    auto second = std::async(std::launch::async, [&] { return run("cat " + quoted(file) + " | sha256sum"); });
    std::this_thread::sleep_for(200ms); // the second open joins the fetch under way
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    EXPECT_TRUE(reap(first, 10s));
    const auto expected = run("sha256sum < " + quoted(source("held.bin")));
    EXPECT_EQ(second.get().output, expected.output);
    EXPECT_EQ(world.eventCount("fetch cancelled held.bin"), cancelled);

    fs::remove(world.folders() / "slow");
    EXPECT_EQ(readText(file), content);
    EXPECT_EQ(attribute(file, marker), std::nullopt);
}

TEST_F(ViewTest, AVisibleFolderThatIsNotEmptyIsNeverMountedOver) {
    const auto view = show();
    const auto pid = world.hostPid("d1");
    ASSERT_TRUE(pid);
    ASSERT_EQ(::kill(*pid, SIGTERM), 0);
    ASSERT_TRUE(eventually([&] { return processEnded(*pid); }));
    writeText(view / "mine.txt", "the user's own");
    EXPECT_THROW(present(domain), std::exception);
    EXPECT_EQ(readText(view / "mine.txt"), "the user's own");
    EXPECT_TRUE(world.mountsInside().empty());
}

TEST(DomainViewModeTests, ModesFollowTheOwnerFlagsUnderTheUmask) {
    using fp::FileSystemFlags;
    using fp::NodeKind;
    struct Case {
        NodeKind kind;
        std::optional<fp::FileSystemFlagSet> flags;
        mode_t umask;
        std::uint32_t mode;
    };
    const Case cases[] = {
        {NodeKind::file, std::nullopt, 022, 0644},
        {NodeKind::folder, std::nullopt, 022, 0755},
        {NodeKind::file, FileSystemFlags::userReadable, 022, 0444},
        {NodeKind::file, FileSystemFlags::userWritable, 022, 0200},
        {NodeKind::file, FileSystemFlags::userReadable | FileSystemFlags::userExecutable, 022, 0544},
        {NodeKind::file, FileSystemFlags::userReadable | FileSystemFlags::userWritable, 077, 0600},
        {NodeKind::folder, FileSystemFlags::userReadable | FileSystemFlags::userWritable | FileSystemFlags::userExecutable,
         027, 0750},
        {NodeKind::file, fp::FileSystemFlagSet(), 022, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fp::DomainView::modeOf(c.kind, c.flags, c.umask), c.mode)
            << static_cast<int>(c.kind) << " " << (c.flags ? c.flags->raw() : 99) << " " << c.umask;
}

// An item that says only what a case gives of its mode.
struct ModeItem : fp::Item {
    std::optional<fp::FileSystemFlagSet> flags;
    std::optional<std::uint32_t> bits;
    fp::ItemIdentifier itemIdentifier() const override { return "i"; }
    fp::ItemIdentifier parentItemIdentifier() const override { return fp::rootContainerItemIdentifier; }
    std::string filename() const override { return "f"; }
    std::optional<fp::FileSystemFlagSet> fileSystemFlags() const override { return flags; }
    std::optional<std::uint32_t> permissions() const override { return bits; }
};

TEST(DomainViewModeTests, AnItemsOwnPermissionBitsAreTakenWholeAndAHeldModeOutlivesFlagsThatAgreeWithIt) {
    using fp::FileSystemFlags;
    using fp::NodeKind;
    const auto readWrite = FileSystemFlags::userReadable | FileSystemFlags::userWritable;
    const auto all = readWrite | FileSystemFlags::userExecutable;
    struct Case {
        std::optional<fp::FileSystemFlagSet> flags;
        std::optional<std::uint32_t> bits;
        std::optional<std::uint32_t> held;
        std::uint32_t mode;
    };
    const Case cases[] = {
        // The bits, whatever the flags, the held mode or the umask say.
        {readWrite, 0600, std::nullopt, 0600},
        {readWrite, 0640, 0644, 0640},
        {all, 0700, std::nullopt, 0700},
        {all, 0755, 0700, 0755},
        {readWrite, 0644, std::nullopt, 0644},
        {fp::FileSystemFlagSet(FileSystemFlags::userWritable), 0200, std::nullopt, 0200},
        {std::nullopt, 0750, std::nullopt, 0750},
        // Without them, a held mode whose owner's bits are the flags' stays.
        {readWrite, std::nullopt, 0600, 0600},
        {all, std::nullopt, 0711, 0711},
        // Otherwise the flags decide, under the umask.
        {readWrite, std::nullopt, 0700, 0600},
        {readWrite, std::nullopt, std::nullopt, 0600},
        {std::nullopt, std::nullopt, 0640, 0600},
    };
    for (const auto& c : cases) {
        ModeItem item;
        item.flags = c.flags;
        item.bits = c.bits;
        std::optional<fp::ViewNode> held;
        if (c.held) {
            held.emplace();
            held->mode = *c.held;
        }
        EXPECT_EQ(fp::DomainView::modeOf(NodeKind::file, item, held, 077), c.mode)
            << std::oct << (c.bits ? *c.bits : 01000) << " " << (c.held ? *c.held : 01000);
    }
}

} // namespace

namespace {

void noteChanges(const HostWorld& world, const std::string& lines) {
    std::ofstream out(world.folders() / "d1.changes", std::ios::app);
    out << lines;
}

TEST_F(ViewTest, TheExtensionsChangesSinceTheAnchorReachTheViewAndAnExpiredAnchorListsAgain) {
    writeText(source("keep.txt"), "v1");
    writeText(source("old.txt"), "old");
    writeText(source("mode.txt"), "m");
    const auto view = show();
    ASSERT_EQ(readText(view / "keep.txt"), "v1");
    ASSERT_TRUE(fs::exists(view / "old.txt"));

    writeText(source("new.txt"), "new");
    std::this_thread::sleep_for(20ms);
    writeText(source("keep.txt"), "v2, longer");
    fs::remove(source("old.txt"));
    ::chmod(source("mode.txt").c_str(), 0400);
    noteChanges(world, "update new.txt\nupdate keep.txt\ndelete old.txt\nupdate mode.txt\n");
    EXPECT_EQ(managerErrno(managerCall(domain, {{"call", "signal"}})), 0);

    EXPECT_EQ(attribute(view / "new.txt", marker), "1");
    // A new content version makes the clean, closed file dataless again.
    EXPECT_EQ(attribute(view / "keep.txt", marker), "1");
    EXPECT_TRUE(eventually([&] { return !fs::exists(view / "old.txt"); }, 3s));
    EXPECT_TRUE(eventually([&] { return (statOf(view / "mode.txt").st_mode & 07777) == 0444; }, 3s));
    EXPECT_EQ(readText(view / "keep.txt"), "v2, longer");
    EXPECT_EQ(readText(view / "new.txt"), "new");

    // The journal starts over: the anchor the view keeps has expired, and the working set is listed again.
    writeText(source("later.txt"), "later");
    fs::remove(world.folders() / "d1.changes");
    EXPECT_EQ(managerErrno(managerCall(domain, {{"call", "signal"}})), 0);
    EXPECT_EQ(readText(view / "later.txt"), "later");
    // And changes follow again from the new anchor.
    writeText(source("after.txt"), "after");
    noteChanges(world, "update after.txt\n");
    EXPECT_EQ(managerErrno(managerCall(domain, {{"call", "signal"}})), 0);
    EXPECT_EQ(readText(view / "after.txt"), "after");
}

// The host is told to end while a signal from a thread of its own has it follow the extension's
// changes: it ends only once they are in its store, the anchor they end at included.
TEST_F(ViewTest, AHostToldToEndWhileItFollowsTheChangesEndsOnceTheyAreInItsStore) {
    writeText(source("a.txt"), "a");
    const auto view = show();
    ASSERT_TRUE(fs::exists(view / "a.txt"));
    const auto pid = world.hostPid("d1");
    ASSERT_TRUE(pid);
    writeText(source("new.txt"), "new");
    noteChanges(world, "update new.txt\n");
    writeText(world.folders() / "slow-changes", "3000");
    // Made on a thread of the host's own, as the room's runtime signals.
    ASSERT_EQ(managerErrno(managerCall(domain, {{"call", "signal later"}})), 0);
    ASSERT_TRUE(eventually([&] { return world.eventCount("reading changes") == 1; }));
    ASSERT_EQ(::kill(*pid, SIGTERM), 0);
    EXPECT_TRUE(eventually([&] { return processEnded(*pid); }));
    const auto store = world.domains() / "d1" / "system.sqlite";
    EXPECT_EQ(sqliteReadOnly(store, "SELECT CAST(value AS TEXT) FROM meta WHERE key = 'anchor'").output, "1");
    EXPECT_EQ(sqliteReadOnly(store, "SELECT count(*) FROM nodes WHERE name = 'new.txt'").output, "1");
}

} // namespace

namespace {

bool present(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string listing(const fs::path& folder) { return run("ls -a " + quoted(folder)).output; }

TEST_F(ViewTest, NamesTheExtensionAddsRemovesOrRenamesShowAtOnceInLookupsAndListings) {
    writeText(source("old.txt"), "old");
    writeText(source("a.txt"), "a");
    writeText(source("sub/x.txt"), "x");
    const auto view = show();
    // The kernel remembers each answer, present or absent, for a while.
    ASSERT_TRUE(present(view / "old.txt"));
    ASSERT_TRUE(present(view / "a.txt"));
    ASSERT_FALSE(present(view / "new.txt"));
    ASSERT_FALSE(present(view / "b.txt"));
    ASSERT_FALSE(present(view / "sub/y.txt"));

    writeText(source("new.txt"), "new");
    fs::remove(source("old.txt"));
    fs::rename(source("a.txt"), source("b.txt"));
    writeText(source("sub/y.txt"), "y");
    noteChanges(world, "update new.txt\ndelete old.txt\ndelete a.txt\nupdate b.txt\nupdate sub/y.txt\n");
    EXPECT_EQ(managerErrno(managerCall(domain, {{"call", "signal"}})), 0);

    // Right after the signal, not once the kernel's memory expires.
    EXPECT_TRUE(present(view / "new.txt"));
    EXPECT_FALSE(present(view / "old.txt"));
    EXPECT_FALSE(present(view / "a.txt"));
    EXPECT_TRUE(present(view / "b.txt"));
    EXPECT_TRUE(present(view / "sub/y.txt"));
    EXPECT_EQ(listing(view), ".\n..\nb.txt\nnew.txt\nsub\n");
    EXPECT_EQ(listing(view / "sub"), ".\n..\nx.txt\ny.txt\n");
    EXPECT_EQ(readText(view / "b.txt"), "a");
}

TEST_F(ViewTest, ListingAgainAfterAnExpiredAnchorRemovesWhatTheExtensionDeletedButKeepsUndeliveredChanges) {
    writeText(source("keep.txt"), "keep");
    writeText(source("gone.txt"), "gone");
    writeText(source("changed.txt"), "before");
    writeText(source("sub/inner.txt"), "inner");
    writeText(source("sub/gone-inner.txt"), "gone inner");
    writeText(source("deep/gone/file.txt"), "deep");
    const auto view = show();
    ASSERT_EQ(readText(view / "gone.txt"), "gone"); // downloaded, and still removed
    ASSERT_EQ(readText(view / "sub/inner.txt"), "inner");
    ASSERT_TRUE(fs::exists(view / "deep/gone/file.txt"));
    // The anchor moves past the start of the journal, so that emptying it expires the anchor.
    noteChanges(world, "update keep.txt\n");
    ASSERT_EQ(managerErrno(managerCall(domain, {{"call", "signal"}})), 0);

    // Changes made here that cannot reach the extension yet.
    writeText(world.folders() / "unreachable", "");
    writeText(view / "mine.txt", "the user's own");
    writeText(view / "changed.txt", "changed here");
    ASSERT_TRUE(eventually([&] { return world.eventCount("refused") >= 2; }));

    fs::remove(source("gone.txt"));
    fs::remove(source("changed.txt"));
    fs::remove(source("sub/gone-inner.txt"));
    fs::remove_all(source("deep/gone"));
    writeText(source("sub/new-inner.txt"), "new inner");
    fs::remove(world.folders() / "d1.changes");
    ASSERT_EQ(managerErrno(managerCall(domain, {{"call", "signal"}})), 0);

    EXPECT_EQ(listing(view), ".\n..\nchanged.txt\ndeep\nkeep.txt\nmine.txt\nsub\n");
    EXPECT_EQ(listing(view / "sub"), ".\n..\ninner.txt\nnew-inner.txt\n");
    EXPECT_EQ(listing(view / "deep"), ".\n..\n");
    EXPECT_FALSE(present(view / "gone.txt"));
    EXPECT_FALSE(present(view / "sub/gone-inner.txt"));
    EXPECT_EQ(readText(view / "mine.txt"), "the user's own");
    EXPECT_EQ(readText(view / "changed.txt"), "changed here");
    EXPECT_EQ(readText(view / "sub/inner.txt"), "inner");
    EXPECT_EQ(readText(view / "sub/new-inner.txt"), "new inner");

    // Once the extension can be reached, the user's file reaches it.
    fs::remove(world.folders() / "unreachable");
    EXPECT_TRUE(eventually([&] { return fs::exists(source("mine.txt")) && readText(source("mine.txt")) == "the user's own"; }));
}

TEST_F(ViewTest, AFolderRemovedHereStaysGoneWhenTheExtensionTellsOfItBeforeItsDeletionArrives) {
    writeText(source("sub/b.txt"), "b");
    const auto view = show();
    ASSERT_TRUE(present(view / "sub/b.txt"));
    // The extension's folder holds a file the view has not heard of: the folder's deletion
    // cannot go through until that is gone too.
    writeText(source("sub/theirs.txt"), "theirs");
    fs::remove(view / "sub/b.txt");
    fs::remove(view / "sub");
    ASSERT_TRUE(eventually([&] { return world.eventCount("delete sub/b.txt") == 1; }));

    // Meanwhile the extension, which has the folder still, tells of a change to it.
    noteChanges(world, "update sub\n");
    ASSERT_EQ(managerErrno(managerCall(domain, {{"call", "signal"}})), 0);
    EXPECT_EQ(listing(view), ".\n..\n");

    // Once nothing else holds it, the folder's deletion reaches the extension, and nothing comes back.
    fs::remove(source("sub/theirs.txt"));
    EXPECT_TRUE(eventually([&] { return !fs::exists(source("sub")); }));
    EXPECT_EQ(listing(view), ".\n..\n");
}

} // namespace
