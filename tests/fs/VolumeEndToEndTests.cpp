// A kept folder end to end through its mounted volume: the vornhale-fs program runs the
// folder's engine over a real tree and a local-folder storage; uploads, packs, freeing and
// fetching bring every file back byte for byte, read through the volume.

#include <gtest/gtest.h>

#include <sys/xattr.h>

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

} // namespace
} // namespace vornhale::testing
