/*
 * Pins down how ChunkMap packs one bit per chunk into bytes, and how it treats input that does not
 * fit its chunk count. The tables feed stored bytes to the constructor and compare the resulting
 * bits, completeness and count.
 */
#include "storage/ChunkMap.hpp"

#include <gtest/gtest.h>

namespace vornhale {
namespace {

// Chunks 0 and 1 set 1 + 2 = 0x03 in the first byte; chunk 9 is bit 1 of the second, 0x02.
TEST(ChunkMapTest, BitsAreLeastSignificantFirst) {
    ChunkMap map(10);
    EXPECT_EQ(map.bits(), (Bytes{0x00, 0x00}));
    map.insert(0);
    map.insert(1);
    map.insert(9);
    EXPECT_EQ(map.bits(), (Bytes{0x03, 0x02}));
    EXPECT_TRUE(map.contains(9));
    EXPECT_FALSE(map.contains(8));
    EXPECT_EQ(map.presentCount(), 3);
    map.insert(1); // already there: no change
    EXPECT_EQ(map.bits(), (Bytes{0x03, 0x02}));
}

struct StoredCase {
    std::int64_t count;
    std::optional<Bytes> stored;
    Bytes expected;
};

// Ten chunks need (10 + 7) / 8 = 2 bytes, so one or three stored bytes are dropped whole, not
// padded or cut. A negative count acts as zero.
TEST(ChunkMapTest, StoredBitsOfTheWrongLengthStartEmpty) {
    const std::vector<StoredCase> cases = {
        {10, Bytes{0xff, 0x03, 0x00}, {0x00, 0x00}},
        {10, Bytes{0xff}, {0x00, 0x00}},
        {10, std::nullopt, {0x00, 0x00}},
        {10, Bytes{0x81, 0x02}, {0x81, 0x02}},
        {8, Bytes{0xff}, {0xff}},
        {9, Bytes{0xff, 0x01}, {0xff, 0x01}},
        {0, Bytes{}, {}},
        {0, Bytes{0x01}, {}},
        {1, Bytes{}, {0x00}},
        {-4, Bytes{0x01}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("count " + std::to_string(c.count));
        ChunkMap map(c.count, c.stored);
        EXPECT_EQ(map.bits(), c.expected);
        EXPECT_EQ(map.bits().size(), static_cast<std::size_t>((std::max<std::int64_t>(c.count, 0) + 7) / 8));
    }
}

struct CompleteCase {
    std::int64_t count;
    Bytes bits;
    bool complete;
    std::int64_t present;
};

// In the row with 0xf3 and three chunks, the low bits are 011: two present, not complete. An empty
// map counts as complete.
TEST(ChunkMapTest, CompletenessAndCountIgnoreBitsPastTheEnd) {
    const std::vector<CompleteCase> cases = {
        {0, {}, true, 0},
        {9, {0xff, 0x01}, true, 9},
        {9, {0xff, 0x00}, false, 8},
        {9, {0xff, 0xff}, true, 9}, // bits past 9 are never looked at
        {9, {0xfe, 0x01}, false, 8},
        {8, {0xff}, true, 8},
        {3, {0xf3}, false, 2},
        {3, {0x07}, true, 3},
        {16, {0xff, 0x7f}, false, 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("count " + std::to_string(c.count) + " bits " + std::to_string(c.bits.empty() ? 0 : c.bits[0]));
        ChunkMap map(c.count, c.bits);
        EXPECT_EQ(map.isComplete(), c.complete);
        EXPECT_EQ(map.presentCount(), c.present);
    }
}

TEST(ChunkMapTest, IndicesOutsideTheMapAreIgnored) {
    ChunkMap map(10);
    EXPECT_FALSE(map.contains(10));
    map.insert(10);
    map.insert(15); // would fall into the last byte's spare bits
    map.insert(-1);
    EXPECT_FALSE(map.contains(-1));
    EXPECT_EQ(map.bits(), (Bytes{0x00, 0x00}));
    EXPECT_EQ(map, ChunkMap(10));
}

// Filling downwards leaves chunk 0 missing until the last step, so the map must stay incomplete
// until then.
TEST(ChunkMapTest, FillingEveryChunkCompletesTheMap) {
    ChunkMap map(13);
    for (std::int64_t i = 12; i >= 0; --i) {
        EXPECT_FALSE(map.isComplete());
        map.insert(i);
    }
    EXPECT_TRUE(map.isComplete());
    EXPECT_EQ(map.presentCount(), 13);
    EXPECT_EQ(map.bits(), (Bytes{0xff, 0x1f}));
    EXPECT_EQ(ChunkMap(13, map.bits()), map);
    // The same bytes with another count make a different map.
    EXPECT_NE(ChunkMap(14, Bytes{0xff, 0x1f}), map);
}

} // namespace
} // namespace vornhale
