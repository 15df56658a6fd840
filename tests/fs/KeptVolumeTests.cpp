// A kept folder used through its mounted volume with ordinary tools, its real engine behind it.

#include <gtest/gtest.h>

#include <sys/statvfs.h>
#include <sys/xattr.h>

#include "core/engine/RoomStatus.hpp"
#include "fs/KeptVolume.hpp"
#include "support/PlantedNodes.hpp"
#include "support/TmpfsMount.hpp"

namespace vornhale::testing {
namespace {

class KeptVolumeTest : public KeptVolumeFixture {
protected:
    std::string sh(const std::string& command) {
        const auto result = run(command);
        EXPECT_EQ(result.exitCode, 0) << command << ": " << result.output;
        return result.output;
    }
    std::string q(const fs::path& path) { return shellQuote(path.string()); }
};

TEST_F(KeptVolumeTest, EveryChangeOfNamesReachesTheEngineInOrderAndTheRecord) {
    const std::string root = std::to_string(inodeOf(f().layout.tree()));
    writeText(f().dir / "source.txt", "some words");

    sh("cp " + q(f().dir / "source.txt") + " " + q(f() / "a.txt"));
    const std::string a = std::to_string(f().ino("a.txt"));
    auto calls = f().recorder->take();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0], "entries " + root);
    EXPECT_EQ(calls[1], "created " + a);
    for (const auto& call : calls)
        EXPECT_TRUE(call.starts_with("entries ") || call == "created " + a || call == "change " + a) << call;
    f().record();
    EXPECT_EQ(f().rows(), "a.txt|0|10");

    sh("mkdir " + q(f() / "d"));
    const std::string d = std::to_string(f().ino("d"));
    EXPECT_EQ(f().recorder->take(), (std::vector<std::string>{"entries " + root}));

    sh("mv " + q(f() / "a.txt") + " " + q(f() / "d/b.txt"));
    EXPECT_EQ(f().recorder->take(), (std::vector<std::string>{"entries " + root, "entries " + d, "moved " + a}));
    f().record();
    EXPECT_EQ(f().rows(), "d/b.txt|0|10");

    sh("ln " + q(f() / "d/b.txt") + " " + q(f() / "c.txt"));
    EXPECT_EQ(f().recorder->take(), (std::vector<std::string>{"entries " + root, "linked " + a + " " + d + " b.txt",
                                                              "linked " + a + " " + root + " c.txt"}));
    f().record();
    EXPECT_EQ(f().query("SELECT path FROM links WHERE id = " + a + " ORDER BY path"), "c.txt\nd/b.txt");

    // One name goes, the file stays: its record and its other name remain.
    sh("rm " + q(f() / "d/b.txt"));
    EXPECT_EQ(f().recorder->take(), (std::vector<std::string>{"entries " + d, "moved " + a}));
    f().record();
    EXPECT_EQ(f().rows(), "c.txt|0|10");

    sh("touch " + q(f() / "c.txt"));
    EXPECT_EQ(f().recorder->take(), (std::vector<std::string>{"change " + a}));

    sh("mv " + q(f() / "d") + " " + q(f() / "e"));
    EXPECT_EQ(f().recorder->take(), (std::vector<std::string>{"entries " + root, "folderMoved"}));

    // The last name goes: so does the record.
    sh("rm " + q(f() / "c.txt"));
    EXPECT_EQ(f().recorder->take(), (std::vector<std::string>{"entries " + root, "deleted " + a}));
    f().record();
    EXPECT_EQ(f().rows(), "");
}

TEST_F(KeptVolumeTest, RenamingOverAFileTellsTheEngineOfBoth) {
    writeText(f() / "old.txt", "old");
    writeText(f() / "new.txt", "new content");
    f().record();
    const std::string kept = std::to_string(f().ino("new.txt"));
    const std::string replaced = std::to_string(f().ino("old.txt"));
    f().recorder->take();
    sh("mv " + q(f() / "new.txt") + " " + q(f() / "old.txt"));
    EXPECT_EQ(f().recorder->take(), (std::vector<std::string>{"entries " + std::to_string(inodeOf(f().layout.tree())),
                                                              "moved " + kept, "deleted " + replaced}));
    f().record();
    EXPECT_EQ(f().rows(), "old.txt|0|11");
    EXPECT_EQ(f().query("SELECT id FROM files"), kept);
}

TEST_F(KeptVolumeTest, AFreedFileShowsItsFullSizeAndTimesWithTheAllocationOfItsStub) {
    const std::string content = patterned(3 * KeptVolume::chunk + 1000, 1);
    writeText(f() / "big.bin", content);
    writeText(f() / "small.txt", "small");
    sh("touch -d '2020-02-02 10:00:00' " + q(f() / "big.bin"));
    struct stat before {};
    ASSERT_EQ(::stat(f().inTree("big.bin").c_str(), &before), 0);
    f().upload();
    f().command(RoomCommand::Operation::free, "", std::string(RoomCommand::allDetail));
    ASSERT_EQ(f().stateOf("big.bin"), "2") << f().rows();
    ASSERT_TRUE(hasHole(f().inTree("big.bin")));

    f().engine->writeStatus();
    // Attributes the kernel kept from before the free run out after a moment.
    struct stat shown {};
    ASSERT_TRUE(eventually([&] {
        return ::stat((f() / "big.bin").c_str(), &shown) == 0 &&
               static_cast<off_t>(shown.st_blocks) * 512 < shown.st_size / 2;
    }));
    EXPECT_EQ(shown.st_size, static_cast<off_t>(content.size()));
    EXPECT_EQ(shown.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(shown.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    // The stub's own change time moved when it was freed; the volume shows the recorded one.
    struct stat stub {};
    ASSERT_EQ(::stat(f().inTree("big.bin").c_str(), &stub), 0);
    EXPECT_LE(shown.st_ctim.tv_sec, stub.st_ctim.tv_sec);

    EXPECT_EQ(sh("stat -c '%s %Y' " + q(f() / "big.bin")),
              std::to_string(content.size()) + " " + std::to_string(before.st_mtim.tv_sec) + "\n");
    EXPECT_EQ(sh("du -b --apparent-size " + q(f() / "big.bin")),
              std::to_string(content.size()) + "\t" + (f() / "big.bin").string() + "\n");
    EXPECT_EQ(sh("cd " + q(f().mounted->mountPoint()) + " && find . -type f -size +12M"), "./big.bin\n");
    EXPECT_NE(sh("ls -l " + q(f().mounted->mountPoint())).find(" " + std::to_string(content.size()) + " "),
              std::string::npos);

    // The volume counts the full size of the folder's files as used.
    struct statvfs volume {};
    ASSERT_EQ(::statvfs(f().mounted->mountPoint().c_str(), &volume), 0);
    EXPECT_GE(static_cast<std::int64_t>((volume.f_blocks - volume.f_bfree) * volume.f_frsize),
              static_cast<std::int64_t>(content.size()));

    // The stub mark stays the volume's own: never listed, never read, never set by a client.
    const auto listed = python("import os\nprint(sorted(os.listxattr('" + (f() / "big.bin").string() + "')))\n");
    EXPECT_EQ(listed.output, "[]\n");
    const auto read = pythonWithCodes("print(code(lambda: os.getxattr('" + (f() / "big.bin").string() +
                                      "', 'user.app.vornhale.stub')))\n");
    EXPECT_EQ(read.output, "ENODATA\n");
}

TEST_F(KeptVolumeTest, ListingsAfterWalksOfNamesShowTheCurrentSizeOfAFreedFileAsItIsFetchedAndWritten) {
    const std::string content = patterned(2 * KeptVolume::chunk + 7, 3);
    f().makeFreed({{"walked/big.bin", content}});
    // Enough entries for a listing to take several answers.
    for (int i = 0; i < 600; ++i) writeText(f().inTree("walked/entry-" + std::to_string(i)), "");
    const auto shownSize = [&] {
        return sh("ls -l " + q(f() / "walked") + " | awk '$NF == \"big.bin\" {print $5}'");
    };
    const std::string full = std::to_string(content.size()) + "\n";
    // Walked for its names, then listed with attributes and searched by size.
    EXPECT_EQ(sh("find " + q(f() / "walked") + " | wc -l"), "602\n");
    EXPECT_EQ(shownSize(), full);
    EXPECT_EQ(sh("find " + q(f() / "walked") + " -size +100k"), (f() / "walked/big.bin").string() + "\n");
    ASSERT_TRUE(f().engine->isFreed(f().ino("walked/big.bin")));

    EXPECT_EQ(readText(f() / "walked/big.bin"), content);
    EXPECT_EQ(sh("find " + q(f() / "walked") + " | wc -l"), "602\n");
    EXPECT_EQ(shownSize(), full);
    EXPECT_EQ(sh("stat -c %s " + q(f() / "walked/big.bin")), full);

    sh("printf more >> " + q(f() / "walked/big.bin"));
    EXPECT_EQ(sh("find " + q(f() / "walked") + " | wc -l"), "602\n");
    EXPECT_EQ(shownSize(), std::to_string(content.size() + 4) + "\n");
}

TEST_F(KeptVolumeTest, AReadOfAFreedFileBringsBackTheRangeItNeedsFirst) {
    const std::string content = patterned(4 * KeptVolume::chunk, 2);
    f().makeFreed({{"big.bin", content}});
    const auto id = std::to_string(f().ino("big.bin"));
    f().recorder->take();

    const off_t offset = 2 * KeptVolume::chunk + 12345;
    const fs::path got = f().dir / "got";
    const auto read = python("import os\nfd = os.open('" + (f() / "big.bin").string() + "', os.O_RDONLY)\nopen('" +
                             got.string() + "', 'wb').write(os.pread(fd, 4096, " + std::to_string(offset) + "))\n");
    ASSERT_EQ(read.exitCode, 0) << read.output;
    EXPECT_EQ(readText(got), content.substr(static_cast<std::size_t>(offset), 4096));
    const auto calls = f().recorder->take();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0], "fetch read " + id);
    // The kernel reads in pages and reads ahead: a range around the one asked for.
    bool covered = false;
    for (const auto& call : calls) {
        long long start = 0, length = 0;
        unsigned long long file = 0;
        if (std::sscanf(call.c_str(), "beginRead %llu %lld %lld", &file, &start, &length) == 3 &&
            std::to_string(file) == id)
            covered = covered || (start <= offset && start + length >= offset + 4096 && length <= 2 * 1048576);
    }
    EXPECT_TRUE(covered) << ::testing::PrintToString(calls);

    // Only what the read needed (and what the engine reads ahead) came back; the chunks before it did not.
    EXPECT_GE(dataFrom(f().inTree("big.bin"), 0), 2 * KeptVolume::chunk);
    EXPECT_EQ(f().stateOf("big.bin"), "2");

    // Read whole, it is all there and counts as synced again.
    EXPECT_EQ(readText(f() / "big.bin"), content);
    EXPECT_FALSE(hasHole(f().inTree("big.bin")));
    // The run that completes the file may be one read ahead, still finishing its check.
    EXPECT_TRUE(eventually([&] { return !f().engine->isFreed(f().ino("big.bin")); }));
    EXPECT_EQ(f().stateOf("big.bin"), "1");
    EXPECT_EQ(readText(f().inTree("big.bin")), content);
}

TEST_F(KeptVolumeTest, AWriteToAFreedFileBringsTheWholeContentBackFirst) {
    const std::string content = patterned(2 * KeptVolume::chunk + 77, 3);
    f().makeFreed({{"big.bin", content}});
    const auto id = std::to_string(f().ino("big.bin"));
    f().recorder->take();

    const auto wrote = python("import os\nfd = os.open('" + (f() / "big.bin").string() +
                              "', os.O_WRONLY)\nos.pwrite(fd, b'HELLO', 100)\nos.close(fd)\n");
    ASSERT_EQ(wrote.exitCode, 0) << wrote.output;
    std::string expected = content;
    expected.replace(100, 5, "HELLO");
    EXPECT_EQ(readText(f().inTree("big.bin")), expected);
    EXPECT_FALSE(hasHole(f().inTree("big.bin")));
    const auto calls = f().recorder->take();
    EXPECT_TRUE(std::find(calls.begin(), calls.end(), "beginWrite " + id + " true") != calls.end());
    f().record();
    EXPECT_EQ(f().stateOf("big.bin"), "0");
    EXPECT_EQ(readText(f() / "big.bin"), expected);
}

TEST_F(KeptVolumeTest, TruncatingAFreedFile) {
    struct Case {
        off_t size;
        bool fetched; // the old content came back before the cut
    };
    const std::string content = patterned(KeptVolume::chunk + 5000, 4);
    for (const Case& c : {Case{0, false}, Case{3000, true}, Case{static_cast<off_t>(content.size()) + 10, true}}) {
        SCOPED_TRACE(c.size);
        const std::string name = "cut" + std::to_string(c.size) + ".bin";
        f().makeFreed({{name, content}});
        const auto id = std::to_string(f().ino(name));
        f().recorder->take();
        sh("truncate -s " + std::to_string(c.size) + " " + q(f() / name));
        const auto calls = f().recorder->take();
        EXPECT_TRUE(std::find(calls.begin(), calls.end(), "beginWrite " + id + " " + (c.fetched ? "true" : "false")) !=
                    calls.end());
        EXPECT_EQ(std::find(calls.begin(), calls.end(), "discard " + id) != calls.end(), !c.fetched);

        std::string expected = content;
        expected.resize(static_cast<std::size_t>(c.size), '\0');
        EXPECT_EQ(readText(f().inTree(name)), expected);
        EXPECT_EQ(readText(f() / name), expected);
        EXPECT_LT(::lgetxattr(f().inTree(name).c_str(), TreeHost::stubAttribute, nullptr, 0), 0);
        f().record();
        EXPECT_EQ(f().query("SELECT state, size FROM files WHERE path = '" + name + "'"),
                  "0|" + std::to_string(c.size));
    }
}

TEST_F(KeptVolumeTest, TouchingAFreedFileSetsItsTimeWithoutFetchingIt) {
    const std::string content = patterned(KeptVolume::chunk + 10, 5);
    f().makeFreed({{"big.bin", content}});
    sh("touch -m -d '2021-03-04 05:06:07 UTC' " + q(f() / "big.bin"));
    EXPECT_EQ(sh("stat -c %Y " + q(f() / "big.bin")), "1614834367\n");
    EXPECT_TRUE(f().engine->isFreed(f().ino("big.bin")));
    EXPECT_TRUE(hasHole(f().inTree("big.bin")));
    EXPECT_EQ(f().query("SELECT state, mtime FROM files WHERE path = 'big.bin'"), "2|1614834367000000000");
}

TEST_F(KeptVolumeTest, ClientsKeepTheirOwnExtendedAttributes) {
    writeText(f() / "a.txt", "a");
    const std::string path = (f() / "a.txt").string();
    const auto result = pythonWithCodes("p = '" + path +
                                        "'\n"
                                        "os.setxattr(p, 'user.color', b'green')\n"
                                        "print(os.getxattr(p, 'user.color'))\n"
                                        "print(code(lambda: os.setxattr(p, 'user.app.vornhale.stub', b'x' * 64)))\n"
                                        "print(sorted(os.listxattr(p)))\n");
    EXPECT_EQ(result.output, "b'green'\nok\n['user.color']\n") << result.output;
    EXPECT_LT(::lgetxattr(f().inTree("a.txt").c_str(), TreeHost::stubAttribute, nullptr, 0), 0);
    // Attributes are no change of content.
    const std::string a = std::to_string(f().ino("a.txt"));
    EXPECT_EQ(f().recorder->take(), (std::vector<std::string>{"entries " + std::to_string(inodeOf(f().layout.tree())),
                                                              "created " + a, "change " + a}));
}

TEST_F(KeptVolumeTest, PresentContentIsServedWithoutAFetch) {
    const std::string content = patterned(3 * 1048576 + 5, 6);
    writeText(f() / "a.bin", content);
    f().upload();
    f().recorder->take();
    EXPECT_EQ(readText(f() / "a.bin"), content);
    EXPECT_EQ(f().recorder->take(), std::vector<std::string>{});
    EXPECT_EQ(f().stateOf("a.bin"), "1");
    EXPECT_FALSE(f().stored().empty());
}

// Removing freed files and making new ones at once, as editors and build tools do: the tree's
// file system hands the removed files' numbers to the new files, each of which is only itself
// all the same, with its own size and bytes, in the volume and in the record.
TEST_F(KeptVolumeTest, ANewFileGivenTheNumberOfAFreedFileJustRemovedIsOnlyItself) {
    constexpr int rounds = 200;
    constexpr std::size_t size = 20'000;
    const auto removed = [](int i) { return fmt::format("p/b{:03}", i); };
    const auto made = [](int i) { return fmt::format("p/n{:03}", i); };
    std::map<std::string, std::string> files;
    for (int i = 0; i < rounds; ++i) files[removed(i)] = patterned(size, 200 + static_cast<unsigned>(i));
    f().makeFreed(files);
    // A file written through the volume keeps its descriptor until it is written out, and
    // with it its number.
    f().mounted->volume().writeOutWritten();

    // New files take the lowest numbers free, those of files removed in earlier rounds too.
    std::set<std::uint64_t> numbers;
    int reused = 0, done = 0;
    for (int i = 0; i < rounds; ++i) {
        SCOPED_TRACE(made(i));
        const auto number = f().ino(removed(i));
        numbers.insert(number);
        ASSERT_EQ(::unlink((f() / removed(i)).c_str()), 0) << errnoName(errno);
        // The number is free once the volume has let go of the removed file, as soon as the
        // kernel forgets it; the new file is made then, or after a while all the same.
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (f().mounted->volume().nodes().nodeIDOf(number) && std::chrono::steady_clock::now() < bound)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const auto path = f() / made(i);
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << errnoName(errno);
        ++done;
        EXPECT_EQ(::pwrite(fd, "hello", 5, 0), 5) << errnoName(errno);
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << errnoName(errno);
        EXPECT_EQ(st.st_size, 5);
        std::string back(size + 100, '\0');
        const ssize_t read = ::pread(fd, back.data(), back.size(), 0);
        back.resize(static_cast<std::size_t>(std::max<ssize_t>(read, 0)));
        EXPECT_TRUE(back == "hello") << back.size() << " bytes read, beginning " << back.substr(0, 5);
        EXPECT_EQ(::close(fd), 0) << errnoName(errno);
        if (numbers.contains(f().ino(made(i)))) ++reused;
        if (HasFailure()) break;
    }
    RecordProperty("reusedNumbers", reused);

    // Gone from the volume, the engine has recorded the last changes: every new file is a
    // local file of its own five bytes in the tree and the record, and nothing was fetched.
    f().mounted.reset();
    for (int i = 0; i < done; ++i) {
        const std::string content = readText(f().inTree(made(i)));
        EXPECT_TRUE(content == "hello") << made(i) << " holds " << content.size() << " bytes";
        EXPECT_LT(::lgetxattr(f().inTree(made(i)).c_str(), TreeHost::stubAttribute, nullptr, 0), 0) << made(i);
    }
    EXPECT_EQ(f().query("SELECT COUNT(*) FROM files WHERE path LIKE 'p/n%' AND state = 0 AND size = 5 AND blob IS NULL"),
              std::to_string(done));
    // No row is left of a removed file, nor of anything else.
    EXPECT_EQ(f().query("SELECT COUNT(*) FROM files"), std::to_string(rounds));
    EXPECT_EQ(f().query("SELECT COUNT(*) FROM events WHERE kind = 'fetched'"), "0");
}


// Files written through the volume that no storage has room for wait, and the storage says it
// is full rather than ready: otherwise nothing would tell the user why nothing uploads.
TEST_F(KeptVolumeTest, FilesNoStorageHasRoomForShowTheStorageFull) {
    VORNHALE_REQUIRE_PEER(TmpfsMount::possible(), "root, for a small disk as the storage");
    f().useSmallStorage("size=20m");
    writeText(f() / "big.bin", patterned(25 << 20, 7));
    f().upload();
    EXPECT_EQ(f().stateOf("big.bin"), "0");
    const auto shown = f().engine->currentStatus().providers.at("disk");
    EXPECT_EQ(shown.state, ProviderStatus::State::full);
    EXPECT_EQ(shown.message, std::nullopt);
    f().engine->writeStatus();
    const auto written = RoomStatus::load(f().layout.status());
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(written->providers.at("disk").state, ProviderStatus::State::full);
    // Nothing of the file is kept at the storage (only the storage's own note may be), and
    // the volume still serves it whole.
    for (const auto& object : f().stored()) EXPECT_LT(fs::file_size(object), 1u << 20) << object;
    EXPECT_TRUE(readText(f() / "big.bin") == patterned(25 << 20, 7));
}

// Someone who can write into the storage folder replaces the stored objects of two freed files
// by a FIFO and a device node. Reads of those files fail at once, the others are still served,
// and the folder stops as it always does. Were they read as objects, the FIFO would hold the
// read, and the volume and the engine's stop behind it, until its planter let it go, and the
// device would give zero bytes for the content.
TEST_F(KeptVolumeTest, ReadsOfFilesWhoseObjectsAreAFifoOrADeviceFailAtOnce) {
    VORNHALE_REQUIRE_PEER(::geteuid() == 0, "root, for a device node");
    const std::map<std::string, std::string> files = {{"pipe.bin", patterned(600 << 10, 1)},
                                                      {"device.bin", patterned(600 << 10, 2)},
                                                      {"plain.bin", patterned(600 << 10, 3)}};
    f().makeFreed(files);
    std::map<std::string, fs::path> objects; // each stored on its own, under the file's name
    for (const auto& object : f().stored()) objects[object.filename().string()] = object;
    ASSERT_TRUE(objects.contains("pipe.bin") && objects.contains("device.bin")) << f().rows();
    plantFifo(objects.at("pipe.bin"));
    plantZeroDevice(objects.at("device.bin"));
    const FifoWatchdog watchdog({objects.at("pipe.bin")});

    const auto readError = [](const fs::path& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return errno;
        char buffer[4096];
        const int error = ::read(fd, buffer, sizeof buffer) < 0 ? errno : 0;
        ::close(fd);
        return error;
    };
    for (const std::string name : {"pipe.bin", "device.bin"}) {
        EXPECT_EQ(readError(f() / name), EIO) << name;
        EXPECT_TRUE(f().engine->isFreed(f().ino(name))) << name;
        EXPECT_NE(f().query("SELECT detail FROM events WHERE kind = 'failed' AND path = '" + name + "'")
                      .find("\u201c" + objects.at(name).string() + "\u201d is not a file Vornhale made."),
                  std::string::npos)
            << f().query("SELECT path, detail FROM events");
    }
    EXPECT_TRUE(readText(f() / "plain.bin") == files.at("plain.bin"));

    // The fixture's own stop: the volume goes, and its engine with it.
    folder.reset();
    EXPECT_EQ(watchdog.released(), 0) << "a read waited at the FIFO for a writer";
}

// Filling a folder through the volume costs the tree's index the same for each new file,
// whatever the folder holds already: the index takes each new name in alone and never reads
// the folder again, neither for the create nor for the engine's recording of it.
TEST_F(KeptVolumeTest, ACreateCostsTheTreesIndexTheSameWhateverTheFolderHolds) {
    constexpr int creates = 1000;
    const std::map<std::string, int> folders = {{"small", 100}, {"big", 10'000}};
    for (const auto& [folder, count] : folders) {
        fs::create_directories(f().inTree(folder));
        for (int i = 0; i < count; ++i) writeText(f().inTree(fmt::format("{}/old-{}", folder, i)), "");
    }
    // Made past the volume: the index lists the tree once, at its first lookup.
    ASSERT_EQ(f().host->path(f().ino("big/old-0")), "big/old-0");
    std::map<std::string, std::uint64_t> stats;
    for (const auto& [folder, count] : folders) {
        const auto before = f().host->indexStats();
        for (int i = 0; i < creates; ++i) writeText(f() / fmt::format("{}/new-{}", folder, i), "x");
        f().record();
        stats[folder] = f().host->indexStats() - before;
        EXPECT_EQ(f().query("SELECT count(*) FROM files WHERE path LIKE '" + folder + "/new-%' AND size = 1"),
                  std::to_string(creates));
    }
    EXPECT_LT(stats["big"], stats["small"] + 100) << "small " << stats["small"] << ", big " << stats["big"];
    EXPECT_LE(stats["small"], 4 * creates);
}

// The names the volume makes, links, moves, replaces and exchanges, the tree's index and the
// engine's record follow without reading a folder again: the index answers as a whole
// listing of the tree does, and a reconcile, which walks the tree, finds nothing to set right.
TEST_F(KeptVolumeTest, TheIndexAndTheRecordFollowEveryChangeOfNamesAsAWholeListingWould) {
    for (const char* name : {"d/a", "d/b", "d/c", "d/x", "e/y"}) {
        fs::create_directories((f() / name).parent_path());
        writeText(f() / name, name);
    }
    f().record();
    const auto sameAsAWholeListing = [&] {
        TreeHost whole(f().layout.tree()); // lists the tree afresh at its first answer
        const auto before = f().host->indexStats();
        for (const auto& entry : fs::recursive_directory_iterator(f().layout.tree())) {
            if (entry.is_symlink()) continue;
            const auto id = inodeOf(entry.path());
            if (entry.is_directory()) {
                EXPECT_EQ(f().host->directoryPath(id), whole.directoryPath(id)) << entry.path();
            } else {
                EXPECT_EQ(f().host->path(id), whole.path(id)) << entry.path();
            }
        }
        EXPECT_EQ(f().host->indexStats(), before) << "a folder was read again to answer";
    };
    const auto result = python("import ctypes, os, stat\n"
                               "libc = ctypes.CDLL(None, use_errno=True)\n"
                               "d = '" + f().mounted->mountPoint().string() + "/'\n"
                               "os.mkdir(d + 'n')\n"
                               "os.mknod(d + 'n/node', 0o644 | stat.S_IFREG)\n"
                               "open(d + 'n/f', 'w').write('f')\n"
                               "os.symlink('f', d + 'n/s')\n"
                               "os.link(d + 'd/a', d + 'n/a-link')\n"
                               "os.rename(d + 'd/b', d + 'n/b2')\n"
                               "os.rename(d + 'n/f', d + 'd/c')\n"
                               "os.rename(d + 'n/node', d + 'n/node2')\n"
                               "assert libc.renameat2(-100, (d + 'd/x').encode(), -100, (d + 'e/y').encode(), 2) == 0\n");
    ASSERT_EQ(result.exitCode, 0) << result.output;
    f().record();
    sameAsAWholeListing();
    const auto recorded = [&] {
        return f().query("SELECT id, path, state, size, mtime FROM files ORDER BY id") + "\n" +
               f().query("SELECT id, path FROM links ORDER BY id, path");
    };
    const auto before = recorded();
    EXPECT_EQ(f().query("SELECT path FROM files ORDER BY path"), "d/a\nd/c\nd/x\ne/y\nn/b2\nn/node2");
    f().engine->reconcile();
    EXPECT_EQ(recorded(), before);

    // A folder moved: what lies below it is found at its new place.
    ASSERT_EQ(python("import os\nos.rename('" + (f() / "n").string() + "', '" + (f() / "e/m").string() + "')\n").exitCode,
              0);
    sameAsAWholeListing();
    EXPECT_EQ(f().host->path(f().ino("e/m/b2")), "e/m/b2");
}

} // namespace
} // namespace vornhale::testing
