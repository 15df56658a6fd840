/*
 * Feeds a hand-written mount table to the parser, then asks the running system which file system
 * holds a path: /proc, a path that does not exist, and a folder on a tmpfs mounted for the test.
 */
#include "platform/MountInfo.hpp"

#include <gtest/gtest.h>

#include "support/TestSupport.hpp"
#include "support/TmpfsMount.hpp"

namespace vornhale {
namespace {

namespace fs = std::filesystem;

TEST(MountInfoTests, ParsesLinesWithOptionalFieldsAndEscapes) {
    const std::string text = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                             "40 22 8:17 / /media/My\\040Disk rw,nosuid shared:5 master:2 - vfat /dev/sdb1 rw\n"
                             "not a mount line\n"
                             "41 22 0:50 / /mnt/share rw - cifs //server/share rw\n"
                             "42 22 0:51 / /mnt/odd rw\n"; // no separator: passed over
    const auto entries = parseMountInfo(text);
    ASSERT_EQ(entries.size(), 3u);
    // The three good lines carry one, two and no optional fields, so the type has to be found from
    // the lone dash and not from a fixed column.
    EXPECT_EQ(entries[0], (MountEntry{22, 8, 1, "/", "ext4", "/dev/sda1"}));
    EXPECT_EQ(entries[1], (MountEntry{40, 8, 17, "/media/My Disk", "vfat", "/dev/sdb1"}));
    EXPECT_EQ(entries[2], (MountEntry{41, 0, 50, "/mnt/share", "cifs", "//server/share"}));
}

TEST(MountInfoTests, FindsTheTypeOfTheFileSystemHoldingAPath) {
    EXPECT_EQ(fileSystemTypeOf("/proc/self"), "proc");
    testing::TempDir dir;
    EXPECT_EQ(fileSystemTypeOf(dir / "absent"), std::nullopt);

    VORNHALE_REQUIRE_PEER(testing::TmpfsMount::possible(), "root, to mount a tmpfs");
    testing::TmpfsMount volume(dir / "mnt", "size=1m");
    // Made after the mount, so that it lies on the tmpfs and not in the folder underneath.
    fs::create_directories(dir / "mnt/inside");
    const auto type = fileSystemTypeOf(dir / "mnt/inside");
    EXPECT_EQ(type, "tmpfs");
}

} // namespace
} // namespace vornhale
