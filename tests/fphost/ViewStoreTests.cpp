#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "core/record/SQLiteDatabase.hpp"
#include "fphost/ViewStore.hpp"
#include "support/TestSupport.hpp"

using namespace vornhale;
using namespace vornhale::testing;

namespace {

std::uintmax_t logSize(const fs::path& folder) {
    std::error_code error;
    const auto size = fs::file_size(folder / "system.sqlite-wal", error);
    return error ? 0 : size;
}

// Waits (a generous bound at most) until a checkpoint begun after the call has copied the whole
// log; one under way at the call counts only as far as the log went when it began.
bool awaitWholeCheckpoint(const fp::ViewStore& store) {
    const auto before = store.checkpointsCaughtUp();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (store.checkpointsCaughtUp() < before + 2) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST(ViewStoreTests, TheLogIsCheckpointedInTheBackgroundSoItStopsGrowingWhileWritesGoOn) {
    TempDir dir("vornhale-viewstore");
    const auto folder = dir.path() / "d1";
    fp::ViewStore store(folder);
    fp::ViewNode node;
    node.parent = fp::ViewNode::rootID;
    node.name = "file";
    node = store.insert(node);
    // A burst of single commits, longer than the checkpoint's period.
    const auto burst = [&] {
        for (int i = 0; i < 300; ++i) {
            node.size = i;
            node.sequence = store.nextSequence();
            store.transaction([&] { store.update(node); });
        }
    };
    {
        // A reader's snapshot from before the first burst keeps any checkpoint from copying
        // past it, so the log holds that whole burst: its size is what a burst adds to a log.
        SQLiteDatabase reader(folder / "system.sqlite", true);
        reader.execute("BEGIN");
        reader.scalar("SELECT COUNT(*) FROM nodes");
        burst();
    }
    const auto first = logSize(folder);
    ASSERT_GT(first, 0u);
    // Each later burst follows a pause in which the log was checkpointed, however long that took.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(awaitWholeCheckpoint(store)) << "no checkpoint copied the whole log after burst " << i + 1;
        burst();
    }
    // Left alone, the log would hold every burst; it is reused once it is checkpointed.
    EXPECT_LT(logSize(folder), 2 * first);
    EXPECT_EQ(store.node(node.id)->size, 299);
    // What was written survives another connection's look after the store goes.
    const auto id = node.id;
    { fp::ViewStore again(folder); EXPECT_EQ(again.node(id)->size, 299); }
}

TEST(ViewStoreTests, WhetherAnItemIsDatalessReadsAsItsWholeRowTellsIt) {
    TempDir dir("vornhale-viewstore");
    fp::ViewStore store(dir.path() / "d1");
    struct Case {
        fp::NodeKind kind;
        bool materialized;
        bool listed;
        bool dataless;
    };
    const std::vector<Case> cases = {
        {fp::NodeKind::file, false, false, true},   {fp::NodeKind::file, true, false, false},
        {fp::NodeKind::file, false, true, true},    {fp::NodeKind::folder, false, false, true},
        {fp::NodeKind::folder, false, true, false}, {fp::NodeKind::folder, true, false, true},
        {fp::NodeKind::link, false, false, false},  {fp::NodeKind::link, true, true, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        fp::ViewNode node;
        node.parent = fp::ViewNode::rootID;
        node.name = "item" + std::to_string(i);
        node.kind = c.kind;
        node.materialized = c.materialized;
        node.listed = c.listed;
        node = store.insert(node);
        EXPECT_EQ(store.isDataless(node.id), std::optional<bool>(c.dataless)) << i;
        EXPECT_EQ(store.isDataless(node.id), store.node(node.id)->isDataless()) << i;
        // A change is seen by the next question, and a removed item has no answer.
        node.materialized = !c.materialized;
        node.listed = !c.listed;
        store.update(node);
        EXPECT_EQ(store.isDataless(node.id), std::optional<bool>(node.isDataless())) << i;
        store.remove(node.id);
        EXPECT_EQ(store.isDataless(node.id), std::nullopt) << i;
    }
    // The question is answered from what was committed: a change still inside a transaction
    // counts once the transaction ends.
    fp::ViewNode file;
    file.parent = fp::ViewNode::rootID;
    file.name = "file";
    file = store.insert(file);
    store.transaction([&] {
        file.materialized = true;
        store.update(file);
        EXPECT_EQ(store.isDataless(file.id), std::optional<bool>(true));
    });
    EXPECT_EQ(store.isDataless(file.id), std::optional<bool>(false));
    // The root is a folder, listed once the view presents it.
    EXPECT_EQ(store.isDataless(fp::ViewNode::rootID), std::optional<bool>(true));
}

// A new row in the root, as the store keeps it.
fp::ViewNode inRoot(fp::ViewStore& store, const std::string& name, const Bytes& contentVersion = {},
                    std::uint32_t pending = 0) {
    fp::ViewNode node;
    node.parent = fp::ViewNode::rootID;
    node.name = name;
    node.contentVersion = contentVersion;
    node.pending = pending;
    return store.insert(node);
}

TEST(ViewStoreTests, AnUpdateAgainstTheStoredRowWritesEveryColumnThatDiffersAndNoOther) {
    TempDir dir("vornhale-viewstore");
    fp::ViewStore store(dir.path() / "d1");
    auto node = inRoot(store, "file", Bytes{1}, 3);
    const auto other = inRoot(store, "other", Bytes{1}, 3);

    // Every column in turn, and all of them at once, reads back as written.
    const std::vector<std::function<void(fp::ViewNode&)>> changes = {
        [](fp::ViewNode& n) { n.identifier = "I1"; },        [](fp::ViewNode& n) { n.name = "renamed"; },
        [](fp::ViewNode& n) { n.kind = fp::NodeKind::link; }, [](fp::ViewNode& n) { n.mode = 0640; },
        [](fp::ViewNode& n) { n.size = 4096; },               [](fp::ViewNode& n) { n.accessed = 11; },
        [](fp::ViewNode& n) { n.modified = 12; },             [](fp::ViewNode& n) { n.changed = 13; },
        [](fp::ViewNode& n) { n.created = 14; },              [](fp::ViewNode& n) { n.target = "there"; },
        [](fp::ViewNode& n) { n.contentVersion = Bytes{}; },  [](fp::ViewNode& n) { n.metadataVersion = Bytes{9}; },
        [](fp::ViewNode& n) { n.contentPolicy = 4; },         [](fp::ViewNode& n) { n.materialized = true; },
        [](fp::ViewNode& n) { n.listed = true; },             [](fp::ViewNode& n) { n.pending = 0; },
        [](fp::ViewNode& n) { n.proposed = "P1"; },           [](fp::ViewNode& n) { n.sequence = 7; },
        [](fp::ViewNode& n) { n.changes = 5; },               [](fp::ViewNode& n) { n.imported = true; },
        [](fp::ViewNode& n) { n.identifier.reset(); },        [](fp::ViewNode& n) { n.parent = 99; },
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        store.transaction([&] {
            const auto stored = *store.node(node.id);
            auto changed = stored;
            changes[i](changed);
            store.update(changed, stored);
            node = changed;
        });
        EXPECT_EQ(store.node(node.id), std::optional<fp::ViewNode>(node)) << i;
    }
    store.transaction([&] {
        const auto stored = *store.node(node.id);
        auto changed = stored;
        for (auto& change : changes) change(changed);
        changed.name = "all";
        changed.size = 1;
        store.update(changed, stored);
        node = changed;
    });
    EXPECT_EQ(store.node(node.id), std::optional<fp::ViewNode>(node));
    // The row named by the id is the only one written.
    const auto untouched = store.node(other.id);
    ASSERT_TRUE(untouched);
    EXPECT_EQ(untouched->name, "other");
    EXPECT_EQ(untouched->contentVersion, Bytes{1});
    EXPECT_EQ(untouched->pending, 3u);
    // A column the stored row already holds is left as the store has it, even when the row
    // given as stored is wrong about it: only the differences are written.
    fp::ViewNode believed = *store.node(node.id);
    believed.size = 77;
    auto changed = believed;
    changed.pending = 8;
    store.update(changed, believed);
    EXPECT_EQ(store.node(node.id)->size, 1);
    EXPECT_EQ(store.node(node.id)->pending, 8u);
    // The same name in a folder still clashes.
    auto clash = *store.node(other.id);
    const auto before = clash;
    clash.parent = node.parent;
    clash.name = node.name;
    EXPECT_THROW(store.update(clash, before), SQLiteError);
}

TEST(ViewStoreTests, ReadsOutsideATransactionSeeWhatIsCommittedWithoutWaitingForIt) {
    TempDir dir("vornhale-viewstore");
    fp::ViewStore store(dir.path() / "d1");
    const auto node = inRoot(store, "file");

    std::promise<void> opened;
    std::promise<std::pair<std::optional<fp::ViewNode>, std::optional<fp::ViewNode>>> seen;
    auto seenFuture = seen.get_future();
    // Another thread reads while this one is inside a transaction: it sees the committed row,
    // not the change under way, and its read does not wait for the commit.
    std::thread reader([&] {
        opened.get_future().wait();
        seen.set_value({store.node(node.id), store.child(fp::ViewNode::rootID, "made")});
    });
    bool answered = false;
    store.transaction([&] {
        auto changed = *store.node(node.id);
        changed.size = 10;
        store.update(changed);
        inRoot(store, "made");
        // Inside, the transaction's own changes are seen.
        EXPECT_EQ(store.node(node.id)->size, 10);
        EXPECT_TRUE(store.child(fp::ViewNode::rootID, "made"));
        opened.set_value();
        answered = seenFuture.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    });
    reader.join();
    ASSERT_TRUE(answered) << "the read waited for the transaction";
    const auto [before, made] = seenFuture.get();
    ASSERT_TRUE(before);
    EXPECT_EQ(before->size, 0);
    EXPECT_FALSE(made);
    // Once committed, every thread sees it.
    EXPECT_EQ(store.node(node.id)->size, 10);
    std::optional<fp::ViewNode> after;
    std::thread([&] { after = store.child(fp::ViewNode::rootID, "made"); }).join();
    EXPECT_TRUE(after);
    // A transaction that fails leaves nothing for the readers either.
    EXPECT_THROW(store.transaction([&] {
        auto changed = *store.node(node.id);
        changed.size = 20;
        store.update(changed);
        throw Error("given up");
    }),
                 Error);
    EXPECT_EQ(store.node(node.id)->size, 10);
}

} // namespace
