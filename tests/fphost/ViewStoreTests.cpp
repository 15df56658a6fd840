#include <gtest/gtest.h>

#include <chrono>
#include <thread>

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

TEST(ViewStoreTests, TheLogIsCheckpointedInTheBackgroundSoItStopsGrowingWhileWritesGoOn) {
    TempDir dir("vornhale-viewstore");
    const auto folder = dir.path() / "d1";
    fp::ViewStore store(folder);
    fp::ViewNode node;
    node.parent = fp::ViewNode::rootID;
    node.name = "file";
    node = store.insert(node);
    // Bursts of single commits, each followed by a pause longer than the checkpoint's period.
    const auto burst = [&] {
        for (int i = 0; i < 300; ++i) {
            node.size = i;
            node.sequence = store.nextSequence();
            store.transaction([&] { store.update(node); });
        }
        std::this_thread::sleep_for(fp::ViewStore::checkpointEvery * 2);
    };
    burst();
    const auto first = logSize(folder);
    ASSERT_GT(first, 0u);
    for (int i = 0; i < 3; ++i) burst();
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

} // namespace
