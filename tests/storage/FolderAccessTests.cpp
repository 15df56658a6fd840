/*
 * Checks how a folder id is mapped to a usable path through record files, one per bundle
 * identifier plus a shared hand-off record. The fixture builds a real folder and a symlink to it,
 * so a result of the real path shows that a record was used, while the alias coming back shows the
 * plain fallback. Tests remember a folder, delete or replace records on disk, then ask for the
 * path again. Other processes are played by forked children that switch to a bundle identifier of
 * their own.
 */
#include "storage/FolderAccess.hpp"

#include <functional>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/Bookmark.hpp"
#include "platform/Files.hpp"
#include "support/TestSupport.hpp"

namespace vornhale {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The state is process-wide: each test uses ids of its own and sets the
// directory it needs.
class FolderAccessTests : public ::testing::Test {
protected:
    // The record directory itself is not created here, so a test can tell whether anything was
    // written at all.
    void SetUp() override {
        FolderAccess::setBundleIdentifier("app.kelvo.vornhale.tests");
        fs::create_directories(dir / "real");
        fs::create_symlink(dir / "real", dir / "alias");
        FolderAccess::setDirectory(access);
    }
    // Clears the process-wide directory so that it does not go on pointing into a temporary folder
    // that is about to go.
    void TearDown() override { FolderAccess::setDirectory(std::nullopt); }

    std::set<std::string> records() const {
        std::set<std::string> names;
        if (!fs::exists(access)) return names;
        for (const auto& e : fs::directory_iterator(access)) names.insert(e.path().filename().string());
        return names;
    }

    std::string real() const { return (dir / "real").string(); }
    std::string alias() const { return (dir / "alias").string(); }

    TempDir dir;
    // Must stay declared after `dir`, because members are initialized in declaration order and
    // this one is built from it.
    fs::path access = dir / "Access";
};

// Runs `body` in a forked process standing for another deliverable; its exit
// code is the number of failed checks.
int inAnotherProcess(const std::string& bundle, const std::function<int()>& body) {
    // The child starts with a copy of the parent's memory, including the record directory set by
    // the fixture. A failed expectation inside it would not reach the parent's test results, hence
    // the exit code.
    const pid_t pid = ::fork();
    if (pid == 0) {
        FolderAccess::setBundleIdentifier(bundle);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal has no exit code; 100 makes that count as a failure instead of a
    // pass.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST_F(FolderAccessTests, WithoutADirectoryEverythingIsThePlainPathAndNothingIsWritten) {
    FolderAccess::setDirectory(std::nullopt);
    EXPECT_EQ(FolderAccess::url("none-1", alias()), fs::path(alias()));
    FolderAccess::remember("none-1", real());
    FolderAccess::handOff("none-1", real());
    FolderAccess::forget("none-1");
    EXPECT_FALSE(fs::exists(access));
}

TEST_F(FolderAccessTests, RememberWritesOwnAndHandOffRecords) {
    FolderAccess::remember("rem-1", real());
    EXPECT_EQ(records(), (std::set<std::string>{"rem-1.app.kelvo.vornhale.tests", "rem-1.handoff"}));
    auto own = Bookmark::decode(files::readFile(access / "rem-1.app.kelvo.vornhale.tests"));
    auto handoff = Bookmark::decode(files::readFile(access / "rem-1.handoff"));
    ASSERT_TRUE(own && handoff);
    EXPECT_EQ(own->scope, Bookmark::Scope::securityScoped);
    EXPECT_EQ(handoff->scope, Bookmark::Scope::plain);
    EXPECT_EQ(own->path, real());
}

TEST_F(FolderAccessTests, AnOpenedFolderIsKeptEvenWhenItsRecordsGo) {
    FolderAccess::remember("open-1", real());
    // The record resolves to the real folder; the alias agrees once links are resolved.
    EXPECT_EQ(FolderAccess::url("open-1", alias()), fs::path(real()));
    FolderAccess::forget("open-1");
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(FolderAccess::url("open-1", alias()), fs::path(alias())); // forgotten: plain again

    FolderAccess::remember("open-2", real());
    ASSERT_EQ(FolderAccess::url("open-2", alias()), fs::path(real()));
    // With the records gone from disk, the real path can come only from what this process holds in
    // memory.
    for (const auto& name : records()) fs::remove(access / name);
    EXPECT_EQ(FolderAccess::url("open-2", alias()), fs::path(real()));
}

TEST_F(FolderAccessTests, AnotherProcessAdoptsTheHandOffAndThenUsesItsOwnRecord) {
    FolderAccess::remember("hand-1", real());
    // Leaves just the hand-off record, so the child has no record under any bundle identifier to
    // start from.
    fs::remove(access / "hand-1.app.kelvo.vornhale.tests");

    const std::string realPath = real(), aliasPath = alias();
    EXPECT_EQ(inAnotherProcess("app.kelvo.vornhale.fs",
                               [&] { return FolderAccess::url("hand-1", aliasPath) == fs::path(realPath) ? 0 : 1; }),
              0);
    EXPECT_EQ(records(), (std::set<std::string>{"hand-1.app.kelvo.vornhale.fs", "hand-1.handoff"}));

    // The next child is a fresh fork and shares no memory with the first. With the hand-off gone,
    // the .fs record written by the first child is the one left on disk.
    fs::remove(access / "hand-1.handoff");
    EXPECT_EQ(inAnotherProcess("app.kelvo.vornhale.fs",
                               [&] { return FolderAccess::url("hand-1", aliasPath) == fs::path(realPath) ? 0 : 1; }),
              0);
}

TEST_F(FolderAccessTests, ARecordOfAnotherFolderIsSkippedAndNothingIsCached) {
    fs::create_directories(dir / "other");
    files::makeDirectories(access);
    files::writeFileAtomic(access / "skip-1.handoff", Bookmark::create(dir / "other").encode());
    // The record leads to `other` while the alias leads to `real`, so the record is passed over
    // and the path comes back as given.
    EXPECT_EQ(FolderAccess::url("skip-1", alias()), fs::path(alias()));
    // Not cached: a usable record written now is found on the next call.
    files::writeFileAtomic(access / "skip-1.handoff", Bookmark::create(dir / "real").encode());
    EXPECT_EQ(FolderAccess::url("skip-1", alias()), fs::path(real()));
}

TEST_F(FolderAccessTests, AStaleOwnRecordIsWrittenAgain) {
    FolderAccess::remember("stale-1", real());
    // Another folder now stands at the same path.
    fs::rename(dir / "real", dir / "old");
    // The old folder was renamed, not deleted, so its inode is still in use and the new folder is
    // bound to get a different one. The comparison of inodes below depends on that.
    fs::create_directories(dir / "real");
    // Has to be read before the call to url, which replaces the record.
    const auto before = Bookmark::decode(files::readFile(access / "stale-1.app.kelvo.vornhale.tests"));
    EXPECT_EQ(FolderAccess::url("stale-1", real()), fs::path(real()));
    const auto after = Bookmark::decode(files::readFile(access / "stale-1.app.kelvo.vornhale.tests"));
    ASSERT_TRUE(before && after);
    EXPECT_NE(before->inode, after->inode);
    EXPECT_EQ(after->resolve(), (Bookmark::Resolved{dir / "real", false}));
}

TEST_F(FolderAccessTests, HandOffWritesOnlyWhatThisProcessHasOpen) {
    // This id was not remembered in this process, so there is nothing to hand off and no record
    // appears.
    FolderAccess::handOff("ho-1", real());
    EXPECT_TRUE(records().empty());

    FolderAccess::remember("ho-2", real());
    fs::remove(access / "ho-2.handoff");
    FolderAccess::handOff("ho-2", real());
    EXPECT_TRUE(records().contains("ho-2.handoff"));
}

TEST_F(FolderAccessTests, ForgetDeletesTheRecordsOfEveryProcessForTheIdOnly) {
    // The id fg-1 is a prefix of fg-10, so matching file names by the bare id would delete the
    // second folder's records too.
    FolderAccess::remember("fg-1", real());
    FolderAccess::remember("fg-10", real());
    files::writeFileAtomic(access / "fg-1.app.kelvo.vornhale.fileprovider", Bookmark::create(real()).encode());
    FolderAccess::forget("fg-1");
    EXPECT_EQ(records(), (std::set<std::string>{"fg-10.app.kelvo.vornhale.tests", "fg-10.handoff"}));
}

TEST_F(FolderAccessTests, IdsThatWouldLeaveTheDirectoryNameNoRecord) {
    fs::create_directories(access);
    // Joined to the record directory, the id "../outside" would name files beside it, such as
    // outside.handoff. This file would fall to a forget that followed the id out of the directory.
    testing::writeText(dir / "outside.keep", "x");
    FolderAccess::remember("../outside", real());
    FolderAccess::forget("../outside");
    FolderAccess::forget("");
    EXPECT_TRUE(records().empty());
    EXPECT_TRUE(fs::exists(dir / "outside.keep"));
    EXPECT_FALSE(fs::exists(dir / "outside.handoff"));
    EXPECT_EQ(FolderAccess::url("../outside", real()), fs::path(real()));
}

} // namespace
} // namespace vornhale
