/*
 * Creates bookmarks of real folders and resolves them after the place has been moved, replaced or
 * mounted over. Resolving gives the recorded path with a stale flag, or nothing when no folder is
 * there. The byte form is tested apart from the disk, by changing one property of a valid record
 * at a time.
 */
#include "platform/Bookmark.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "support/TestSupport.hpp"
#include "support/TmpfsMount.hpp"

namespace vornhale {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(BookmarkTests, EncodesAndResolvesTheSameFolder) {
    TempDir dir;
    fs::create_directories(dir / "place/sub");
    // The "./" and the trailing slash must not survive into the recorded path.
    const Bookmark b = Bookmark::create(dir / "place/./sub/", Bookmark::Scope::securityScoped);
    EXPECT_EQ(b.path, (dir / "place/sub").string());
    EXPECT_EQ(b.kind, Bookmark::Kind::folder);

    auto decoded = Bookmark::decode(b.encode());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, b);
    EXPECT_EQ(decoded->resolve(), (Bookmark::Resolved{dir / "place/sub", false}));
}

TEST(BookmarkTests, RelativePathsAreRecordedAbsolute) {
    TempDir dir;
    fs::create_directories(dir / "rel");
    const fs::path before = fs::current_path();
    // The working directory belongs to the whole process, so it is put back before any check can
    // fail.
    fs::current_path(dir.path());
    const Bookmark b = Bookmark::create("rel");
    fs::current_path(before);
    EXPECT_EQ(b.path, (dir / "rel").string());
}

TEST(BookmarkTests, AnotherFolderAtThePlaceIsStaleAndNothingThereFailsToResolve) {
    TempDir dir;
    fs::create_directories(dir / "place");
    testing::writeText(dir / "place/keep", "x"); // holds the inode so the new folder gets another
    const Bookmark b = Bookmark::create(dir / "place");
    fs::rename(dir / "place", dir / "moved");

    // The folder still exists under its new name, but resolving looks only at the recorded path
    // and does not follow the move.
    EXPECT_EQ(b.resolve(), std::nullopt);
    fs::create_directories(dir / "place");
    // A different folder at the path is still returned, with the flag set, so callers must look at
    // stale and not just at whether a value came back.
    EXPECT_EQ(b.resolve(), (Bookmark::Resolved{dir / "place", true}));
    fs::remove(dir / "place");
    testing::writeText(dir / "place", "now a file");
    EXPECT_EQ(b.resolve(), std::nullopt);
}

TEST(BookmarkTests, MissingPlaceCannotBeBookmarked) {
    TempDir dir;
    try {
        Bookmark::create(dir / "absent");
        FAIL() << "created a bookmark of nothing";
    } catch (const PosixError& e) {
        EXPECT_EQ(e.code(), ENOENT);
    }
}

TEST(BookmarkTests, MalformedBytesDecodeToNothing) {
    // Filled in by hand, so the encoding needs no such folder on disk.
    Bookmark b;
    b.path = "/srv/store";
    b.device = 0x0102030405060708;
    b.inode = 42;
    const Bytes good = b.encode();
    // Proves the unchanged record decodes, so each refusal below comes from its one change.
    ASSERT_EQ(Bookmark::decode(good), b);

    auto changed = [&](std::size_t at, std::uint8_t value) {
        Bytes copy = good;
        copy[at] = value;
        return copy;
    };
    Bookmark relative = b;
    relative.path = "srv/store";
    Bookmark withNul = b;
    // The explicit length of 6 keeps the NUL and the x; without it the string would end at "/srv".
    withNul.path = std::string("/srv\0x", 6);
    Bookmark empty = b;
    empty.path.clear();
    Bytes longer = good;
    longer.push_back('x');

    const std::vector<std::pair<std::string, Bytes>> cases = {
        {"nothing", {}},
        {"cut short", Bytes(good.begin(), good.begin() + 20)},
        {"wrong magic", changed(0, 'X')},
        {"unknown version", changed(4, 2)},
        {"unknown scope", changed(5, 7)},
        {"unknown kind", changed(6, 0)},
        {"trailing bytes", longer},
        {"path cut short", Bytes(good.begin(), good.end() - 1)},
        {"relative path", relative.encode()},
        {"NUL in path", withNul.encode()},
        {"empty path", empty.encode()},
    };
    for (const auto& [what, bytes] : cases) EXPECT_EQ(Bookmark::decode(bytes), std::nullopt) << what;
}

TEST(BookmarkTests, AVolumeMountedOverTheFolderMakesItStale) {
    VORNHALE_REQUIRE_PEER(testing::TmpfsMount::possible(), "root, to mount a tmpfs");
    TempDir dir;
    fs::create_directories(dir / "mountpoint");
    const Bookmark b = Bookmark::create(dir / "mountpoint");
    {
        // The mount hides the folder behind another volume's root at the same path. It lasts until
        // this block ends.
        testing::TmpfsMount volume(dir / "mountpoint", "size=1m");
        auto resolved = b.resolve();
        ASSERT_TRUE(resolved);
        EXPECT_TRUE(resolved->stale);
    }
    // The same bookmark is fresh again once the volume is gone: staleness is judged at each
    // resolve, not stored.
    EXPECT_EQ(b.resolve(), (Bookmark::Resolved{dir / "mountpoint", false}));
}

} // namespace
} // namespace vornhale
