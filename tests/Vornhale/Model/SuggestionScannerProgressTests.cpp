// Snapshots of the worth-keeping scan: cut by the deadline, taken while pausing, saved as a
// property list, checked and resumed from.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <functional>
#include <limits>
#include <unordered_set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ScanTree.hpp"
#include "Vornhale/Model/SuggestionScanner.hpp"
#include "platform/Files.hpp"

namespace vornhale::testing {
namespace {

using Progress = SuggestionScanner::Progress;
using SavedNode = SuggestionScanner::SavedNode;

// One hour behind the clock, so a run given this as its deadline finds it gone at the first check
// it makes.
Date past() { return dateNow() - std::chrono::hours(1); }

// A run stopped at its first check, with a deadline already gone.
SuggestionScanner::Outcome cut(const std::filesystem::path& root, const std::optional<Progress>& from, Date now = dateNow(),
                               const std::vector<std::string>& kept = {}) {
    // Cancellation is refused throughout and no snapshot callback is passed, so the deadline alone
    // can end the run early, and what is left to do comes back in the outcome's progress. A tree
    // small enough to finish before the first check returns complete, with no progress at all.
    return SuggestionScanner::scan(root, kept, false, from, past(), now, [] { return false; }, nullptr);
}

// Every folder found so far is a node, and those not yet listed also have their index in the
// waiting list, so the difference is the folders done. With 301 nodes and 46 waiting that is 255.
// It holds as long as no index waits twice.
std::int64_t listedCount(const Progress& progress) {
    return static_cast<std::int64_t>(progress.nodes.size()) - static_cast<std::int64_t>(progress.waiting.size());
}

// 60 chains seven levels deep under five folders, one file in every folder, some of them big.
void deepTree(const ScanTree& tree) {
    // The five p folders are shared by twelve chains each and the q folders are one per chain,
    // which makes 5 + 60 * 6 = 365 folders below the root: more than one cut run can list.
    for (int i = 0; i < 60; ++i) {
        const std::string chain = "p" + std::to_string(i % 5) + "/q" + std::to_string(i) + "/a/b/c/d/e";
        std::string at;
        // The list needs one element type for the loop to accept it, hence the std::string around
        // the single letters.
        for (const std::string& part : {"p" + std::to_string(i % 5), "q" + std::to_string(i), std::string("a"),
                                       std::string("b"), std::string("c"), std::string("d"), std::string("e")}) {
            at += (at.empty() ? "" : "/") + part;
            // A shared p folder keeps the file of the first chain that reached it: chain 0 writes
            // p0/f.bin and chain 5 leaves it alone. Without the skip, its size and age would be
            // those of the last chain.
            if (std::filesystem::exists(tree.root() / at / "f.bin")) continue;
            tree.file(at + "/f.bin", 4096 * (1 + i % 3), (i % 2 ? 30 : 3) * days, (i % 2 ? 30 : 3) * days);
        }
        // Seven levels down, so these bytes lie below the fifth level and must be credited to a
        // folder further up. The next line puts some at the third level, where the folder has a
        // node of its own in the tree.
        if (i % 7 == 0) tree.old(chain + "/big.bin", justOver);
        if (i % 11 == 0) tree.old("p" + std::to_string(i % 5) + "/q" + std::to_string(i) + "/a/big.bin", justOver);
    }
    // Gives the root a file too, so that every folder of this tree holds at least one; the pausing
    // test tells listed folders from waiting ones by that.
    tree.recent("top.bin", 4096);
}

// One chain down to the fifth level, then 600 folders below it: a run cut after 255 folders
// always leaves some of those deep folders waiting, whatever order the workers take.
void fanTree(const ScanTree& tree) {
    // The folder d is at depth 5, each f below it at depth 6 and each g at depth 7. A first cut
    // lists the root, the five chain folders and at most 249 others, so at least 351 of the 600 f
    // folders are still waiting.
    tree.recent("deep/a/b/c/d/own.bin", 4096);
    for (int i = 0; i < 600; ++i) tree.folder("deep/a/b/c/d/f" + std::to_string(i) + "/g");
    tree.old("deep/a/b/c/d/f7/g/big.bin", justOver);
}

// The check comes as the 256th folder is about to be handed out, so even a deadline long gone lets
// 255 through. Each run therefore gets somewhere, and a chain of resumed runs comes to an end.
TEST(SuggestionProgress, APastDeadlineStillHandsOut255Folders) {
    ScanTree tree;
    tree.recent("own.bin", 4096);
    for (int i = 0; i < 300; ++i) tree.recent("f" + std::to_string(i) + "/a.bin", 4096);
    const auto outcome = cut(tree.root(), std::nullopt);
    ASSERT_FALSE(outcome.complete);
    ASSERT_TRUE(outcome.progress);
    const Progress& progress = *outcome.progress;
    EXPECT_EQ(progress.root, tree.root().string());
    // The root is listed first and names all 300 children, so they are nodes at once, whether or
    // not their own turn came: 1 + 300.
    EXPECT_EQ(progress.nodes.size(), 301u);
    EXPECT_EQ(listedCount(progress), 255);
    std::int64_t files = 0;
    for (const SavedNode& n : progress.nodes) files += n.files;
    // Every folder here holds exactly one file, so the sum counts the folders whose listing was
    // merged: the root and 254 children. A waiting folder adds nothing.
    EXPECT_EQ(files, 255);
}

// The root and 254 children make 255 folders, so the 256th, where the deadline would be looked at,
// is never reached.
TEST(SuggestionProgress, ATreeOfFewerThan256FoldersIsAlwaysListedWhole) {
    ScanTree tree;
    for (int i = 0; i < 254; ++i) tree.recent("f" + std::to_string(i) + "/a.bin", 4096);
    // f7 is already one of the 254, so the big file adds no folder and the total stays at 255.
    tree.old("f7/big.bin", justOver);
    const auto outcome = cut(tree.root(), std::nullopt);
    EXPECT_TRUE(outcome.complete);
    EXPECT_FALSE(outcome.progress);
    EXPECT_THAT(pathsOf(outcome.suggestions), ::testing::ElementsAre(tree.path("f7")));
}

// The first check, at the 256th folder, answers no and the walk goes on; the second, at the 512th,
// answers yes before that folder is handed out. That leaves 511 listed out of 601.
TEST(SuggestionProgress, CancellationStopsTheRunAtItsCheck) {
    ScanTree tree;
    for (int i = 0; i < 600; ++i) tree.recent("f" + std::to_string(i) + "/a.bin", 4096);
    // Atomic because the question is asked from the scan's worker threads.
    std::atomic<int> asked = 0;
    const auto outcome = SuggestionScanner::scan(
        tree.root(), {}, false, std::nullopt, farFuture(), dateNow(), [&] { return ++asked == 2; }, nullptr);
    ASSERT_FALSE(outcome.complete);
    // Once told to stop, no worker asks again.
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(listedCount(*outcome.progress), 511);
}

// The two trees hold 1,571 folders with the root, and the first cut ends after 255, so the work
// has to pass through the file several times before it is complete.
TEST(SuggestionProgress, ARunResumedFromItsWrittenFileGivesTheTotalsOfOneUninterruptedRun) {
    ScanTree tree;
    deepTree(tree);
    fanTree(tree);
    const auto whole = scanAll(tree.root());
    ASSERT_TRUE(whole.complete);
    ASSERT_GE(whole.suggestions.size(), 3u);

    const std::filesystem::path file = tree.outside() / "suggestions-progress.plist";
    std::optional<Progress> progress;
    bool sawDeep = false;
    int runs = 0;
    SuggestionScanner::Outcome outcome;
    // Each round resumes from what was read back from disk, not from the object in memory, so a
    // value lost in writing would show in the final totals. The limit of 20 rounds ends the loop
    // if a resumed run stops getting any further.
    do {
        // Later runs are told of a later day: the first run's cutoff must hold.
        outcome = cut(tree.root(), progress, dateNow() + std::chrono::hours(24 * 20 * runs));
        // A finished run carries no progress, so the last round writes nothing and leaves the loop
        // through its complete flag.
        if (outcome.progress) {
            outcome.progress->write(file);
            progress = Progress::readIfPresent(file);
            ASSERT_TRUE(progress);
            EXPECT_EQ(*progress, *outcome.progress);
            // A folder below the fifth level is in a snapshot only while it waits, so finding one
            // proves that such folders were carried over from one run to the next.
            for (const SavedNode& n : progress->nodes) sawDeep = sawDeep || n.depth > SuggestionScanner::treeDepth;
        }
        ++runs;
    } while (!outcome.complete && runs < 20);
    EXPECT_TRUE(outcome.complete);
    // Had the first run finished by itself, nothing would have been resumed and the comparison
    // below would prove little.
    EXPECT_GE(runs, 2);
    EXPECT_TRUE(sawDeep) << "no snapshot held a waiting folder below the fifth level";
    // Compares the whole records and their order, not just the paths.
    EXPECT_EQ(outcome.suggestions, whole.suggestions);
}

TEST(SuggestionProgress, ASnapshotOfARunCutAtIts256thFolderReadsBackThroughPlistutilAndTheRestore) {
    ScanTree tree;
    fanTree(tree);
    const auto outcome = cut(tree.root(), std::nullopt);
    ASSERT_TRUE(outcome.progress);
    const std::filesystem::path file = tree.outside() / "suggestions-progress.plist";
    outcome.progress->write(file);

    // An independent reader of the format: our own writer and reader could share a mistake and
    // still agree with each other.
    const CommandResult xml = run("plistutil -i " + shellQuote(file.string()) + " -f xml -o -");
    ASSERT_EQ(xml.exitCode, 0) << xml.output;
    EXPECT_THAT(xml.output, ::testing::HasSubstr("<string>" + tree.root().string() + "</string>"));
    // "anchor" is an optional key. It is in the output because the fan leaves folders below the
    // fifth level waiting, which a shallower tree would not.
    for (const char* key : {"cutoff", "nodes", "waiting", "listed", "isRegenerable", "holdsKept", "changed", "anchor"})
        EXPECT_THAT(xml.output, ::testing::HasSubstr(std::string("<key>") + key + "</key>")) << key;
    // Converted back by the tool, the file still reads the same.
    const std::filesystem::path again = tree.outside() / "again.plist";
    // Binary to XML and back to binary, joined by && so that a failure of either step shows in the
    // exit code.
    ASSERT_EQ(run("plistutil -i " + shellQuote(file.string()) + " -f xml -o " + shellQuote((tree.outside() / "x.plist").string()) +
                  " && plistutil -i " + shellQuote((tree.outside() / "x.plist").string()) + " -f bin -o " + shellQuote(again.string()))
                  .exitCode,
              0);
    const Progress read = Progress::decode(files::readFile(again));
    // The cutoff and the change times went through decimal text on the way and must still compare
    // equal as doubles.
    EXPECT_EQ(read, *outcome.progress);

    const auto restored = SuggestionScanner::restore(read.nodes, read.waiting);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->kept.front()->path, tree.root().string());
    // The count alone could hide a reordered list; saving the restored tree again compares the
    // order of nodes and waiting folders as well.
    EXPECT_EQ(restored->waiting.size(), read.waiting.size());
    // Every path, total, flag and child comes back: saved again, the tree is the same snapshot.
    const Progress resaved = SuggestionScanner::progressOf(read.root, read.cutoff, restored->kept, restored->waiting);
    EXPECT_EQ(resaved, read);
}

// Snapshots fall due a while after the last; the cancellation check, made under the walk's
// lock, holds the walk that long once (here the while is a second from then on, and an hour
// once the snapshot is taken).
TEST(SuggestionProgress, ASnapshotTakenWhilePausingHoldsNoFolderBeingListed) {
    // The interval is a static shared by every scan in the process, so it must go back to 60 even
    // when an ASSERT leaves the test early. Declared first, this object is destroyed last, after
    // the scans are over.
    struct Reset {
        ~Reset() { SuggestionScanner::snapshotSeconds = 60; }
    } reset;
    ScanTree tree;
    deepTree(tree);
    tree.recent("wide/a.bin", 4096);
    // Together with deepTree this makes 667 folders, so the walk still has plenty left after its
    // first check, where the pause happens.
    for (int i = 0; i < 300; ++i) tree.recent("wide/w" + std::to_string(i) + "/a.bin", 4096);
    // Taken before the interval is touched, so the reference run goes by the usual 60 seconds.
    const auto whole = scanAll(tree.root());

    // Guards the copy and the counter, since the callback that fills them may run on a worker's
    // thread.
    std::mutex lock;
    std::optional<Progress> first;
    int saves = 0;
    std::atomic<bool> slept = false;
    const auto outcome = SuggestionScanner::scan(
        tree.root(), {}, false, std::nullopt, farFuture(), dateNow(),
        [&] {
            // The exchange lets a single caller in, whichever worker asks first. It sleeps 1100 ms
            // against an interval of one second, so a snapshot is due by the time it returns.
            if (!slept.exchange(true)) {
                SuggestionScanner::snapshotSeconds = 1;
                std::this_thread::sleep_for(std::chrono::milliseconds(1100));
            }
            return false;
        },
        [&](const Progress& p) {
            std::lock_guard<std::mutex> held(lock);
            if (!first) first = p;
            // An hour is longer than the rest of the walk, so no second snapshot falls due; the
            // count of exactly one below depends on it.
            SuggestionScanner::snapshotSeconds = 3600;
            ++saves;
        });
    EXPECT_TRUE(outcome.complete);
    EXPECT_EQ(outcome.suggestions, whole.suggestions);
    ASSERT_EQ(saves, 1);
    ASSERT_TRUE(first);

    // Each folder holds files: one already handed out but not merged would show none.
    const std::unordered_set<std::int64_t> waiting(first->waiting.begin(), first->waiting.end());
    // Equal sizes mean that no index was listed twice, since the set would have dropped the
    // repeat.
    ASSERT_EQ(waiting.size(), first->waiting.size());
    for (std::size_t i = 0; i < first->nodes.size(); ++i) {
        const SavedNode& n = first->nodes[i];
        if (waiting.contains(static_cast<std::int64_t>(i))) {
            EXPECT_EQ(n.files, 0) << n.name;
        } else {
            EXPECT_GT(n.files, 0) << n.name;
        }
        // A folder is known only through its parent's listing, so a parent still waiting would
        // mean that its children were merged without its own files.
        if (n.parent) {
            EXPECT_FALSE(waiting.contains(*n.parent)) << n.name;
        }
    }
    // Its waiting folders are exactly those not handed out: resumed, it gives the same result.
    const auto resumed = SuggestionScanner::scan(tree.root(), {}, false, first, farFuture(), dateNow(),
                                                 [] { return false; }, nullptr);
    EXPECT_TRUE(resumed.complete);
    EXPECT_EQ(resumed.suggestions, whole.suggestions);
}

// The tree has 803 folders with the root, so the removal at the first check falls in the middle of
// the walk: some of the folders under "gone" may be listed already, and others are found missing
// when their turn comes.
TEST(SuggestionProgress, AFolderRemovedDuringTheWalkCountsAsEmpty) {
    ScanTree tree;
    for (int i = 0; i < 400; ++i) tree.recent("f" + std::to_string(i) + "/a.bin", 4096);
    for (int i = 0; i < 400; ++i) tree.old("gone/g" + std::to_string(i) + "/big.bin", justOver);
    tree.old("stays/big.bin", justOver);
    std::atomic<bool> removed = false;
    const auto outcome = SuggestionScanner::scan(
        tree.root(), {}, false, std::nullopt, farFuture(), dateNow(),
        [&] {
            // The exchange makes the removal happen once, though several workers may ask.
            if (!removed.exchange(true)) std::filesystem::remove_all(tree.root() / "gone");
            return false;
        },
        nullptr);
    EXPECT_TRUE(outcome.complete);
    EXPECT_TRUE(removed);
    // All the unused data the tree ever held is 400 big files under "gone" and one under "stays",
    // so a larger figure would mean that something was counted twice.
    for (const FolderSuggestion& s : outcome.suggestions) EXPECT_LE(s.unusedBytes, 400 * justOver + justOver) << s.path;
    // Contains, not ElementsAre: how much of "gone" was counted before it vanished differs from
    // run to run, and so may the other suggestions.
    EXPECT_THAT(pathsOf(outcome.suggestions), ::testing::Contains(tree.path("stays")));
}

// Only the record's root text is changed here and its nodes stay sound. The reverse, a changed
// first node under the right root text, has its own test further down.
TEST(SuggestionProgress, ASnapshotOfAnotherRootIsIgnored) {
    ScanTree tree;
    deepTree(tree);
    const auto whole = scanAll(tree.root());
    Progress other = *cut(tree.root(), std::nullopt).progress;
    other.root = tree.root().string() + "-elsewhere";
    const auto outcome = SuggestionScanner::scan(tree.root(), {}, false, other, farFuture(), dateNow(),
                                                 [] { return false; }, nullptr);
    EXPECT_EQ(outcome.suggestions, whole.suggestions);
}

// With nothing waiting there is no folder to read, so the result comes from the saved totals
// alone, under a path the disk need not have.
TEST(SuggestionProgress, AnEmptyWaitingListEndsAtOnceWithTheSavedTreesSuggestions) {
    SavedNode root;
    root.name = "/nowhere/home";
    root.changed = -62135769600.0;
    SavedNode child;
    child.name = "old";
    child.depth = 1;
    child.parent = 0;
    child.listed = true;
    // Exactly the threshold, with not a byte over: reaching it is enough to be suggested.
    child.bytes = child.unused = SuggestionScanner::suggestionThreshold;
    child.files = 3;
    child.changed = 1000;
    // In order: the root, the cutoff, the nodes and the waiting list, empty here.
    const Progress progress{"/nowhere/home", 0, {root, child}, {}};
    const auto outcome = SuggestionScanner::scan("/nowhere/home", {}, false, progress, farFuture(), dateNow(),
                                                 [] { return false; }, nullptr);
    EXPECT_TRUE(outcome.complete);
    ASSERT_EQ(outcome.suggestions.size(), 1u);
    // The path is the root's name joined with the child's, and the saved change time of 1000 comes
    // back as a date 1000 seconds after the epoch.
    EXPECT_EQ(outcome.suggestions[0],
              (FolderSuggestion{"/nowhere/home/old", SuggestionScanner::suggestionThreshold,
                                SuggestionScanner::suggestionThreshold, 3, Date(std::chrono::seconds(1000))}));
}

TEST(SuggestionProgress, ARootOfSlashGivesChildPathsWithoutADoubledSlash) {
    // The machine's own tree, cut after 255 folders.
    const auto outcome = cut("/", std::nullopt);
    // Relies on the machine having more than 255 folders on its root file system; otherwise the
    // run would finish and carry no progress.
    ASSERT_TRUE(outcome.progress);
    const auto restored = SuggestionScanner::restore(outcome.progress->nodes, outcome.progress->waiting);
    ASSERT_TRUE(restored);
    ASSERT_GT(restored->kept.size(), 1u);
    for (const SuggestionScanner::Node* node : restored->kept) {
        EXPECT_EQ(node->path.find("//"), std::string::npos) << node->path;
        // For a child of the root the last slash must also be the first character: "/usr" gives 0,
        // while "//usr" would give 1.
        if (node->depth == 1) {
            EXPECT_EQ(node->path.rfind('/'), 0u) << node->path;
        }
        // Other file systems under / (such as /proc) are never entered.
        EXPECT_FALSE(node->path == "/proc" || node->path.starts_with("/proc/")) << node->path;
    }
}

// A Linux name need not be UTF-8; the property list cannot hold one, so such a folder is left
// out of the walk and every snapshot stays readable.
TEST(SuggestionProgress, AFolderWhoseNameIsNotUtf8IsLeftOutAndSnapshotsStayReadable) {
    ScanTree tree;
    // The f folders themselves have valid names and are walked, so with the root there are more
    // than 255 and the cut still yields a snapshot.
    for (int i = 0; i < 300; ++i) tree.recent("f" + std::to_string(i) + "/bad\xff\xfe/a.bin", 4096);
    // Cut off in the middle of a two-byte sequence, and big enough to be suggested if its name
    // were valid.
    tree.old("odd\xc3/big.bin", justOver);
    tree.old("good/big.bin", justOver);
    EXPECT_THAT(pathsOf(scanAll(tree.root()).suggestions), ::testing::ElementsAre(tree.path("good")));
    const auto outcome = cut(tree.root(), std::nullopt);
    ASSERT_TRUE(outcome.progress);
    const Progress read = Progress::decode(outcome.progress->encode());
    EXPECT_EQ(read, *outcome.progress);
    Progress odd = read;
    // The walk never produces such a name, so it is put in by hand: the encoder throws rather than
    // write a file that could not be read back.
    odd.nodes.back().name += "\xff";
    EXPECT_THROW(odd.encode(), Error);
}

// ---- Damaged snapshots: each is refused whole, and the run starts afresh.

struct Damage {
    // Names the case in a failure message; apply then spoils a fresh copy of a sound snapshot in
    // place.
    const char* what;
    std::function<void(Progress&)> apply;
};

// ASSERT cannot be used in a function that returns a value, so a miss is recorded as a failure and
// index 0 is returned, which keeps the caller's indexing in range.
std::size_t indexWhere(const Progress& p, const std::function<bool(const SavedNode&)>& test) {
    for (std::size_t i = 0; i < p.nodes.size(); ++i)
        if (test(p.nodes[i])) return i;
    ADD_FAILURE() << "no such node in the snapshot";
    return 0;
}
std::size_t ofDepth(const Progress& p, std::int64_t depth) {
    return indexWhere(p, [&](const SavedNode& n) { return n.depth == depth; });
}
// Needs a snapshot with folders below the fifth level, which a cut run over fanTree always has.
std::size_t deepOne(const Progress& p) {
    return indexWhere(p, [](const SavedNode& n) { return n.depth > SuggestionScanner::treeDepth; });
}
std::size_t last(const Progress& p) { return p.nodes.size() - 1; }

const std::vector<Damage>& damages() {
    // Rules these cases break one by one: a node with a parent is named by a single segment, one
    // without by its whole path; a parent comes earlier in the list and is one level up; a node
    // below depth 5 has no parent but an anchor, an earlier node of depth 5, and is always
    // waiting.
    static const std::vector<Damage> table = {
        {"no nodes", [](Progress& p) { p.nodes.clear(); p.waiting.clear(); }},
        {"a first node not of depth 0", [](Progress& p) { p.nodes[0].depth = 1; }},
        {"a second node of depth 0", [](Progress& p) { auto& n = p.nodes[ofDepth(p, 1)]; n.depth = 0; n.parent.reset(); n.name = "/x"; }},
        {"a parent index of the node itself", [](Progress& p) { const auto i = ofDepth(p, 2); p.nodes[i].parent = i; }},
        {"a later parent index", [](Progress& p) { p.nodes[ofDepth(p, 1)].parent = static_cast<std::int64_t>(last(p)); }},
        {"a negative parent index", [](Progress& p) { p.nodes[ofDepth(p, 1)].parent = -1; }},
        {"a parent on the root", [](Progress& p) { p.nodes.insert(p.nodes.begin(), p.nodes[0]); p.nodes[1].parent = 0;
                                                  // The copied root moves every node up by one, so all
                                                  // other parents, the anchors and the waiting indexes
                                                  // are raised too. They stay consistent, and the
                                                  // refusal can come only from the second root with
                                                  // its parent.
                                                  for (auto& n : p.nodes) { if (n.parent && &n != &p.nodes[1]) ++*n.parent; if (n.anchor) ++*n.anchor; }
                                                  for (auto& w : p.waiting) ++w; }},
        {"a parent not one level up", [](Progress& p) { p.nodes[ofDepth(p, 3)].parent = 0; }},
        {"a parent on a deep node", [](Progress& p) { p.nodes[deepOne(p)].parent = 0; }},
        {"a fifth-level node without a parent", [](Progress& p) { auto& n = p.nodes[ofDepth(p, 5)]; n.parent.reset(); n.name = "/x/y"; }},
        {"an anchor on a node of depth 5", [](Progress& p) { p.nodes[ofDepth(p, 5)].anchor = 0; }},
        {"an anchor not of depth 5", [](Progress& p) { p.nodes[deepOne(p)].anchor = static_cast<std::int64_t>(ofDepth(p, 4)); }},
        {"a deep node without an anchor", [](Progress& p) { p.nodes[deepOne(p)].anchor.reset(); }},
        {"a deep node with a later anchor", [](Progress& p) { p.nodes[deepOne(p)].anchor = static_cast<std::int64_t>(last(p)); }},
        {"a deep node not waiting", [](Progress& p) { const auto i = static_cast<std::int64_t>(deepOne(p));
                                                      // The index is taken before the erase and the node
                                                      // itself stays in the list, so it is below the fifth
                                                      // level but neither waiting nor part of the tree.
                                                      std::erase(p.waiting, i); }},
        {"a deep node not below its anchor", [](Progress& p) { p.nodes[deepOne(p)].name = "/etc/x"; }},
        {"a deep node one level too far below its anchor", [](Progress& p) { auto& n = p.nodes[deepOne(p)]; n.name += "/more"; }},
        {"a deep node climbing out of its anchor", [](Progress& p) { auto& n = p.nodes[deepOne(p)];
                                                                     // The last segment is replaced, so ".../d/f3"
                                                                     // becomes ".../d/..": still beginning with the
                                                                     // anchor's path and with as many levels as before,
                                                                     // which a check of prefix and depth alone would let
                                                                     // pass.
                                                                     n.name = n.name.substr(0, n.name.rfind('/')) + "/.."; }},
        {"a name with a parent of two segments", [](Progress& p) { p.nodes[ofDepth(p, 2)].name = "a/b"; }},
        {"a name with a parent of ..", [](Progress& p) { p.nodes[ofDepth(p, 1)].name = ".."; }},
        {"an empty name with a parent", [](Progress& p) { p.nodes[ofDepth(p, 1)].name = ""; }},
        {"a root that is not absolute", [](Progress& p) { p.nodes[0].name = "home"; }},
        {"a waiting index twice", [](Progress& p) { p.waiting.push_back(p.waiting.front()); }},
        {"a waiting index equal to the node count", [](Progress& p) { p.waiting.push_back(static_cast<std::int64_t>(p.nodes.size())); }},
        {"a negative waiting index", [](Progress& p) { p.waiting.push_back(-1); }},
        {"a negative depth", [](Progress& p) { p.nodes[ofDepth(p, 1)].depth = -1; }},
        {"a change time no date holds", [](Progress& p) { p.nodes[ofDepth(p, 1)].changed = 1e300; }},
    };
    return table;
}

TEST(SuggestionProgress, EveryDamagedSnapshotIsRefusedAndTheRunStartsAfresh) {
    ScanTree tree;
    fanTree(tree);
    const auto whole = scanAll(tree.root());
    const Progress sound = *cut(tree.root(), std::nullopt).progress;
    // The undamaged snapshot must restore, or every refusal below could have some other cause.
    ASSERT_TRUE(SuggestionScanner::restore(sound.nodes, sound.waiting));
    for (const Damage& damage : damages()) {
        Progress damaged = sound;
        damage.apply(damaged);
        // Guards against a damage that changes nothing, which would make the refusal meaningless.
        ASSERT_NE(damaged, sound) << damage.what;
        EXPECT_FALSE(SuggestionScanner::restore(damaged.nodes, damaged.waiting)) << damage.what;
        // Through its file, as the driver hands it over.
        const std::filesystem::path file = tree.outside() / "damaged.plist";
        // Writing and decoding check the form of the values, not how the nodes fit together, so
        // the damaged record comes through the file intact and is refused only when the scan
        // restores it.
        damaged.write(file);
        const auto outcome = SuggestionScanner::scan(tree.root(), {}, false, Progress::decode(files::readFile(file)),
                                                     farFuture(), dateNow(), [] { return false; }, nullptr);
        EXPECT_TRUE(outcome.complete) << damage.what;
        // Equal to an uninterrupted run: no total of the refused snapshot has been added to the
        // fresh one.
        EXPECT_EQ(outcome.suggestions, whole.suggestions) << damage.what;
    }
}

TEST(SuggestionProgress, ARootNodeOtherThanTheScansRootIsRefused) {
    ScanTree tree;
    for (int i = 0; i < 300; ++i) tree.recent("f" + std::to_string(i) + "/a.bin", 4096);
    tree.old("f1/big.bin", justOver);
    const auto whole = scanAll(tree.root());
    Progress moved = *cut(tree.root(), std::nullopt).progress;
    moved.nodes[0].name = tree.outside().string();
    // Taken by itself the moved tree is sound, so restore accepts it. Only the scan knows which
    // root it was asked for, and it has to make the comparison.
    ASSERT_TRUE(SuggestionScanner::restore(moved.nodes, moved.waiting));
    const auto outcome = SuggestionScanner::scan(tree.root(), {}, false, moved, farFuture(), dateNow(),
                                                 [] { return false; }, nullptr);
    EXPECT_EQ(outcome.suggestions, whole.suggestions);
}

TEST(SuggestionProgress, UnderARootOfSlashAChildsPathIsSlashAndItsName) {
    SavedNode root;
    root.name = "/";
    SavedNode child;
    child.name = "home";
    child.depth = 1;
    child.parent = 0;
    child.listed = true;
    SavedNode grandchild = child;
    grandchild.name = "me";
    grandchild.depth = 2;
    grandchild.parent = 1;
    // The waiting indexes are given out of order on purpose: the restored list must keep them as
    // 2, 1, as the last check shows.
    const auto restored = SuggestionScanner::restore({root, child, grandchild}, {2, 1});
    ASSERT_TRUE(restored);
    ASSERT_EQ(restored->kept.size(), 3u);
    EXPECT_EQ(restored->kept[1]->path, "/home");
    EXPECT_EQ(restored->kept[2]->path, "/home/me");
    // Children are not saved; they are rebuilt from each node's parent index.
    EXPECT_EQ(restored->kept[0]->children, std::vector<SuggestionScanner::Node*>{restored->kept[1]});
    EXPECT_EQ(restored->waiting, (std::vector<SuggestionScanner::Node*>{restored->kept[2], restored->kept[1]}));
}

// ---- The file's format.

// The writer lays the file out itself: every width of integer, negative values, texts beyond
// ASCII (written as UTF-16) and of 15 bytes and more, containers of 15 entries and more, and
// shared values, through the library's reader and through plistutil and back.
TEST(SuggestionProgress, EveryKindOfValueReadsBackThroughTheLibraryAndPlistutil) {
    SavedNode root;
    root.name = "/home/m\xc3\xa9 \xf0\x9f\x93\xb7 photos of a long summer";
    root.changed = -62135769600.0;
    std::vector<SavedNode> nodes = {root};
    // Pairs on either side of each step in width: 255 and 256, 65535 and 65536, then 4294967295
    // and 4294967296, followed by the largest and smallest of 64 bits and a plain -1.
    const std::vector<std::int64_t> values = {0, 1, 255, 256, 65535, 65536, 4294967295LL, 4294967296LL,
                                              std::numeric_limits<std::int64_t>::max(), -1,
                                              std::numeric_limits<std::int64_t>::min()};
    for (std::size_t i = 0; i < values.size(); ++i) {
        SavedNode n;
        // Five nodes share the same non-ASCII name, so a writer that stores equal values once has
        // to point several nodes at one text.
        n.name = i % 2 ? "Fotos f\xc3\xbcr Oma" : "n" + std::to_string(i);
        n.depth = 1;
        n.parent = 0;
        n.bytes = values[i];
        // The same values in reverse order, so bytes and unused differ in nearly every node and a
        // mix-up of the two would show.
        n.unused = values[values.size() - 1 - i];
        n.files = static_cast<std::int64_t>(i);
        n.changed = i % 3 ? 1700000000.25 * static_cast<double>(i) : -62135769600.0;
        // Each flag follows its own divisor, so no two agree in every node: node 4 sets
        // isRepository alone, for instance. Two flags swapped by the writer or the reader would
        // not compare equal.
        n.isPackage = i % 2;
        n.isRegenerable = i % 3 == 0;
        n.isRepository = i % 4 == 0;
        n.isSynced = i % 5 == 0;
        n.holdsKept = i % 6 == 0;
        n.listed = i % 7 == 0;
        if (i % 2) n.deep = SavedNode::Deep{values[i], 7, 300, -0.5, i % 4 == 1};
        nodes.push_back(n);
    }
    std::vector<std::int64_t> waiting;
    // Counts down through zero, hence the signed index; the reversed order shows that the list is
    // not sorted on the way.
    for (std::int64_t i = static_cast<std::int64_t>(nodes.size()) - 1; i >= 0; --i) waiting.push_back(i);
    const Progress progress{root.name, 1234567890.5, nodes, waiting};

    const Bytes data = progress.encode();
    ASSERT_GT(data.size(), 8u);
    EXPECT_EQ(std::string(data.begin(), data.begin() + 8), "bplist00");
    EXPECT_EQ(Progress::decode(data), progress);
    // Text beyond ASCII is kept as UTF-16, as other readers of the format expect it.
    const std::string bytes(data.begin(), data.end());
    EXPECT_EQ(bytes.find("f\xc3\xbcr"), std::string::npos);
    // The length is given because the text contains zero bytes, at the first of which a plain
    // literal would end. It is "für" with two bytes to a letter, the high byte first.
    EXPECT_NE(bytes.find(std::string("\0f\0\xfc\0r", 6)), std::string::npos);
    // U+1F4F7 less 0x10000 is 0xF4F7: its upper ten bits, 0x3D, give D83D and its lower ten, 0xF7,
    // give DCF7.
    EXPECT_NE(bytes.find(std::string("\xd8\x3d\xdc\xf7", 4)), std::string::npos) << "the camera, a surrogate pair";

    TempDir dir;
    const std::filesystem::path file = dir / "p.plist";
    progress.write(file);
    const CommandResult xml = run("plistutil -i " + shellQuote(file.string()) + " -f xml -o -");
    ASSERT_EQ(xml.exitCode, 0) << xml.output;
    EXPECT_THAT(xml.output, ::testing::HasSubstr("<string>Fotos f\xc3\xbcr Oma</string>"));
    // The first value that no longer fits in 32 bits.
    EXPECT_THAT(xml.output, ::testing::HasSubstr("<integer>4294967296</integer>"));
    const std::filesystem::path again = dir / "again.plist";
    ASSERT_EQ(run("plistutil -i " + shellQuote(file.string()) + " -f xml -o " + shellQuote((dir / "x.plist").string()) +
                  " && plistutil -i " + shellQuote((dir / "x.plist").string()) + " -f bin -o " + shellQuote(again.string()))
                  .exitCode,
              0);
    EXPECT_EQ(Progress::decode(files::readFile(again)), progress);
}

TEST(SuggestionProgress, OptionalKeysMayBeMissingAndRequiredOnesMayNot) {
    SavedNode root;
    root.name = "/home/me";
    root.changed = -62135769600.0;
    const Progress bare{"/home/me", 1.5, {root}, {0}};
    const Bytes data = bare.encode();
    const Progress read = Progress::decode(data);
    EXPECT_EQ(read, bare);
    // An absent key reads as no value, not as index 0, which would be a link to the root.
    EXPECT_FALSE(read.nodes[0].parent);
    EXPECT_FALSE(read.nodes[0].anchor);
    EXPECT_FALSE(read.nodes[0].deep);

    // The same record written by hand as XML, once whole and once without "listed".
    const std::string node = "<key>name</key><string>/home/me</string><key>depth</key><integer>0</integer>"
                             "<key>bytes</key><integer>0</integer><key>unused</key><integer>0</integer>"
                             "<key>files</key><integer>0</integer><key>changed</key><real>-62135769600</real>"
                             "<key>isPackage</key><false/><key>isRegenerable</key><false/><key>isRepository</key><false/>"
                             "<key>isSynced</key><false/><key>holdsKept</key><false/>";
    // Puts the given keys into the only node of an otherwise complete record, so the three cases
    // differ in "listed" alone.
    const auto document = [](const std::string& body) {
        const std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                                 "<key>root</key><string>/home/me</string><key>cutoff</key><real>1.5</real>"
                                 "<key>nodes</key><array><dict>" + body + "</dict></array>"
                                 "<key>waiting</key><array><integer>0</integer></array></dict></plist>";
        return Bytes(text.begin(), text.end());
    };
    // The decoder takes the XML form as well as the binary one.
    EXPECT_EQ(Progress::decode(document(node + "<key>listed</key><false/>")), bare);
    EXPECT_THROW(Progress::decode(document(node)), SuggestionScanner::ProgressFormatError);
    // A key that is present with the wrong type is refused like a missing one, not read as false.
    EXPECT_THROW(Progress::decode(document(node + "<key>listed</key><string>no</string>")),
                 SuggestionScanner::ProgressFormatError);
    EXPECT_THROW(Progress::decode(Bytes{'b', 'p', 'l', 'i', 's', 't'}), SuggestionScanner::ProgressFormatError);
    EXPECT_THROW(Progress::decode(Bytes{}), SuggestionScanner::ProgressFormatError);
}

} // namespace
// The record is read where it lies in the file: a file cut anywhere is refused, never read
// beyond its end (the fuzz target changes bytes inside).
TEST(SuggestionProgress, AFileCutShortIsRefused) {
    ScanTree tree;
    fanTree(tree);
    const Bytes sound = cut(tree.root(), std::nullopt).progress->encode();
    // A binary property list ends in a 32-byte trailer that says where everything else lies. The
    // sizes leave the header alone, a little more, half, all but the trailer and one byte before
    // it, and all but the last byte.
    for (std::size_t size : {std::size_t{8}, std::size_t{40}, sound.size() / 2, sound.size() - 33, sound.size() - 1})
        EXPECT_THROW(Progress::decode(Bytes(sound.begin(), sound.begin() + static_cast<std::ptrdiff_t>(size))),
                     SuggestionScanner::ProgressFormatError)
            << size;
}

// The file read where it lies, its pages let go as the folders are decoded, gives the record
// its bytes give: over more folders than are decoded between two lettings-go, and with the
// refusals of a damaged file.
TEST(SuggestionProgress, AMappedFileReadsBackAsItsBytesDo) {
    ScanTree tree;
    Progress progress{.root = tree.root().string(), .cutoff = 1.7e9, .nodes = {}, .waiting = {}};
    progress.nodes.push_back(SavedNode{});
    progress.nodes.back().name = progress.root;
    // With the root this makes 10,000 nodes.
    for (std::int64_t i = 1; i < 10000; ++i) {
        SavedNode node;
        // Every seventh name goes beyond ASCII, so both ways of storing text occur throughout the
        // file.
        node.name = "folder " + std::to_string(i) + (i % 7 == 0 ? " \u00e9t\u00e9" : "");
        node.depth = 1 + i % 6;
        // Always an earlier index: 1 to 3 give 0, 4 gives 1, 9999 gives 3332. The depths do not
        // fit these parents, which decoding does not look at; only restore would refuse them.
        node.parent = (i - 1) / 3;
        node.bytes = i * 4099;
        node.unused = i * 17;
        node.files = i % 300;
        node.changed = 1.6e9 + static_cast<double>(i);
        node.isRegenerable = i % 5 == 0;
        node.listed = i % 2 == 0;
        if (i % 11 == 0) node.deep = SavedNode::Deep{i, i / 2, 3, 1.5e9, i % 22 == 0};
        progress.nodes.push_back(std::move(node));
    }
    progress.waiting = {9999, 5000, 17};
    const std::filesystem::path file = tree.outside() / "suggestions-progress.plist";
    progress.write(file);
    const auto mapped = Progress::readIfPresent(file);
    ASSERT_TRUE(mapped);
    EXPECT_EQ(*mapped, progress);
    EXPECT_EQ(*mapped, Progress::decode(files::readFile(file)));

    // No file means no saved run, which is an ordinary state and gives nullopt; a file that is
    // there but unreadable throws.
    EXPECT_EQ(Progress::readIfPresent(tree.outside() / "absent.plist"), std::nullopt);
    const Bytes whole = files::readFile(file);
    // Size 0 belongs with the damaged files: an empty file is present, so it must throw and not
    // pass for an absent one.
    for (std::size_t size : {std::size_t{0}, std::size_t{40}, whole.size() / 2, whole.size() - 1}) {
        files::writeFileAtomic(file, Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size)));
        EXPECT_THROW(Progress::readIfPresent(file), SuggestionScanner::ProgressFormatError) << size;
    }
}

} // namespace vornhale::testing
