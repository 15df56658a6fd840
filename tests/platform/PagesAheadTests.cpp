#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "platform/PagesAhead.hpp"
#include "support/FreshMemory.hpp"

using namespace vornhale;
using vornhale::testing::FreshBlock;
using vornhale::testing::residentPages;

namespace {

const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));

std::uint8_t pattern(std::size_t i) { return static_cast<std::uint8_t>(i * 31 + 7); }

// The most of the block's pages that may be in once the writer asks before `end` of the buffer:
// those up to a window past it, with the rest of the huge page the window ends in.
std::size_t reachOf(const FreshBlock& block, const std::uint8_t* buffer, std::size_t end) {
    constexpr std::uintptr_t huge = PagesAhead::hugePage;
    const auto start = reinterpret_cast<std::uintptr_t>(block.bytes());
    auto upTo = (reinterpret_cast<std::uintptr_t>(buffer + end) + PagesAhead::window + huge - 1) & ~(huge - 1);
    upTo = std::min<std::uintptr_t>(upTo, start + block.size);
    return (upTo - start + page - 1) / page;
}

} // namespace

// The buffer begins inside a page and ends inside one, as a heap block does; the writer fills it
// in pieces of uneven length.
TEST(PagesAhead, MapsAWindowAheadOfTheWriterAndNoFurther) {
    constexpr std::size_t blockSize = 16 << 20;
    FreshBlock fresh(blockSize);
    ASSERT_NE(fresh.data, MAP_FAILED);
    ASSERT_EQ(residentPages(fresh.data, blockSize), 0u);
    std::uint8_t* buffer = fresh.bytes() + 100;
    const std::size_t size = blockSize - 100 - 300;

    PagesAhead ahead;
    ahead.reset(buffer, size);
    ahead.before(1);
    // One window past the first byte is in, and the rest of the block is not.
    const std::size_t firstWindow = residentPages(fresh.data, blockSize);
    EXPECT_GE(firstWindow * page, PagesAhead::window);
    EXPECT_LE(firstWindow, reachOf(fresh, buffer, 1));

    std::size_t written = 0;
    for (std::size_t piece = 1; written < size; piece = piece * 3 % 200000 + 1) {
        const std::size_t end = std::min(size, written + piece);
        ahead.before(end);
        // Never more than a window (and the page it ends in) past what is being written.
        if (residentPages(fresh.data, blockSize) > reachOf(fresh, buffer, end))
            FAIL() << "mapped past the window at " << end;
        for (; written < end; ++written) buffer[written] = pattern(written);
    }
    for (std::size_t i = 0; i < size; ++i)
        if (buffer[i] != pattern(i)) FAIL() << "byte " << i << " changed";
    // The bytes of the block outside the buffer, in the pages the buffer shares, stay zero.
    for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ(fresh.bytes()[i], 0) << i;
    for (std::size_t i = 100 + size; i < blockSize; ++i) EXPECT_EQ(fresh.bytes()[i], 0) << i;
}

TEST(PagesAhead, LeavesSmallAndForgottenBuffersToFaults) {
    FreshBlock block(8 << 20);
    ASSERT_NE(block.data, MAP_FAILED);

    PagesAhead ahead;
    ahead.reset(block.data, PagesAhead::window - 1);
    ahead.before(1);
    EXPECT_EQ(residentPages(block.data, block.size), 0u);

    // A buffer that moved away is forgotten: nothing of it is asked for after.
    ahead.reset(block.data, block.size);
    ahead.reset(nullptr, 0);
    ahead.before(1);
    EXPECT_EQ(residentPages(block.data, block.size), 0u);

    // Asked again for what is in already, it asks for nothing more.
    ahead.reset(block.data, block.size);
    ahead.before(block.size / 2);
    const std::size_t in = residentPages(block.data, block.size);
    EXPECT_GE(in * page, block.size / 2 + PagesAhead::window);
    ahead.before(block.size / 4);
    EXPECT_EQ(residentPages(block.data, block.size), in);
    // To the end, and never past it.
    ahead.before(block.size);
    EXPECT_EQ(residentPages(block.data, block.size), block.size / page);
}
