/*
 * Exercises the clean-up of folders left empty once the files with given keys are gone. One test
 * checks the pure step that turns keys into an ordered list of folders; the others run the whole
 * walk against a real temporary directory. Their storage wrapper logs each request before passing
 * it on, so a test can compare both the order of requests and what is left on disk.
 */
#include "storage/EmptyFolders.hpp"

#include <gtest/gtest.h>

#include "storage/LocalFolderProvider.hpp"
#include "support/FaultyStorage.hpp"
#include "support/TestSupport.hpp"

using namespace vornhale;
using vornhale::testing::FaultyStorage;
using vornhale::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// A local storage that remembers which folders it was asked to remove.
class WatchedStorage : public FaultyStorage {
public:
    explicit WatchedStorage(const fs::path& root) : FaultyStorage(std::make_shared<LocalFolderProvider>(root)) {}
    std::vector<std::string> asked;
    std::function<void()> onAsk;
    // The folder is logged and the hook run before the base call, so a request that then fails
    // still shows up in `asked`.
    bool removeFolderIfEmpty(const std::string& folder, std::stop_token stop) override {
        asked.push_back(folder);
        if (onAsk) onAsk();
        return FaultyStorage::removeFolderIfEmpty(folder, stop);
    }
};

TEST(EmptyFoldersTest, CandidatesAreTheEnclosingFoldersDeepestFirst) {
    struct Case {
        std::vector<std::string> keys;
        bool top;
        std::vector<std::string> expected;
    };
    // Equal depths come out sorted and without duplicates: R/b/x, R/a/y, R/b/z give R/a, then R/b.
    // The flag decides whether the first piece, R, is listed too.
    const std::vector<Case> cases = {
        {{"R/a/b/x", "R/a/c/y"}, false, {"R/a/b", "R/a/c", "R/a"}},
        {{"R/a/b/x", "R/a/c/y"}, true, {"R/a/b", "R/a/c", "R/a", "R"}},
        {{"x"}, false, {}},
        {{"x"}, true, {}},
        {{"R/x"}, false, {}},
        {{"R/x"}, true, {"R"}},
        {{"R/b/x", "R/a/y", "R/b/z"}, false, {"R/a", "R/b"}},
        {{"R//x"}, true, {"R/", "R"}}, // empty pieces are kept
    };
    for (const auto& c : cases) EXPECT_EQ(EmptyFolders::candidates(c.keys, c.top), c.expected) << c.keys.front();
}

TEST(EmptyFoldersTest, FoldersLeftEmptyGoAndAFolderThatStaysKeepsItsAncestors) {
    TempDir dir;
    const fs::path root = dir / "storage";
    vornhale::testing::writeText(root / "R" / "a" / "b" / "keep.txt", "still here");
    fs::create_directories(root / "R" / "a" / "c");
    fs::create_directories(root / "R" / "d" / "e");
    WatchedStorage storage(root);
    storage.connect();
    // R/a/b still holds keep.txt, so R/a is not asked about even though R/a/c goes. R/d/e does go,
    // which makes R/d the next request.
    EmptyFolders::remove(storage, {"R/a/b/x", "R/a/c/y", "R/d/e/z"}, false);
    EXPECT_EQ(storage.asked, (std::vector<std::string>{"R/a/b", "R/a/c", "R/d/e", "R/d"}));
    EXPECT_TRUE(fs::exists(root / "R" / "a" / "b" / "keep.txt"));
    EXPECT_FALSE(fs::exists(root / "R" / "a" / "c"));
    EXPECT_FALSE(fs::exists(root / "R" / "d"));
    EXPECT_TRUE(fs::is_directory(root / "R"));
}

TEST(EmptyFoldersTest, AFailedRemovalCountsAsAFolderThatStays) {
    TempDir dir;
    const fs::path root = dir / "storage";
    fs::create_directories(root / "R" / "a" / "b");
    WatchedStorage storage(root);
    storage.connect();
    storage.fail(FaultyStorage::Operation::removeFolderIfEmpty, ProviderError::unavailable("down"));
    // Even with the top folder included, the failure at R/a/b keeps R/a and R from being
    // requested.
    EmptyFolders::remove(storage, {"R/a/b/x"}, true);
    EXPECT_EQ(storage.asked, std::vector<std::string>{"R/a/b"});
    EXPECT_TRUE(fs::is_directory(root / "R" / "a" / "b"));
}

TEST(EmptyFoldersTest, AStopRequestEndsTheWalkBetweenRequests) {
    TempDir dir;
    const fs::path root = dir / "storage";
    fs::create_directories(root / "R" / "a" / "b");
    fs::create_directories(root / "R" / "c");
    WatchedStorage storage(root);
    storage.connect();
    std::stop_source stop;
    // The stop arrives during the first request, for R/a/b, so R/c is left unasked.
    storage.onAsk = [&] { stop.request_stop(); };
    EmptyFolders::remove(storage, {"R/a/b/x", "R/c/y"}, false, stop.get_token());
    EXPECT_EQ(storage.asked.size(), 1u);
    EXPECT_TRUE(fs::is_directory(root / "R" / "c"));
}

} // namespace
