// Built with NDEBUG and optimised, as a release build is.
#ifndef NDEBUG
#error "this test must be built as a release build is"
#endif

#include <cassert>
#include <cstdlib>

#include <gtest/gtest.h>

#include "VornhaleSSH/net/ByteBuffer.hpp"

using namespace vornhale::net;

namespace {

TEST(ByteBufferReleaseDeathTest, AThirtyTwoBitOverflowStopsTheProcessInAReleaseBuild) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    setenv("VORNHALE_LOG_STDERR", "1", 1);
    // Here assert() is compiled out: the build is one in which it would let the fault pass.
    assert(false && "assert is active");
    EXPECT_DEATH(
        {
            ByteBuffer b;
            b.setInteger<std::uint64_t>(1, 0xFFFFFFFCu);
        },
        "Programming error: byte buffer index past 2\\^32 - 1");
    EXPECT_DEATH(
        {
            ByteBuffer b(std::string_view("abcd"));
            b.moveWriterIndexForwardBy(std::uint64_t{1} << 32);
        },
        "byte buffer index past");
    EXPECT_DEATH(
        {
            ByteBuffer b;
            b.writeWithUnsafeMutableBytes(std::uint64_t{1} << 32, [](std::span<std::uint8_t>) { return std::size_t{0}; });
        },
        "byte buffer index past");
}

} // namespace
