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

} // namespace
