#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <thread>
#include <vector>

#include "platform/PageFiller.hpp"
#include "support/FreshMemory.hpp"

using namespace vornhale;
using vornhale::testing::FreshBlock;
using vornhale::testing::residentPages;

TEST(PageFiller, MapsAFreshRangeInWithoutChangingWhatIsWrittenBesideIt) {
    constexpr std::size_t size = 64 << 20;
    FreshBlock fresh(size);
    ASSERT_NE(fresh.data, MAP_FAILED);
    void* block = fresh.data;
    auto* bytes = fresh.bytes();
    ASSERT_EQ(residentPages(block, size), 0u);

    // The writer fills the start while the filler runs over the whole range.
    PageFiller filler;
    filler.start(block, size);
    for (std::size_t i = 0; i < size / 2; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
    // The half nobody writes comes in by the filler alone.
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (residentPages(bytes + size / 2, size / 2) < size / 2 / page && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    filler.stop();

    EXPECT_EQ(residentPages(block, size), size / page);
    for (std::size_t i = 0; i < size / 2; ++i)
        if (bytes[i] != static_cast<std::uint8_t>(i * 31 + 7)) FAIL() << "byte " << i << " changed";
    for (std::size_t i = size / 2; i < size; ++i)
        if (bytes[i] != 0) FAIL() << "byte " << i << " is not zero";
}

TEST(PageFiller, LeavesSmallRangesAndStopsAtOnceWhenAsked) {
    FreshBlock small(1 << 20);
    ASSERT_NE(small.data, MAP_FAILED);
    {
        PageFiller filler;
        filler.start(small.data, small.size);
        filler.stop();
    }
    EXPECT_EQ(residentPages(small.data, small.size), 0u);

    // A fill stopped before it is through leaves the range usable and the thread gone:
    // stopping twice, or starting again, is fine.
    FreshBlock big(256 << 20);
    ASSERT_NE(big.data, MAP_FAILED);
    PageFiller filler;
    filler.start(big.data, big.size);
    filler.stop();
    filler.stop();
    filler.start(big.data, big.size / 2);
    filler.stop();
    big.bytes()[big.size - 1] = 1;
    EXPECT_EQ(big.bytes()[big.size - 1], 1);
}
