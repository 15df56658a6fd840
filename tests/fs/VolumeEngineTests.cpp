// The volume of a kept folder: what it tells the folder's engine, and how freed files are
// brought back before they are read, written or cut.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sys/statvfs.h>

#include "fs/VolumeTesting.hpp"
#include "support/ManualClock.hpp"

namespace vornhale::testing {
namespace {

// Files are prepared straight in the tree folder or through the mount, and the fake engine can be
// told that some of them are freed. The programs that act on the mount run as separate Python or
// shell processes, so their calls reach the volume through the kernel. Results are then compared
// on both sides: what the tree's real files hold, and which calls the fake engine recorded. Inode
// numbers taken from the tree are the file ids in those calls. Work done before mountNow() leaves
// no calls behind, and clearCalls() separates the steps of a longer test.
class VolumeEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        VORNHALE_REQUIRE_FUSE();
        fs::create_directories(dir / "tree");
    }
    // Mounting is left to the test, so that the tree's files and the engine's freed state can be
    // in place before the first request arrives.
    void mountNow() { volume = std::make_unique<MountedVolume>(dir.path(), engine); }
    // Without an argument the path ends in a slash, because joining an empty path adds one. The
    // programs append another to the mounted path, which is harmless, as repeated slashes count as
    // one.
    fs::path tree(const fs::path& relative = {}) const { return dir / "tree" / relative; }
    fs::path mounted(const fs::path& relative = {}) const { return dir / "mnt" / relative; }
    std::string q(const fs::path& path) const { return shellQuote(path.string()); }
    // The file must exist in the tree when this is called. Take the id before a step that removes
    // or replaces the name.
    std::string id(const fs::path& relative) const { return std::to_string(inodeOf(tree(relative))); }
    // A failed ASSERT leaves only this helper: the test itself runs on, with the failure recorded.
    void py(const std::string& program) {
        const auto result = python("import os, errno\n" + program);
        ASSERT_EQ(result.exitCode, 0) << result.output;
    }
    // ASSERT macros return without a value, so a function that returns a string has to use EXPECT.
    std::string pyOut(const std::string& program) {
        const auto result = pythonWithCodes(program);
        EXPECT_EQ(result.exitCode, 0) << result.output;
        return result.output;
    }

    // Members are destroyed in reverse order: the volume is unmounted first, while its engine and
    // its folder still exist.
    TempDir dir{"vornhale-engine-volume"};
    std::shared_ptr<FakeVolumeEngine> engine = std::make_shared<FakeVolumeEngine>();
    std::unique_ptr<MountedVolume> volume;
};

// These are prefixes for FakeVolumeEngine::calls(). noteEntriesChanged is left out on purpose of
// the exact lists compared here; the test of rereading names it itself.
const std::vector<std::string> notes = {"noteChange",      "noteCreated",     "noteMoved",   "noteLinked",
                                        "noteFolderMoved", "hasSeveralNames", "noteRemoved", "noteDeleted"};

TEST_F(VolumeEngineTest, EveryChangeOfNamesReachesTheEngineInOrder) {
    mountNow();
    const auto root = std::to_string(inodeOf(tree()));
    py("d = '" + mounted().string() +
       "/'\n"
       "os.close(os.open(d + 'a', os.O_CREAT | os.O_WRONLY, 0o644))\n"
       "os.mkdir(d + 'dir')\n"
       "os.symlink('a', d + 'link')\n");
    const auto a = id("a");
    const auto dirID = id("dir");
    // Three items were made, but only the regular file yields a call: the folder and the symbolic
    // link are not announced.
    EXPECT_EQ(engine->calls(notes), (std::vector<std::string>{"noteCreated " + a}));

    engine->clearCalls();
    py("d = '" + mounted().string() +
       "/'\n"
       "os.rename(d + 'a', d + 'dir/a')\n"
       "os.link(d + 'dir/a', d + 'b')\n");
    // hasSeveralNames answers false, so the rename is a plain noteMoved. The hard link then
    // reports both names, the existing dir/a and the new b, because until now the engine had not
    // been told of a name list for this file.
    EXPECT_EQ(engine->calls(notes), (std::vector<std::string>{"hasSeveralNames " + a, "noteMoved " + a,
                                                              "noteLinked " + a + " " + dirID + " a",
                                                              "noteLinked " + a + " " + root + " b"}));

    // A file the engine knows by several names moves as a new name.
    engine->setSeveralNames(inodeOf(tree("b")));
    engine->clearCalls();
    py("d = '" + mounted().string() +
       "/'\n"
       "os.rename(d + 'b', d + 'c')\n");
    // The fake does not learn from noteLinked, which is why the answer was set by hand. With true,
    // the rename sends noteLinked for the new name c in place of noteMoved, and no call for the
    // old name b.
    EXPECT_EQ(engine->calls(notes),
              (std::vector<std::string>{"hasSeveralNames " + a, "noteLinked " + a + " " + root + " c"}));

    // Removing a name while another remains keeps the file's record, which follows the names
    // left; the last name ends it.
    engine->clearCalls();
    py("d = '" + mounted().string() +
       "/'\n"
       "os.unlink(d + 'c')\n");
    EXPECT_EQ(engine->calls(notes), (std::vector<std::string>{"noteMoved " + a}));
    engine->clearCalls();
    py("d = '" + mounted().string() +
       "/'\n"
       "os.unlink(d + 'dir/a')\n");
    // The file had the names dir/a and c, and c went first, so this unlink takes the last one and
    // the call changes from noteMoved to noteDeleted.
    EXPECT_EQ(engine->calls(notes), (std::vector<std::string>{"noteDeleted " + a}));

    // Folders move as folders; links and folders are never removed as files.
    engine->clearCalls();
    py("d = '" + mounted().string() +
       "/'\n"
       "os.rename(d + 'dir', d + 'moved')\n"
       "os.unlink(d + 'link')\n"
       "os.rmdir(d + 'moved')\n");
    EXPECT_EQ(engine->calls(notes), (std::vector<std::string>{"noteFolderMoved"}));
}

TEST_F(VolumeEngineTest, TheHostRereadsEveryChangedFolderBeforeTheEngineHearsOfIt) {
    mountNow();
    const auto root = std::to_string(inodeOf(tree()));
    py("d = '" + mounted().string() +
       "/'\n"
       "os.mkdir(d + 'dir')\n"
       "os.close(os.open(d + 'dir/a', os.O_CREAT | os.O_WRONLY, 0o644))\n"
       "os.rename(d + 'dir/a', d + 'b')\n"
       "os.link(d + 'b', d + 'dir/c')\n"
       "os.symlink('b', d + 'dir/s')\n"
       "os.unlink(d + 'b')\n");
    // After the program the file's only name is dir/c, since b was unlinked; the inode number is
    // the one it was created with as dir/a.
    const auto dir = id("dir"), a = id("dir/c");
    // Read the list by operation: mkdir changes the root; the create changes dir, then
    // noteCreated; the rename changes dir and the root, then noteMoved; the link changes dir, then
    // two noteLinked; the symlink changes dir alone; the unlink changes the root, then noteMoved,
    // as dir/c remains. hasSeveralNames is asked too but is not among the prefixes.
    EXPECT_EQ(engine->calls({"noteEntriesChanged", "noteChange", "noteCreated", "noteMoved", "noteLinked", "noteRemoved",
                             "noteDeleted"}),
              (std::vector<std::string>{"noteEntriesChanged " + root, "noteEntriesChanged " + dir, "noteCreated " + a,
                                        "noteEntriesChanged " + dir, "noteEntriesChanged " + root, "noteMoved " + a,
                                        "noteEntriesChanged " + dir, "noteLinked " + a + " " + root + " b",
                                        "noteLinked " + a + " " + dir + " c", "noteEntriesChanged " + dir,
                                        "noteEntriesChanged " + root, "noteMoved " + a}));
}

TEST_F(VolumeEngineTest, RenamingOverAFileRemovesItOnlyWithItsLastName) {
    writeText(tree("x"), "x");
    writeText(tree("y"), "y");
    writeText(tree("p"), "p");
    writeText(tree("q"), "q");
    fs::create_hard_link(tree("q"), tree("q2"));
    // The ids are taken before the renames, since afterwards y leads to the file that was x. The
    // local q also hides the fixture's quoting helper of that name for the rest of this test.
    const auto x = id("x"), y = id("y"), p = id("p"), q = id("q");
    mountNow();
    py("d = '" + mounted().string() +
       "/'\n"
       "os.rename(d + 'x', d + 'y')\n");
    // The moved file is reported first, then the one it replaced. y had a single name, so its file
    // is gone.
    EXPECT_EQ(engine->calls(notes),
              (std::vector<std::string>{"hasSeveralNames " + x, "noteMoved " + x, "noteDeleted " + y}));
    engine->clearCalls();
    py("d = '" + mounted().string() +
       "/'\n"
       "os.rename(d + 'p', d + 'q')\n");
    // Here the replaced file still has the name q2, so it gets noteMoved instead of noteDeleted,
    // and the two checks below show that its content and inode number are untouched.
    EXPECT_EQ(engine->calls(notes),
              (std::vector<std::string>{"hasSeveralNames " + p, "noteMoved " + p, "noteMoved " + q}));
    EXPECT_EQ(readText(tree("q2")), "q");
    EXPECT_EQ(inodeOf(tree("q2")), std::stoull(q));
}

TEST_F(VolumeEngineTest, APresentFileIsReadAndWrittenWithOneAccessEach) {
    writeText(tree("present"), "present content");
    const auto file = id("present");
    mountNow();
    // One descriptor serves both calls. The program prints the repr of each result: the bytes
    // read, then 3, the number of bytes written.
    EXPECT_EQ(pyOut("f = os.open('" + mounted("present").string() +
                    "', os.O_RDWR)\n"
                    "print(code(lambda: os.pread(f, 100, 0)))\n"
                    "print(code(lambda: os.pwrite(f, b'PRE', 0)))\n"),
              "b'present content'\n3\n");
    // The read's end may be told after the write begins (the reply goes out first), so
    // compare the calls as a set: each access begun and ended exactly once.
    auto calls = engine->calls({"begin", "end", "noteChange"});
    // A present file is answered with true by beginAccess, which already counts the access, so
    // neither beginRead nor beginWrite follows.
    std::vector<std::string> expected{"beginAccess " + file + " r -> true", "endAccess " + file + " r",
                                      "beginAccess " + file + " w -> true", "noteChange " + file,
                                      "endAccess " + file + " w"};
    std::sort(calls.begin(), calls.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(readText(tree("present")), "PREsent content");
    EXPECT_EQ(engine->openAccesses(), 0);
}

TEST_F(VolumeEngineTest, ReadingAFreedFileAsksForTheNeededRangeFirst) {
    std::string content;
    // Each line is its own number in 16 bytes, 524288 lines in 8 MiB, so bytes from a wrong place
    // in the file cannot pass for the right ones.
    for (int i = 0; i < 8 * 1024 * 1024 / 16; ++i) content += fmt::format("{:015d}\n", i);
    writeText(tree("freed"), content);
    const auto file = id("freed");
    engine->free(tree("freed"));
    mountNow();
    const off_t offset = 4 * 1024 * 1024 + 1000;
    EXPECT_EQ(pyOut("f = os.open('" + mounted("freed").string() +
                    "', os.O_RDONLY)\n"
                    "print(os.pread(f, 4096, " +
                    std::to_string(offset) + ").decode())\n"),
              content.substr(static_cast<std::size_t>(offset), 4096) + "\n");
    // The kernel may split the read or read ahead; every request still asks for its own
    // range only, and together they cover what was read.
    std::vector<std::pair<long long, long long>> ranges;
    int ends = 0;
    for (const auto& call : engine->calls({"begin", "end"})) {
        long long begin = 0, length = 0;
        // sscanf gives 2 only when the call is a beginRead of this file with both numbers. Other
        // calls must be the matching end or the refused beginAccess.
        if (std::sscanf(call.c_str(), ("beginRead " + file + " %lld %lld").c_str(), &begin, &length) == 2) {
            // A request as long as the file would mean that a small read brings back all 8 MiB.
            EXPECT_LT(length, static_cast<long long>(content.size())) << call;
            ranges.emplace_back(begin, begin + length);
        } else if (call == "endAccess " + file + " r") {
            ++ends;
        } else {
            EXPECT_EQ(call, "beginAccess " + file + " r -> false");
        }
    }
    ASSERT_FALSE(ranges.empty());
    // Each beginRead counts an access that must be ended; the beginAccess calls that returned
    // false counted none.
    EXPECT_EQ(ends, static_cast<int>(ranges.size()));
    std::sort(ranges.begin(), ranges.end());
    // The ranges are sorted by their start, so one pass is enough: covered advances while the next
    // range starts at or before it, and stays put at a gap. With a range of 4194304 to 4325376 it
    // goes from 4195304 to 4325376, past the 4199400 that is needed.
    long long covered = offset;
    for (const auto& [begin, end] : ranges)
        if (begin <= covered) covered = std::max(covered, end);
    EXPECT_GE(covered, offset + 4096);
    // Bringing back a range does not end the freed state; only a write that needs the content, a
    // discard or the end of the file does that in the fake.
    EXPECT_TRUE(engine->isFreed(std::stoull(file)));
    EXPECT_EQ(engine->openAccesses(), 0);
}

TEST_F(VolumeEngineTest, WritingAFreedFileBringsTheWholeContentBackFirst) {
    writeText(tree("freed"), "0123456789abcdefghij");
    const auto file = id("freed");
    engine->free(tree("freed"));
    mountNow();
    py("f = os.open('" + mounted("freed").string() +
       "', os.O_WRONLY)\n"
       "os.pwrite(f, b'XYZ', 5)\n");
    // Bytes 5 to 7 are replaced and the other 17 are the old ones. Had the content not come back
    // before the write, zeros would stand around XYZ.
    EXPECT_EQ(readText(tree("freed")), "01234XYZ89abcdefghij");
    // The order matters: the content is back before the write, and the change is noted while the
    // access is still counted.
    EXPECT_EQ(engine->calls({"begin", "end", "noteChange"}),
              (std::vector<std::string>{"beginAccess " + file + " w -> false", "beginWrite " + file + " content",
                                        "noteChange " + file, "endAccess " + file + " w"}));
    EXPECT_EQ(engine->openAccesses(), 0);
}

TEST_F(VolumeEngineTest, CuttingAFreedFileFetchesOnlyWhenSomethingIsKept) {
    writeText(tree("emptied"), "old content");
    writeText(tree("shortened"), "old content");
    const auto emptied = id("emptied"), shortened = id("shortened");
    engine->free(tree("emptied"));
    engine->free(tree("shortened"));
    mountNow();
    // Cutting to 0 keeps nothing, so the engine is told that no content is needed and then to
    // discard it. Cutting to 3 keeps "old", which has to be brought back first.
    py("os.truncate('" + mounted("emptied").string() +
       "', 0)\n"
       "os.truncate('" +
       mounted("shortened").string() + "', 3)\n");
    // Each truncate is answered before its access ends, so the second may begin before the
    // first has ended: each file's calls are compared in their order.
    EXPECT_TRUE(eventually([&] { return engine->openAccesses() == 0; })) << engine->openAccesses();
    const auto calls = engine->calls({"begin", "end", "discard", "noteChange"});
    // The id is matched with a space before it and a space or the end after it, so that 12 is not
    // found in a call about 123.
    const auto of = [&](const std::string& file) {
        std::vector<std::string> mine;
        for (const auto& call : calls)
            if (call.find(" " + file + " ") != std::string::npos || call.ends_with(" " + file)) mine.push_back(call);
        return mine;
    };
    EXPECT_EQ(of(emptied), (std::vector<std::string>{"beginAccess " + emptied + " w -> false",
                                                     "beginWrite " + emptied + " no-content", "discardContent " + emptied,
                                                     "noteChange " + emptied, "endAccess " + emptied + " w"}));
    EXPECT_EQ(of(shortened),
              (std::vector<std::string>{"beginAccess " + shortened + " w -> false", "beginWrite " + shortened + " content",
                                        "noteChange " + shortened, "endAccess " + shortened + " w"}));
    // Five calls for the emptied file and four for the shortened one: none was made for another
    // file.
    EXPECT_EQ(calls.size(), 9u);
    EXPECT_EQ(readText(tree("emptied")), "");
    EXPECT_EQ(readText(tree("shortened")), "old");
}

TEST_F(VolumeEngineTest, PausedNetworkOperationsAnswerNetworkDownAndCountNothing) {
    writeText(tree("freed"), "content");
    engine->free(tree("freed"));
    // Set after free(), which makes no engine call that could fail; from here on beginRead and
    // beginWrite throw.
    engine->failWith(EngineError::networkPaused());
    mountNow();
    // Opening succeeds; the error comes from each operation that needs the content. The truncate
    // to 2 is one of them, since it keeps two bytes.
    EXPECT_EQ(pyOut("f = os.open('" + mounted("freed").string() +
                    "', os.O_RDWR)\n"
                    "print(code(lambda: os.pread(f, 10, 0)))\n"
                    "print(code(lambda: os.pwrite(f, b'x', 0)))\n"
                    "print(code(lambda: os.truncate('" +
                    mounted("freed").string() + "', 2)))\n"),
              "ENETDOWN\nENETDOWN\nENETDOWN\n");
    // The fake throws before it counts the access, so an endAccess here would take the count below
    // zero.
    EXPECT_EQ(engine->calls({"endAccess", "noteChange"}), std::vector<std::string>{});
    EXPECT_EQ(engine->openAccesses(), 0);
    // The stub still holds its 7 zeros: neither the refused write nor the refused truncate touched
    // the tree.
    EXPECT_EQ(readText(tree("freed")), std::string(7, '\0'));
}

TEST_F(VolumeEngineTest, OtherEngineFailuresAnswerInputOutputError) {
    writeText(tree("freed"), "content");
    engine->free(tree("freed"));
    engine->failWith(EngineError::storageUnavailable("The storage does not answer."));
    mountNow();
    EXPECT_EQ(pyOut("f = os.open('" + mounted("freed").string() +
                    "', os.O_RDONLY)\n"
                    "print(code(lambda: os.pread(f, 10, 0)))\n"),
              "EIO\n");
}

TEST_F(VolumeEngineTest, AFreedFileShowsTheSizeAndTimesTheEngineKeeps) {
    writeText(tree("freed"), "tiny");
    // The times are nanoseconds since the epoch, so 1500000000123456789 must show as 1500000000
    // seconds and 123456789 nanoseconds. The size differs from the stub's 4 bytes to prove where
    // the answer comes from.
    engine->free(tree("freed"), {.size = 123456789, .mtime = 1500000000123456789, .ctime = 1600000000987654321});
    writeText(tree("present"), "present");
    mountNow();
    struct stat seen {
    }, stub{};
    ASSERT_EQ(::stat(mounted("freed").c_str(), &seen), 0);
    ASSERT_EQ(::stat(tree("freed").c_str(), &stub), 0);
    EXPECT_EQ(seen.st_size, 123456789);
    EXPECT_EQ(seen.st_mtim.tv_sec, 1500000000);
    EXPECT_EQ(seen.st_mtim.tv_nsec, 123456789);
    EXPECT_EQ(seen.st_ctim.tv_sec, 1600000000);
    EXPECT_EQ(seen.st_ctim.tv_nsec, 987654321);
    // Only size and times are overridden; the block count stays that of the stub, so tools that
    // count used blocks see what the tree really takes.
    EXPECT_EQ(seen.st_blocks, stub.st_blocks);
    EXPECT_EQ(run("stat -c %s " + q(mounted("present"))).output, "7\n");
    // The size is the fifth column of ls -l; it is checked here because a listing may get
    // attributes by another way than a single stat.
    EXPECT_EQ(run("ls -l " + q(mounted()) + " | grep freed | awk '{print $5}'").output, "123456789\n");
}

TEST_F(VolumeEngineTest, SettingTheTimeOfAFreedFileIsNoChangeOfContent) {
    writeText(tree("freed"), "content");
    writeText(tree("present"), "content");
    const auto freed = id("freed"), present = id("present");
    engine->free(tree("freed"));
    mountNow();
    // The pair is access time and modification time in nanoseconds, so the modification time
    // becomes 1700000000 seconds.
    py("os.utime('" + mounted("freed").string() +
       "', ns=(1, 1700000000000000000))\n"
       "os.utime('" +
       mounted("present").string() + "', ns=(1, 1700000000000000000))\n");
    // The engine is asked first for both files. With true it has kept the new time itself and no
    // change follows; with false the file is present, and the new time is noted as a change.
    EXPECT_EQ(engine->calls({"setFreed", "noteChange"}),
              (std::vector<std::string>{"setFreedModificationTime " + freed + " -> true",
                                        "setFreedModificationTime " + present + " -> false", "noteChange " + present}));
    struct stat seen {};
    ASSERT_EQ(::stat(mounted("freed").c_str(), &seen), 0);
    EXPECT_EQ(seen.st_mtim.tv_sec, 1700000000);
}

TEST_F(VolumeEngineTest, AKeptFolderCountsTheFullSizeOfItsFilesAsUsed) {
    mountNow();
    struct statvfs real {};
    ASSERT_EQ(::statvfs(tree().c_str(), &real), 0);
    // One byte over 10 GiB forces rounding up: with units of 4096 bytes this is 2621441 blocks,
    // not 2621440.
    const std::int64_t bytes = 10LL * 1024 * 1024 * 1024 + 1;
    engine->setContentBytes(bytes);
    struct statvfs seen {};
    ASSERT_EQ(::statvfs(mounted().c_str(), &seen), 0);
    const auto unit = static_cast<std::int64_t>(seen.f_frsize);
    EXPECT_EQ(static_cast<std::int64_t>(seen.f_blocks - seen.f_bfree), (bytes + unit - 1) / unit);
    // A negative sum must count as nothing used; carried into the unsigned block counts it would
    // become a huge number.
    engine->setContentBytes(-5);
    ASSERT_EQ(::statvfs(mounted().c_str(), &seen), 0);
    EXPECT_EQ(seen.f_blocks, seen.f_bfree);
}

TEST_F(VolumeEngineTest, ManyReadersAndWritersAtOnceEndEveryAccess) {
    for (int i = 0; i < 8; ++i) writeText(tree("f" + std::to_string(i)), std::string(300000, 'a' + i));
    engine->free(tree("f0"));
    engine->free(tree("f1"));
    mountNow();
    // Within one file the reader ends before the append starts, while the eight files run side by
    // side. The appends to f0 and f1 meet freed content.
    const auto result = run("for i in 0 1 2 3 4 5 6 7; do (cat " + q(mounted()) + "/f$i > /dev/null; echo x >> " +
                            q(mounted()) + "/f$i) & done; wait");
    ASSERT_EQ(result.exitCode, 0) << result.output;
    // The kernel sends a file's release after close() has returned, so the last ones may
    // still be on their way when the shell ends.
    EXPECT_TRUE(eventually([&] { return engine->openAccesses() == 0; })) << engine->openAccesses();
    // f1 was freed, so its 300000 letters prove that the whole content came back before the line
    // was appended at its end.
    EXPECT_EQ(readText(tree("f1")), std::string(300000, 'b') + "x\n");
}

} // namespace
} // namespace vornhale::testing
