// The worth-keeping scan over real trees: which folders are walked, how they are judged and
// which are offered.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ScanTree.hpp"
#include "Vornhale/Model/SuggestionScanner.hpp"

namespace vornhale::testing {
namespace {

using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAreArray;

// Most tests here write real files of chosen size and age into a temporary ScanTree, run one scan
// over its root and compare the offered paths with the expected ones. Paths are compared unordered
// where the result depends on how the file system lists the root. Byte counts returned when a file
// is written serve as the unit for the expected sums, so the tests hold whatever the disk
// allocates. The tests of worker counts, path extensions and regenerable names call the scanner's
// static functions directly. The last test skips the disk and hands hand-built nodes to the
// judgement.
std::vector<std::string> under(const ScanTree& tree, const std::vector<std::string>& relatives) {
    std::vector<std::string> paths;
    for (const std::string& r : relatives) paths.push_back(tree.path(r));
    return paths;
}

// The pointer leads into the vector passed in, so it lives no longer than that outcome. A path
// that was not offered gives null, so a caller checks the list of paths or the pointer before
// reading through it.
const FolderSuggestion* find(const std::vector<FolderSuggestion>& suggestions, const std::string& path) {
    for (const FolderSuggestion& s : suggestions)
        if (s.path == path) return &s;
    return nullptr;
}

TEST(SuggestionWalk, RootLevelNamesAndPrefixesAreSkippedAtTheTopOnly) {
    ScanTree tree;
    for (const char* name : {"Library", "Applications", "Public", ".cache", "Boxes", "Sync Backup", "Dropbox x",
                                   "OneDrive - Work", "MEGA"})
        tree.old(std::string(name) + "/data.bin", justOver);
    // Four of the names skipped above come back one level down and are offered there, which ties
    // the skip to the top level and not to the name.
    for (const char* name : {"Library", "Boxes", "Sync Backup", "Dropbox x"})
        tree.old("deeper/" + std::string(name) + "/data.bin", justOver);
    // Hidden below the root: walked and counted into its parent, never offered.
    tree.old("deeper/.cache/data.bin", justOver);
    const auto outcome = scanAll(tree.root());
    EXPECT_TRUE(outcome.complete);
    EXPECT_FALSE(outcome.progress);
    EXPECT_THAT(pathsOf(outcome.suggestions),
                UnorderedElementsAreArray(
                    under(tree, {"deeper/Library", "deeper/Boxes", "deeper/Sync Backup", "deeper/Dropbox x"})));
}

// Packages are folded into the folder that holds them, in bytes and in file count, and are no
// candidates themselves.
TEST(SuggestionWalk, APackageInAnyLetterCaseCountsInItsParentAndIsNeverOffered) {
    ScanTree tree;
    const std::int64_t big = tree.old("apps/inner/Tool.app/Contents/bin", justOver);
    tree.old("apps/inner/Tool.app/sub/more", justOver);
    // Both "symbols" and "photos" hold all their bytes in packages. They are descended into like
    // "apps", find no subfolder that may be offered, and so give nothing although each is over the
    // threshold.
    tree.old("symbols/Build.DSYM/data", justOver);
    tree.old("symbols/Other.dSYM/data", justOver);
    tree.old("photos/Pictures.photoslibrary/originals/a", justOver);
    const auto outcome = scanAll(tree.root());
    // "inner" holds one subfolder: it is judged as a whole, the package's bytes in it.
    ASSERT_THAT(pathsOf(outcome.suggestions), ElementsAreArray(under(tree, {"apps/inner"})));
    EXPECT_EQ(outcome.suggestions[0].unusedBytes, 2 * big);
    EXPECT_EQ(outcome.suggestions[0].files, 2);
}

// Each letter is one case of the same question: do the bytes of a folder that can be rebuilt count
// as unused? They always count in the size, so the two sums differ exactly where the rule applied.
TEST(SuggestionWalk, RegenerableFoldersAddBytesButNoUnusedBytes) {
    ScanTree tree;
    // A rule without markers: regenerable wherever it stands.
    const std::int64_t big = tree.old("a/.pnpm-store/v3/blob", justOver);
    tree.old("a/own.bin", justOver);
    // With its marker beside it, node_modules is regenerable; without, it is an ordinary folder.
    tree.old("b/node_modules/pkg/blob", justOver);
    // The marker is recent, so it adds to the size of "b" but not to its unused bytes: 2 * big +
    // small in all, of which only data.bin, one big, is unused.
    const std::int64_t small = tree.recent("b/package.json", 4096);
    tree.old("b/data.bin", justOver);
    tree.old("c/node_modules/pkg/blob", justOver);
    // An extension marker.
    tree.old("d/.terraform/providers/blob", justOver);
    tree.recent("d/main.tf", 4096);
    tree.old("d/data.bin", justOver);
    // The same layout as "d" without a .tf file beside it. The blob is then ordinary content and
    // "e" reaches 2 * big unused, where "d" stops at one.
    tree.old("e/.terraform/providers/blob", justOver);
    tree.old("e/data.bin", justOver);
    // A rule of two components never matches one folder.
    tree.old("g/Carthage/Build/blob", justOver);
    // The marker does stand beside Carthage, so the full unused count expected for "g/Carthage"
    // shows that Build was still not taken as regenerable.
    tree.recent("g/Cartfile", 4096);
    const auto outcome = scanAll(tree.root());
    const auto& s = outcome.suggestions;
    // This has to be an ASSERT: the lines below read through the result of find, which is null for
    // a path that was not offered.
    ASSERT_THAT(pathsOf(s), UnorderedElementsAreArray(under(tree, {"a", "b", "c/node_modules", "d", "e", "g/Carthage"})));
    EXPECT_EQ(find(s, tree.path("a"))->bytes, 2 * big);
    EXPECT_EQ(find(s, tree.path("a"))->unusedBytes, big);
    EXPECT_EQ(find(s, tree.path("b"))->bytes, 2 * big + small);
    EXPECT_EQ(find(s, tree.path("b"))->unusedBytes, big);
    EXPECT_EQ(find(s, tree.path("c/node_modules"))->unusedBytes, big);
    EXPECT_EQ(find(s, tree.path("d"))->unusedBytes, big);
    EXPECT_EQ(find(s, tree.path("e"))->unusedBytes, 2 * big);
    EXPECT_EQ(find(s, tree.path("g/Carthage"))->unusedBytes, big);
}

TEST(SuggestionWalk, ASyncedFolderAndEverythingAroundItIsNeverOffered) {
    ScanTree tree;
    // The .dropbox file inside marks the folder as synced. Its own name, "box", plays no part.
    tree.recent("shared/box/.dropbox", 4096);
    tree.old("shared/box/data.bin", justOver);
    tree.old("shared/box/inner/data.bin", justOver);
    tree.old("shared/other/data.bin", justOver);
    tree.old("shared/own.bin", justOver);
    const auto outcome = scanAll(tree.root());
    // Four old files lie under "shared". The synced folder, the folder inside it and the parent
    // around it all drop out, and the sibling is still judged on its own.
    EXPECT_THAT(pathsOf(outcome.suggestions), ElementsAreArray(under(tree, {"shared/other"})));
}

TEST(SuggestionWalk, AKeptFolderTwoLevelsDownMakesItsParentHoldAKeptFolder) {
    ScanTree tree;
    const std::int64_t big = tree.old("work/kept/inner/data.bin", justOver);
    tree.old("work/kept/data.bin", justOver);
    tree.old("work/other/data.bin", justOver);
    // The four own files leave three of seven equal files in subfolders, less than half, so "work"
    // would be judged as a whole if nothing were kept. Without them the walk would descend anyway
    // and the kept folder would prove nothing.
    for (int i = 0; i < 4; ++i) tree.old("work/own" + std::to_string(i) + ".bin", justOver);
    // Given as the user typed it: the blocked set holds it standardized.
    const auto outcome = scanAll(tree.root(), {tree.path("work/./kept/")});
    EXPECT_THAT(pathsOf(outcome.suggestions), ElementsAreArray(under(tree, {"work/other"})));
    // Unkept, the parent is offered as a whole.
    const auto unkept = scanAll(tree.root());
    ASSERT_THAT(pathsOf(unkept.suggestions), ElementsAreArray(under(tree, {"work"})));
    // Seven files: two under "kept", one in "other" and four in "work" itself. Nothing of the kept
    // folder is held back once it is no longer kept.
    EXPECT_EQ(unkept.suggestions[0].unusedBytes, 7 * big);
}

TEST(SuggestionWalk, AKeptFolderReachedThroughALinkIsBlockedByItsResolvedPath) {
    ScanTree tree;
    tree.old("work/kept/data.bin", justOver);
    tree.old("work/other/data.bin", justOver);
    // The link stands outside the scanned root, so the walk never meets it. Only the kept path
    // runs through it and has to be resolved before it can match "work/kept".
    std::filesystem::create_directory_symlink(tree.root() / "work", tree.outside() / "alias");
    const auto outcome = scanAll(tree.root(), {(tree.outside() / "alias" / "kept").string()});
    EXPECT_THAT(pathsOf(outcome.suggestions), ElementsAreArray(under(tree, {"work/other"})));
}

TEST(SuggestionWalk, TheHalfRuleAtTheFirstLevel) {
    ScanTree tree;
    // Subfolders holding less than half: judged as a whole.
    const std::int64_t big = tree.old("less/sub/data.bin", justOver);
    // One MiB more than the subfolder's file puts the subfolder's share just below half. The
    // assertion after it makes sure the difference survives on this disk.
    const std::int64_t own = tree.old("less/own.bin", justOver + (1 << 20));
    ASSERT_GT(own, big);
    // Exactly half: descended into.
    tree.old("half/own.bin", justOver);
    // With equal files the subfolder holds half, which is enough to descend. Only "half/sub" is
    // then offered, and own.bin in "half" belongs to no suggestion.
    tree.old("half/sub/data.bin", justOver);
    const auto outcome = scanAll(tree.root());
    EXPECT_THAT(pathsOf(outcome.suggestions), UnorderedElementsAreArray(under(tree, {"less", "half/sub"})));
    ASSERT_TRUE(find(outcome.suggestions, tree.path("less")));
    EXPECT_EQ(find(outcome.suggestions, tree.path("less"))->bytes, big + own);
}

TEST(SuggestionWalk, TheSeventyPercentRuleAndRepositoriesBelowTheFirstLevel) {
    ScanTree tree;
    // 64 MiB is 67,108,864 bytes. Eight units, 536,870,912, pass the threshold of 500,000,000
    // alone; six units, 402,653,184, do not, but ten together do. So "w1/x/a" can be offered by
    // itself, while "w2/y" can be offered only as a whole.
    constexpr std::int64_t unit = 64LL << 20;
    // 80 % in one of two subfolders: descended into; 60 %: judged as a whole.
    tree.old("w1/x/a/data.bin", 8 * unit);
    tree.old("w1/x/b/data.bin", 2 * unit);
    tree.old("w2/y/a/data.bin", 6 * unit);
    tree.old("w2/y/b/data.bin", 4 * unit);
    // A single subfolder holding everything: the 70 % test needs two.
    tree.old("w3/z/only/data.bin", justOver);
    // A subfolder holding ".git": descended into, whatever the sizes.
    tree.old("w4/z/repo/data.bin", justOver);
    tree.recent("w4/z/repo/.git/HEAD", 4096);
    // Beside the repository an equally large folder keeps either share near half, below 70 %, so
    // the sizes alone would not lead the walk into "w4/z".
    tree.old("w4/z/big/data.bin", justOver);
    const auto outcome = scanAll(tree.root());
    EXPECT_THAT(pathsOf(outcome.suggestions),
                UnorderedElementsAreArray(under(tree, {"w1/x/a", "w2/y", "w3/z", "w4/z/repo", "w4/z/big"})));
}

TEST(SuggestionWalk, TheThresholdIsFiveHundredMillionUnusedBytes) {
    ScanTree tree;
    // The byte counts the files really got are checked first, so the outcome below rests on the
    // threshold and not on how the disk rounded a size.
    ASSERT_GE(tree.old("over/data.bin", justOver), SuggestionScanner::suggestionThreshold);
    ASSERT_LT(tree.old("under/data.bin", justUnder), SuggestionScanner::suggestionThreshold);
    const auto outcome = scanAll(tree.root());
    EXPECT_THAT(pathsOf(outcome.suggestions), ElementsAreArray(under(tree, {"over"})));
}

TEST(SuggestionWalk, NineCandidatesGiveEightMostUnusedFirstAndEqualOnesInWalkOrder) {
    ScanTree tree;
    // Nine folders of equal size and a tenth, n9, that is 64 MiB larger. All ten pass the
    // threshold and eight are offered: n9 first, then seven of the equal ones.
    for (int i = 0; i < 9; ++i) tree.old("n" + std::to_string(i) + "/data.bin", justOver);
    tree.old("n9/data.bin", justOver + (64 << 20));
    const auto outcome = scanAll(tree.root());
    // The walk's order is the order the file system lists the root in.
    std::vector<std::string> expected = {tree.path("n9")};
    // Creation order says nothing about listing order, so the expected ties are read from the file
    // system. n9 is passed over because it already stands first.
    for (const std::string& name : tree.listingOrder(""))
        if (name != "n9" && expected.size() < 8) expected.push_back(tree.path(name));
    EXPECT_THAT(pathsOf(outcome.suggestions), ElementsAreArray(expected));
}

TEST(SuggestionWalk, ARecentAccessKeepsAFileInUse) {
    ScanTree tree;
    // The first age is that of the last change, the second that of the last access. One day in
    // either place keeps the file in use; 60 and 15 days make it unused.
    tree.file("readLately/data.bin", justOver, 60 * days, days);
    tree.file("changedLately/data.bin", justOver, days, 60 * days);
    tree.file("untouched/data.bin", justOver, 60 * days, 15 * days);
    const auto outcome = scanAll(tree.root());
    ASSERT_THAT(pathsOf(outcome.suggestions), ElementsAreArray(under(tree, {"untouched"})));
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::int64_t changed =
        std::chrono::duration_cast<std::chrono::seconds>(outcome.suggestions[0].lastChanged.time_since_epoch()).count();
    // The folder's last change is the file's, 60 days ago, both in seconds. Two minutes of slack
    // cover the time between writing the file and reading the clock here.
    EXPECT_NEAR(static_cast<double>(changed), static_cast<double>(now - 60 * days), 120);
}

TEST(SuggestionWalk, LinksAddNothingAndALoopEnds) {
    ScanTree tree;
    // The target is old and large enough to be offered, so following a link to it would show in
    // the outcome.
    ScanTree::fileAt(tree.outside() / "big" / "data.bin", justOver, 30 * days, 30 * days);
    // Counted, anything behind a link would lift the folder over the threshold.
    ASSERT_LT(tree.old("links/own.bin", justUnder), SuggestionScanner::suggestionThreshold);
    std::filesystem::create_directory_symlink(tree.outside() / "big", tree.root() / "links" / "big");
    // Relative to "links" this leads back to the root, as the absolute link on the next line does.
    // A walk that followed either would come upon "links" again and again.
    std::filesystem::create_directory_symlink("..", tree.root() / "links" / "up");
    std::filesystem::create_directory_symlink(tree.root(), tree.root() / "links" / "home");
    std::filesystem::create_symlink(tree.outside() / "big" / "data.bin", tree.root() / "links" / "file");
    const auto outcome = scanAll(tree.root());
    EXPECT_TRUE(outcome.complete);
    EXPECT_TRUE(outcome.suggestions.empty());
}

TEST(SuggestionWalk, ARootThatIsALinkIsFollowed) {
    ScanTree tree;
    tree.old("work/data.bin", justOver);
    std::filesystem::create_directory_symlink(tree.root(), tree.outside() / "alias");
    const auto outcome = scanAll(tree.outside() / "alias");
    // The suggestion keeps the root as it was given, through the alias, and not the folder the
    // alias leads to.
    EXPECT_THAT(pathsOf(outcome.suggestions), ElementsAreArray({(tree.outside() / "alias" / "work").string()}));
}

TEST(SuggestionWalk, ARootThatCannotBeOpenedGivesACompleteOutcomeWithoutSuggestions) {
    ScanTree tree;
    // A missing root is no error to the caller: the run ends as complete, with no progress, just
    // like a scan that found nothing to offer.
    const auto outcome = scanAll(tree.outside() / "missing");
    EXPECT_TRUE(outcome.complete);
    EXPECT_FALSE(outcome.progress);
    EXPECT_TRUE(outcome.suggestions.empty());
}

TEST(SuggestionWalk, DeepFoldersAreFoldedIntoTheirFifthLevelAncestor) {
    ScanTree tree;
    const std::int64_t big = tree.old("a/b/c/d/e/f/g/h/data.bin", justOver);
    const std::int64_t small = tree.old("a/b/c/d/e/f/.hidden/data.bin", 4096);
    // The same size as the hidden file, so "small" stands for both in the sum below. The three
    // files lie in "e", in f/.hidden and in h, and all count in "e", the fifth level.
    tree.old("a/b/c/d/e/own.bin", 4096);
    // Beside each folder of the chain a small one, so that the walk descends to the fifth level.
    for (const char* side : {"a/b/b2", "a/b/c/c2", "a/b/c/d/d2"}) tree.old(std::string(side) + "/data.bin", 4096);
    const auto outcome = scanAll(tree.root());
    ASSERT_THAT(pathsOf(outcome.suggestions), ElementsAreArray(under(tree, {"a/b/c/d/e"})));
    EXPECT_EQ(outcome.suggestions[0].bytes, big + 2 * small);
    EXPECT_EQ(outcome.suggestions[0].files, 3);
}

TEST(SuggestionWalk, AGentleRunGivesTheSameOutcome) {
    ScanTree tree;
    // Ten folders of 1 MiB under each of p0 to p3. The number 1 falls to p1, so big.bin lands in a
    // folder that already exists, and only that one passes the threshold.
    for (int i = 0; i < 40; ++i) tree.old("p" + std::to_string(i % 4) + "/q" + std::to_string(i) + "/data.bin", 1 << 20);
    tree.old("p1/q1/big.bin", justOver);
    const auto full = scanAll(tree.root());
    const auto gentle = scanAll(tree.root(), {}, true);
    EXPECT_EQ(full.suggestions, gentle.suggestions);
    // Without this, two empty outcomes would also count as equal.
    ASSERT_EQ(full.suggestions.size(), 1u);
    EXPECT_EQ(full.suggestions[0].path, tree.path("p1/q1"));
}

TEST(SuggestionWalk, WorkerCounts) {
    struct Case {
        bool gentle;
        int processors;
        int workers;
    };
    // A gentle run uses two workers whatever the machine has. Otherwise the processor count is
    // held between 2 and 8: 0 and 1 give 2, 3 gives 3 and 16 gives 8.
    for (const Case c : {Case{true, 16, 2}, Case{true, 1, 2}, Case{false, 1, 2}, Case{false, 2, 2}, Case{false, 3, 3},
                         Case{false, 8, 8}, Case{false, 16, 8}, Case{false, 0, 2}})
        EXPECT_EQ(SuggestionScanner::workerCount(c.gentle, c.processors), c.workers)
            << c.gentle << " " << c.processors;
}

TEST(SuggestionWalk, PathExtensionsAsThePlatformGivesThem) {
    struct Case {
        const char* name;
        const char* extension;
    };
    // Only the part after the last dot counts, in its own letter case. A dot that opens the name
    // starts no extension, so .bashrc has none but .config.json has json, and a dot at the end
    // gives an empty one.
    for (const Case c : {Case{"a.tar.gz", "gz"}, Case{".bashrc", ""}, Case{".config.json", "json"}, Case{"plain", ""},
                         Case{"Sym.DSYM", "DSYM"}, Case{"trailing.", ""}})
        EXPECT_EQ(SuggestionScanner::pathExtension(c.name), c.extension) << c.name;
}

TEST(SuggestionWalk, RegenerableNamesAndMarkers) {
    using Names = std::set<std::string, std::less<>>;
    EXPECT_TRUE(SuggestionScanner::isRegenerable(".pnpm-store", {}));
    EXPECT_TRUE(SuggestionScanner::isRegenerable("node_modules", Names{"package.json"}));
    // Markers are compared with their letter case, full names as well as extensions.
    EXPECT_FALSE(SuggestionScanner::isRegenerable("node_modules", Names{"Package.json"}));
    EXPECT_TRUE(SuggestionScanner::isRegenerable("bin", Names{"App.csproj"}));
    EXPECT_FALSE(SuggestionScanner::isRegenerable("bin", Names{"App.CSPROJ"}));
    EXPECT_TRUE(SuggestionScanner::isRegenerable("target", Names{"pom.xml"}));
    EXPECT_FALSE(SuggestionScanner::isRegenerable("Build", Names{"Cartfile"}));
}

// A folder of many files: only the names some judgement reads are kept, and a marker among
// thousands of other names is still seen.
TEST(SuggestionWalk, AMarkerAmongManyFilesIsSeen) {
    ScanTree tree;
    for (int i = 0; i < 3000; ++i) tree.recent("proj/src" + std::to_string(i) + ".c", 0);
    tree.recent("proj/App.csproj", 0);
    tree.old("proj/bin/Debug/data.bin", justOver);
    // The control: the same bin folder without a project file is ordinary and offered. In "proj"
    // the one marker among 3,000 names turns bin regenerable, which leaves nothing unused to
    // offer.
    tree.old("other/bin/Debug/data.bin", justOver);
    const auto outcome = scanAll(tree.root());
    EXPECT_THAT(pathsOf(outcome.suggestions), ElementsAreArray(under(tree, {"other/bin"})));
}

// The exact boundaries, which 4 KiB blocks cannot give on disk: a tree of nodes judged as the
// end of a run judges it.
class Judged {
public:
    // A parent must be made before its children, since path and depth are taken from it. The bytes
    // given are the folder's own, without its subfolders; the judgement adds those up.
    SuggestionScanner::Node* node(SuggestionScanner::Node* parent, const std::string& name, std::int64_t bytes,
                                  std::int64_t unused) {
        SuggestionScanner::Node* n = arena_.make();
        n->path = parent ? parent->path + "/" + name : name;
        // The depth picks the rule: the half rule at depth 1, the 70 % rule and the repository
        // rule below it.
        n->depth = parent ? parent->depth + 1 : 0;
        n->parent = parent;
        n->bytes = bytes;
        n->unused = unused;
        n->files = 1;
        if (parent) parent->children.push_back(n);
        kept_.push_back(n);
        return n;
    }
    std::vector<std::string> suggested() {
        std::vector<std::string> paths;
        for (const FolderSuggestion& s : SuggestionScanner::suggest(kept_)) paths.push_back(s.path);
        return paths;
    }

private:
    // The nodes come from the arena and are held elsewhere as plain pointers, so it has to outlive
    // every use of kept_ and of the children lists.
    SuggestionScanner::Arena arena_;
    std::vector<SuggestionScanner::Node*> kept_;
};

TEST(SuggestionJudgement, ExactBoundariesOfTheThresholdAndTheDescentRules) {
    Judged tree;
    auto* root = tree.node(nullptr, "/r", 0, 0);
    tree.node(root, "under", 499999999, 499999999);
    tree.node(root, "at", 500000000, 500000000);
    // Depth 1, children holding exactly half: descended into.
    auto* half = tree.node(root, "half", 500000000, 0);
    tree.node(half, "sub", 500000000, 500000000);
    // Depth 1, children holding one byte less than half: judged whole.
    auto* less = tree.node(root, "less", 500000001, 500000001);
    tree.node(less, "sub", 499999999, 0);
    // Depth 2, exactly 70 % in one of two: descended into; one byte less: judged whole.
    auto* w = tree.node(root, "w", 0, 0);
    auto* seventy = tree.node(w, "seventy", 300000000, 300000000);
    tree.node(seventy, "a", 700000000, 700000000);
    tree.node(seventy, "b", 0, 0);
    // The total is 1,000,000,000 as in "seventy", but 699,999,999 in "a" is one byte short of 70
    // %.
    auto* below = tree.node(w, "below", 300000001, 300000001);
    tree.node(below, "a", 699999999, 699999999);
    tree.node(below, "b", 0, 0);
    // Ordered by unused bytes: 1,000,000,000 for "below", 700,000,000 for "a", 500,000,001 for
    // "less", then two of exactly 500,000,000 in walk order. "under" misses the threshold by one
    // byte.
    EXPECT_THAT(tree.suggested(), ::testing::ElementsAre("/r/w/below", "/r/w/seventy/a", "/r/less", "/r/at", "/r/half/sub"));
}

} // namespace
} // namespace vornhale::testing
