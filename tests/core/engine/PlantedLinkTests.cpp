// A folder kept on a folder storage whose storage folder someone else can write into (the
// other clients of a share, say): a link planted there in place of one of the folder's own
// folders is never followed, so nothing at the link's target is written, read or removed.
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "UploadFolder.hpp"
#include "storage/Hashing.hpp"
#include "support/TestSupport.hpp"

using namespace vornhale;
using vornhale::testing::noise;
using vornhale::testing::UploadFolder;

namespace {

// Every item below the folder with what it holds: a file's SHA-256, "/" for a folder.
std::map<std::string, std::string> contentsOf(const fs::path& folder) {
    std::map<std::string, std::string> items;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        items[e.path().lexically_relative(folder).string()] =
            e.is_directory() ? "/" : hashing::sha256(vornhale::testing::readText(e.path()));
    return items;
}

using PlantedLinkTest = UploadFolder;

TEST_F(PlantedLinkTest, AKeptFolderNeverReachesThroughALinkAtItsStorage) {
    // Big enough to be stored each on its own, at the folder's root + its path.
    make();
    const std::string freedContent = noise(600 * 1024, 1);
    const auto freed = add("sub/a.bin", freedContent);
    const auto removed = add("sub/c.bin", noise(600 * 1024, 3));
    engine->uploadDue();
    const std::string top = room.storageRootName();
    ASSERT_EQ(storedKeys(), (std::set<std::string>{top + "/sub/a.bin", top + "/sub/c.bin"}));
    ASSERT_GT(engine->freeNow("sub/a.bin", true), 0);
    ASSERT_EQ(row(freed).state, FileState::evicted);

    // The folder "sub" at the storage becomes a link to a folder of someone else's, which holds
    // files of the same names, one of them even with the freed file's bytes.
    const fs::path theirs = dir / "theirs";
    vornhale::testing::writeText(theirs / "a.bin", freedContent);
    vornhale::testing::writeText(theirs / "b.bin", "their own b");
    vornhale::testing::writeText(theirs / "c.bin", "their own c");
    fs::remove_all(storageFolder() / top / "sub");
    fs::create_directory_symlink(theirs, storageFolder() / top / "sub");
    const auto before = contentsOf(theirs);
    const std::string linkError =
        "\u201c" + (storageFolder() / top / "sub").string() + "\u201d is not a folder Vornhale made.";

    // Read: the freed file does not come back from the link's target.
    try {
        engine->materialize(freed);
        ADD_FAILURE() << "the freed file came back through the link";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find(linkError), std::string::npos) << e.what();
    }
    EXPECT_TRUE(host->isFreed(freed));

    // Write: a new file of the same folder is not stored at the link's target. Each failure
    // holds the storage back for a while; the clock moves past it.
    clock->advance(3600);
    const auto added = add("sub/b.bin", noise(600 * 1024, 2));
    engine->uploadDue();
    EXPECT_NE(row(added).state, FileState::synced);

    // Remove: a file gone from the folder leaves its stored copy as garbage, whose deletion
    // does not reach the link's target either.
    clock->advance(3600);
    host->remove(removed);
    engine->noteRemoved(removed);
    engine->recordChanges();
    clock->advance(engine->options().garbageGrace + 3600);
    engine->sweepGarbage({});

    EXPECT_EQ(contentsOf(theirs), before);
    EXPECT_TRUE(fs::is_symlink(storageFolder() / top / "sub"));
}

} // namespace
