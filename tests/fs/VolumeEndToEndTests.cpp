// A kept folder end to end through its mounted volume: the vornhale-fs program runs the
// folder's engine over a real tree and a local-folder storage; uploads, packs, freeing and
// fetching bring every file back byte for byte, read through the volume.

#include <gtest/gtest.h>

#include <sys/xattr.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "fs/KeptFs.hpp"

namespace vornhale::testing {
namespace {

class VolumeEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        VORNHALE_REQUIRE_FUSE();
        folder.put("big/one.bin", patterned(700'000, 1));
        folder.put("big/two.bin", patterned(1'300'000, 2));
        folder.put("notes/a.txt", patterned(3'000, 3));
        folder.put("notes/b.txt", patterned(9'000, 4));
        folder.put("notes/c.md", patterned(20'000, 5));
    }

    bool isStub(const std::string& path) const {
        return ::lgetxattr((folder.layout.tree() / path).c_str(), TreeHost::stubAttribute, nullptr, 0) > 0;
    }

    KeptFsFolder folder;
};

TEST_F(VolumeEndToEndTest, FilesUploadPackFreeAndComeBackWholeThroughTheVolume) {
    auto process = folder.serve();
    ASSERT_TRUE(eventually([&] { return folder.count("state != 0") == folder.allFiles(); })) << folder.tail();

    // The small files of one folder travel in one pack; the big ones on their own.
    EXPECT_EQ(folder.query("SELECT count(DISTINCT pack) FROM blobs WHERE pack IS NOT NULL"), "1");
    EXPECT_EQ(folder.query("SELECT count(*) FROM blobs WHERE pack IS NULL"), "2");

    // Unused for the folder's zero days, the big files give up their blocks; small ones stay.
    ASSERT_TRUE(eventually([&] { return folder.count("state = 2 AND size >= 524288") == 2; })) << folder.tail();
    EXPECT_TRUE(eventually([&] { return isStub("big/one.bin") && isStub("big/two.bin"); }));
    EXPECT_FALSE(isStub("notes/a.txt"));
    folder.send(RoomCommand::Operation::free, "", std::string(RoomCommand::allDetail));
    ASSERT_TRUE(eventually([&] { return folder.count("state = 2") == folder.allFiles(); })) << folder.tail();
    EXPECT_TRUE(eventually([&] { return isStub("notes/a.txt") && isStub("notes/c.md"); }));

    // Freed, every file still shows its full size through the volume.
    for (const auto& [path, content] : folder.files)
        EXPECT_EQ(fs::file_size(folder.place / path), content.size()) << path;
    // Read through the volume, each comes back as it was: ranges of the big ones, whole packs
    // for the small ones.
    EXPECT_EQ(folder.differingThroughVolume(), "") << folder.tail();
    EXPECT_TRUE(eventually([&] { return folder.count("state = 2 AND size < 524288") == 0; })) << folder.tail();

    folder.send(RoomCommand::Operation::fetch);
    EXPECT_TRUE(eventually([&] { return folder.count("state = 1") == folder.allFiles(); })) << folder.tail();
    for (const auto& [path, content] : folder.files) EXPECT_EQ(readText(folder.layout.tree() / path), content) << path;
    EXPECT_EQ(process->unmount(), 0) << folder.output();
    EXPECT_EQ(folder.query("SELECT value FROM meta WHERE key = 'clean'"), "1");
}

TEST_F(VolumeEndToEndTest, AKilledServerLosesNothingAtAnyStep) {
    // After a kill and a fresh mount every file reads back whole through the volume, freed
    // ones fetched as they are read; the restarted engine may go on freeing meanwhile.
    const auto expectNothingLost = [&](const std::string& when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(folder.query("SELECT value FROM meta WHERE key = 'clean'"), "0");
        EXPECT_EQ(folder.differingThroughVolume(), "") << folder.tail();
    };
    // The kills are to land inside a step, so its first trace in the tree or the storage is
    // watched for closely, with no process started for each look.
    const auto promptly = [](const std::function<bool()>& condition) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!condition() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    const auto stubs = [&] {
        std::set<std::string> found;
        for (const auto& [path, content] : folder.files)
            if (isStub(path)) found.insert(path);
        return found;
    };
    const auto stored = [&] {
        std::set<std::string> found;
        std::error_code error;
        for (fs::recursive_directory_iterator it(folder.storage, error), end; !error && it != end; it.increment(error))
            found.insert(it->path().string());
        return found;
    };
    const StepClock progress;
    auto process = folder.serve();
    ASSERT_TRUE(eventually([&] { return folder.count("state != 0") == folder.allFiles(); })) << folder.tail();

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // New and changed content each round, written through the volume: a new file, a small
        // one written over and a big one changed in place, whatever state they are in. Their
        // quiet minute runs while the freeing and fetching are cut short.
        const std::string fresh = "big/round" + std::to_string(round) + ".bin";
        folder.write(fresh, patterned(600'000 + 1000 * round, 10 + round));
        folder.write("notes/a.txt", patterned(3'000 + round, 20 + round));
        folder.change("big/two.bin", 400'000 + 100'000 * round, "ROUND" + std::to_string(round));
        const std::string written = "path IN ('" + fresh + "', 'notes/a.txt', 'big/two.bin')";
        ASSERT_TRUE(eventually([&] { return folder.count(written + " AND state = 0") == 3; })) << folder.tail();

        // Killed while freeing: as soon as one more file carries the freed mark.
        const auto before = stubs();
        folder.send(RoomCommand::Operation::free, "", std::string(RoomCommand::allDetail));
        promptly([&] { return stubs().size() > before.size(); });
        process->kill(SIGKILL);
        process = folder.serve();
        expectNothingLost("after a kill at free");
        progress("round " + std::to_string(round) + ": killed at free");

        // Killed while fetching: as soon as one freed file is whole again.
        folder.send(RoomCommand::Operation::free, "", std::string(RoomCommand::allDetail));
        eventually([&] {
            return folder.count("state = 1") == 0 && static_cast<int>(stubs().size()) == folder.count("state = 2");
        });
        const auto freed = stubs();
        folder.send(RoomCommand::Operation::fetch);
        promptly([&] { return stubs() != freed; });
        process->kill(SIGKILL);
        process = folder.serve();
        expectNothingLost("after a kill at fetch");
        progress("round " + std::to_string(round) + ": killed at fetch");

        // Killed while uploading: as soon as the storage holds something new of the folder's
        // files (an object, a pack, or one still being copied). The written files' quiet minute runs
        // out here; the request spares the changed ones their re-upload spacing.
        const auto storedBefore = stored();
        folder.send(RoomCommand::Operation::uploadNow);
        promptly([&] {
            for (const auto& path : stored())
                if (!storedBefore.contains(path) &&
                    (path.find("/big/") != std::string::npos || path.find("/notes") != std::string::npos))
                    return true;
            return false;
        });
        process->kill(SIGKILL);
        process = folder.serve();
        expectNothingLost("after a kill at upload");
        progress("round " + std::to_string(round) + ": killed at upload");
        // Uploads finish before the next round, so that it has stored files to free. A request
        // spares a changed file its re-upload spacing only once the file waits for nothing
        // else; the restarted engine may decide on a file whose quiet minute ran out only after
        // it took the request, so the request is made again until nothing waits.
        EXPECT_TRUE(eventually(
            [&] {
                folder.send(RoomCommand::Operation::uploadNow);
                return eventually([&] { return folder.count("state = 0") == 0; }, std::chrono::seconds(5));
            },
            std::chrono::seconds(150)))
            << folder.query("SELECT path, due, changed, uploaded FROM files WHERE state = 0") << folder.tail();
        progress("round " + std::to_string(round) + ": uploaded again");
    }

    folder.send(RoomCommand::Operation::fetch);
    EXPECT_TRUE(eventually([&] { return folder.count("state = 2") == 0 && stubs().empty(); })) << folder.tail();
    for (const auto& [path, content] : folder.files)
        EXPECT_TRUE(readText(folder.layout.tree() / path) == content) << path;
    EXPECT_EQ(process->unmount(), 0) << folder.output();
    EXPECT_EQ(folder.query("SELECT value FROM meta WHERE key = 'clean'"), "1");
}

} // namespace
} // namespace vornhale::testing
