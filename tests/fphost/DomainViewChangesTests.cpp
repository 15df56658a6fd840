/*
 * Makes changes in a mounted view with ordinary tools and system calls and checks that they reach
 * the extension's folder whole and in order, also after refusals, a name collision or a killed
 * host. Delivery runs behind the writer, so the tests poll with eventually until both sides agree,
 * and some then read the extension's event log for order and counts. Control files in
 * world.folders(), such as unreachable and slow, steer the extension while the host runs. The last
 * tests use managerCall to evict, download or list content.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "fphost/ViewWorld.hpp"

using namespace vornhale;
using namespace vornhale::testing;

namespace {

// Keeps the log lines that start with one of three words and a space, in the order logged. A line
// such as "create again x" passes too, which the check for repeated proposals in the many-files
// test relies on.
std::vector<std::string> changeEvents(const HostWorld& world) {
    std::vector<std::string> found;
    for (const auto& line : FolderExtensionFactory::events(world.folders()))
        if (line.rfind("create ", 0) == 0 || line.rfind("modify ", 0) == 0 || line.rfind("delete ", 0) == 0)
            found.push_back(line);
    return found;
}

// Gives the position of the first exact match, or lines.size() when there is none. With 5 lines a
// missing one gives 5, which is not less than any other result, so an EXPECT_LT with it on the
// left fails.
std::size_t indexOf(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<std::size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
}

// The directory entry's is_regular_file follows links and would count a link to a file. The second
// condition leaves those out, so top-link in the rsync test adds nothing to the count.
std::size_t regularFiles(const fs::path& folder) {
    std::size_t count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file() && !entry.is_symlink()) ++count;
    return count;
}

// Stacks changes on items that earlier commands made, so order matters: moved.bin is copied,
// renamed and then given a mode, a time and an attribute, and all of it must end up on one file at
// the extension.
TEST_F(ViewTest, CoreutilsChangesReachTheExtensionInOrderAndWhole) {
    fs::create_directories(source());
    const auto view = show();
    const auto content = randomText(1'500'000, 3);
    ASSERT_EQ(run("mkdir -p " + quoted(view / "dir/inner")).exitCode, 0);
    writeText(view / "dir/inner/a.bin", content);
    ASSERT_EQ(run("cp " + quoted(view / "dir/inner/a.bin") + " " + quoted(view / "dir/copy.bin")).exitCode, 0);
    ASSERT_EQ(run("mv " + quoted(view / "dir/copy.bin") + " " + quoted(view / "moved.bin")).exitCode, 0);
    ASSERT_EQ(run("chmod 0500 " + quoted(view / "moved.bin")).exitCode, 0);
    ASSERT_EQ(run("touch -m -d '2020-01-02 03:04:05.5 UTC' " + quoted(view / "moved.bin")).exitCode, 0);
    ASSERT_EQ(run("setfattr -n user.colour -v blue " + quoted(view / "moved.bin")).exitCode, 0);
    ASSERT_EQ(run("ln -s dir/inner/a.bin " + quoted(view / "link")).exitCode, 0);
    writeText(view / "doomed.txt", "soon gone");
    writeText(view / "empty", "");
    ASSERT_EQ(run("mkdir " + quoted(view / "gone") + " && rmdir " + quoted(view / "gone")).exitCode, 0);
    // The file must have reached the extension before rm. A creation and deletion close together
    // may leave no trace there, as with the folder gone, and the order check below needs the
    // creation logged.
    ASSERT_TRUE(eventually([&] { return fs::exists(source("doomed.txt")); }));
    ASSERT_EQ(run("rm " + quoted(view / "doomed.txt")).exitCode, 0);

    ASSERT_TRUE(eventually([&] { return sameTree(view, source()); }))
        << run("diff -r --no-dereference " + quoted(view) + " " + quoted(source())).output;
    EXPECT_EQ(readText(source("moved.bin")), content);
    EXPECT_EQ(fs::read_symlink(source("link")), "dir/inner/a.bin");
    EXPECT_EQ(fs::file_size(source("empty")), 0u);
    ASSERT_TRUE(eventually([&] { return attribute(source("moved.bin"), "user.colour") == std::string("blue"); }));
    const auto delivered = statOf(source("moved.bin"));
    EXPECT_EQ(delivered.st_mode & 0700, 0500u);
    // 2020-01-02 03:04:05 UTC in seconds since 1970; the half second given to touch is the
    // 500'000'000 nanoseconds checked next.
    EXPECT_EQ(delivered.st_mtim.tv_sec, 1577934245);
    EXPECT_EQ(delivered.st_mtim.tv_nsec, 500'000'000);
    EXPECT_EQ(statOf(view / "moved.bin").st_mtim.tv_sec, 1577934245);
    EXPECT_FALSE(fs::exists(source("gone")));

    // Parents before their items, and each change after the ones it builds on.
    const auto events = changeEvents(world);
    EXPECT_LT(indexOf(events, "create dir"), indexOf(events, "create dir/inner"));
    EXPECT_LT(indexOf(events, "create dir/inner"), indexOf(events, "create dir/inner/a.bin"));
    EXPECT_LT(indexOf(events, "create doomed.txt"), indexOf(events, "delete doomed.txt"));
    // A folder made and removed before its creation went may never reach the extension.
    if (indexOf(events, "create gone") < events.size()) {
        EXPECT_LT(indexOf(events, "create gone"), indexOf(events, "delete gone"));
    }
}

TEST_F(ViewTest, ManyNewFilesInNewFoldersReachTheExtensionOnceEachAndAfterTheirFolders) {
    fs::create_directories(source());
    const auto view = show();
    // More creations than the delivery settles at once, in folders within folders made with them.
    const auto tree = world.root() / "tree";
    std::vector<std::string> files;
    for (int i = 0; i < static_cast<int>(2 * fp::ChangeDelivery::settleBatch) + 100; ++i) {
        // Spreads the files over eight folders: 0 goes to top/d0/f0, 5 to top/d1/inner/f5 and 8 to
        // top/d0/f8. The parents of the inner folders are new as well, so folder creations depend
        // on each other too.
        const auto relative = "top/d" + std::to_string(i % 4) + (i % 8 < 4 ? "" : "/inner") + "/f" + std::to_string(i);
        writeText(tree / relative, randomText(100, i));
        files.push_back(relative);
    }
    ASSERT_EQ(run("cp -r " + quoted(tree) + "/. " + quoted(view)).exitCode, 0);
    ASSERT_TRUE(eventually([&] { return sameTree(tree, source()); }, 60s))
        << run("diff -r --no-dereference " + quoted(tree) + " " + quoted(source())).output;

    const auto events = changeEvents(world);
    for (const auto& relative : files) {
        EXPECT_EQ(std::count(events.begin(), events.end(), "create " + relative), 1) << relative;
        const auto folder = fs::path(relative).parent_path().string();
        EXPECT_EQ(std::count(events.begin(), events.end(), "create " + folder), 1) << folder;
        EXPECT_LT(indexOf(events, "create " + folder), indexOf(events, "create " + relative)) << relative;
    }
    EXPECT_EQ(std::count(events.begin(), events.end(), "create top"), 1);
    // No creation was proposed a second time.
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const std::string& line) { return line.rfind("create again ", 0) == 0; }),
              0);
}

TEST_F(ViewTest, TruncatingADatalessFileKeepsWhatTheNewSizeLeavesOfIt) {
    const auto content = randomText(300'000, 5);
    writeText(source("cut.bin"), content);
    writeText(source("emptied.bin"), content);
    const auto view = show();
    ASSERT_EQ(attribute(view / "cut.bin", marker), "1");
    // The kept part lies in content that is not here yet, so the first 1000 bytes must come from
    // the extension before the cut. Filling with zeros would give the right size and the wrong
    // text.
    ASSERT_EQ(run("truncate -s 1000 " + quoted(view / "cut.bin")).exitCode, 0);
    ASSERT_EQ(run("truncate -s 0 " + quoted(view / "emptied.bin")).exitCode, 0);
    EXPECT_EQ(readText(view / "cut.bin"), content.substr(0, 1000));
    EXPECT_EQ(attribute(view / "cut.bin", marker), std::nullopt);
    EXPECT_EQ(readText(view / "emptied.bin"), "");
    ASSERT_TRUE(eventually([&] {
        return readText(source("cut.bin")) == content.substr(0, 1000) && fs::file_size(source("emptied.bin")) == 0;
    })) << "the shortened files never reached the extension";
}

TEST_F(ViewTest, RsyncWritingAndRenamingATreeLeavesTheExtensionWithTheSameTree) {
    fs::create_directories(source());
    const auto tree = world.root() / "tree";
    for (int i = 0; i < 40; ++i)
        writeText(tree / ("d" + std::to_string(i % 5)) / ("f" + std::to_string(i) + ".dat"),
                  randomText(static_cast<std::size_t>(1000 + i * 997), 50 + i));
    fs::create_symlink("d0/f0.dat", tree / "top-link");
    const auto view = show();
    // rsync writes each file under a temporary name and renames it into place.
    const auto first = run("rsync -r -l -t " + quoted(tree) + "/ " + quoted(view) + "/");
    ASSERT_EQ(first.exitCode, 0) << first.output;
    ASSERT_TRUE(eventually([&] { return sameTree(tree, source()); }))
        << run("diff -r --no-dereference " + quoted(tree) + " " + quoted(source())).output;
    // Changes made afterwards, and removals, follow.
    writeText(tree / "d1/f1.dat", "rewritten");
    fs::remove(tree / "d2/f2.dat");
    const auto second = run("rsync -r -l -t --delete " + quoted(tree) + "/ " + quoted(view) + "/");
    ASSERT_EQ(second.exitCode, 0) << second.output;
    ASSERT_TRUE(eventually([&] { return sameTree(tree, source()); }))
        << run("diff -r --no-dereference " + quoted(tree) + " " + quoted(source())).output;
    // 40 files less the removed f2.dat. A temporary name left behind by rsync would raise the
    // number.
    EXPECT_EQ(regularFiles(source()), 39u) << run("find " + quoted(source())).output;
}

// cp returns while deliveries are still under way, slowed by the control file. The kill therefore
// lands with some files at the extension and the others only on the host's side, and the next host
// must find out from its store what is still to be sent.
TEST_F(ViewTest, AfterAKilledHostEveryPendingChangeIsDeliveredAgainAndTheExtensionHasOneItemPerFile) {
    fs::create_directories(source());
    const auto view = show();
    const auto tree = world.root() / "tree";
    for (int i = 0; i < 300; ++i) writeText(tree / ("d" + std::to_string(i % 6)) / ("f" + std::to_string(i)), randomText(3000, i));
    writeText(world.folders() / "slow", "10");
    ASSERT_EQ(run("cp -r " + quoted(tree) + "/. " + quoted(view)).exitCode, 0);
    // Killed while the deliveries are under way.
    const auto pid = world.hostPid("d1");
    ASSERT_TRUE(pid);
    ASSERT_EQ(::kill(*pid, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return processEnded(*pid); }));
    EXPECT_LT(regularFiles(source()), 300u) << "the deliveries ended before the kill: nothing was tested";
    // The next host shows everything written and delivers the rest.
    fs::remove(world.folders() / "slow");
    ASSERT_EQ(present(domain), view);
    EXPECT_TRUE(sameTree(tree, view));
    ASSERT_TRUE(eventually([&] { return sameTree(tree, source()); }, 60s))
        << run("diff -r --no-dereference " + quoted(tree) + " " + quoted(source())).output;
    // Exactly 300: a change delivered again after the kill must not leave a second item for the
    // same file.
    EXPECT_EQ(regularFiles(source()), 300u);
}

TEST_F(ViewTest, AChangeTheExtensionRefusesIsTriedAgainUntilItGoes) {
    fs::create_directories(source());
    const auto view = show();
    writeText(world.folders() / "unreachable", "");
    writeText(view / "late.txt", "late");
    ASSERT_TRUE(eventually([&] { return world.eventCount("refused") >= 1; }));
    // The first refusal is already logged when the sleep begins, so 1.5 seconds covers a retry
    // after one second with half a second to spare.
    std::this_thread::sleep_for(1500ms);
    EXPECT_GE(world.eventCount("refused"), 2u); // tried again after a second
    EXPECT_FALSE(fs::exists(source("late.txt")));
    fs::remove(world.folders() / "unreachable");
    ASSERT_TRUE(eventually([&] { return fs::exists(source("late.txt")); }, 30s));
    EXPECT_EQ(readText(source("late.txt")), "late");
}

TEST_F(ViewTest, ACreationThatCollidesAtTheExtensionIsRenamedAndCreatedAgain) {
    fs::create_directories(source());
    const auto view = show();
    // The extension gains the name behind the view's back.
    writeText(source("report.txt"), "theirs");
    writeText(view / "report.txt", "mine");
    // The number goes after the whole name, behind .txt. The file already at the extension keeps
    // its name and the one made here gives way, in the view as well.
    ASSERT_TRUE(eventually([&] { return fs::exists(source("report.txt 2")); }));
    EXPECT_EQ(readText(source("report.txt 2")), "mine");
    EXPECT_EQ(readText(source("report.txt")), "theirs");
    ASSERT_TRUE(eventually([&] { return fs::exists(view / "report.txt 2"); }, 5s));
    EXPECT_EQ(readText(view / "report.txt 2"), "mine");
}

TEST_F(ViewTest, RenamingOverAFolderExchangingAndLinkingAreRefusedAsLinuxDoes) {
    fs::create_directories(source("full"));
    writeText(source("full/x"), "x");
    writeText(source("file"), "f");
    const auto view = show();
    ASSERT_EQ(run("mkdir " + quoted(view / "other")).exitCode, 0);
    // Called directly because a shell command would report only an exit code, not errno. Linux
    // lets a folder replace an empty one, so full has to hold x for ENOTEMPTY to come.
    EXPECT_NE(::rename((view / "other").c_str(), (view / "full").c_str()), 0);
    EXPECT_EQ(errno, ENOTEMPTY);
    EXPECT_NE(::rename((view / "file").c_str(), (view / "other").c_str()), 0);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_NE(::renameat2(AT_FDCWD, (view / "file").c_str(), AT_FDCWD, (view / "other").c_str(), RENAME_EXCHANGE), 0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_NE(::rmdir((view / "full").c_str()), 0);
    EXPECT_EQ(errno, ENOTEMPTY);
    EXPECT_EQ(readText(view / "full/x"), "x");
}

} // namespace

namespace {

// Takes files through the states that decide an eviction: closed and delivered goes through, while
// open or changed but undelivered gives EBUSY. Only content is dropped, so the name and size stay
// and the next read fetches it again.
TEST_F(ViewTest, EvictingDropsAClosedCleanFilesContentAndRefusesAnOpenOrChangedOne) {
    writeText(source("clean.bin"), randomText(100'000, 9));
    writeText(source("open.bin"), "open");
    writeText(source("later.bin"), "later");
    fs::create_directories(source("folder"));
    const auto view = show();
    const auto content = readText(source("clean.bin"));
    ASSERT_EQ(readText(view / "clean.bin"), content);
    // Stored content is filed under the inode number the view reports, so the path is worked out
    // from a stat of the view.
    const auto stored = world.domains() / "d1" / "files" / std::to_string(statOf(view / "clean.bin").st_ino);
    ASSERT_TRUE(fs::exists(stored));

    EXPECT_EQ(managerErrno(managerCall(domain, {{"call", "evict"}, {"item", "clean.bin"}})), 0);
    EXPECT_EQ(attribute(view / "clean.bin", marker), "1");
    EXPECT_FALSE(fs::exists(stored));
    ASSERT_TRUE(eventually([&] { return statOf(view / "clean.bin").st_blocks == 0; }, 3s));
    EXPECT_EQ(statOf(view / "clean.bin").st_size, 100'000);
    EXPECT_EQ(readText(view / "clean.bin"), content); // and back on the next read

    // Open: kept.
    {
        auto fd = files::openFile(view / "open.bin", O_RDONLY);
        EXPECT_EQ(managerErrno(managerCall(domain, {{"call", "evict"}, {"item", "open.bin"}})), EBUSY);
        EXPECT_EQ(attribute(view / "open.bin", marker), std::nullopt);
    }
    // Changed and not yet delivered: kept.
    writeText(world.folders() / "unreachable", "");
    writeText(view / "open.bin", "changed here");
    // The block holding the descriptor has ended, so this refusal comes from the undelivered
    // change: the extension does not have the new content, and dropping it here would lose it.
    EXPECT_EQ(managerErrno(managerCall(domain, {{"call", "evict"}, {"item", "open.bin"}})), EBUSY);
    EXPECT_EQ(readText(view / "open.bin"), "changed here");
    fs::remove(world.folders() / "unreachable");
    EXPECT_EQ(managerErrno(managerCall(domain, {{"call", "evict"}, {"item", "folder"}})), EISDIR);
    EXPECT_NE(managerErrno(managerCall(domain, {{"call", "evict"}, {"item", "nothing"}})), 0);

    // A download brings a file back without an open; the materialized set names what is here.
    EXPECT_EQ(managerErrno(managerCall(domain, {{"call", "download"}, {"item", "later.bin"}})), 0);
    EXPECT_EQ(attribute(view / "later.bin", marker), std::nullopt);
    EXPECT_EQ(readText(world.domains() / "d1" / "files" / std::to_string(statOf(view / "later.bin").st_ino)), "later");
    auto items = managerCall(domain, {{"call", "materialized"}})["items"].get<std::vector<std::string>>();
    std::sort(items.begin(), items.end());
    // clean.bin is listed because the read above fetched it again after its eviction. The folder
    // is not listed, and sorting makes the comparison independent of the order returned.
    EXPECT_EQ(items, (std::vector<std::string>{"clean.bin", "later.bin", "open.bin"}));
}

TEST_F(ViewTest, TheMaterializedSetIsPagedWithoutLosingOrRepeatingAnItem) {
    for (int i = 0; i < 450; ++i) writeText(source("f" + std::to_string(i)), "x");
    const auto view = show();
    for (int i = 0; i < 450; i += 2) ASSERT_EQ(readText(view / ("f" + std::to_string(i))), "x");
    auto items = managerCall(domain, {{"call", "materialized"}})["items"].get<std::vector<std::string>>();
    EXPECT_EQ(items.size(), 225u);
    std::sort(items.begin(), items.end());
    // Reading the even numbers from 0 to 448 downloaded 225 files. The count alone would miss one
    // item lost and another repeated; sorting puts equal names side by side, so no equal
    // neighbours means 225 different names.
    EXPECT_EQ(std::adjacent_find(items.begin(), items.end()), items.end());
}

} // namespace
