#include "platform/SecureRandom.hpp"

#include <algorithm>
#include <array>

#include <gtest/gtest.h>

namespace vornhale {
namespace {

TEST(SecureRandomTests, GivesExactlyTheAskedNumberOfFreshBytes) {
    EXPECT_TRUE(secureRandomBytes(0).empty());
    // Above the 32 MiB a single getrandom call returns at most.
    const Bytes a = secureRandomBytes((33 << 20) + 5);
    const Bytes b = secureRandomBytes(a.size());
    ASSERT_EQ(a.size(), (33u << 20) + 5);
    EXPECT_NE(a, b);
    // Every byte value turns up in so many random bytes; a buffer left partly unfilled would be zero.
    std::array<bool, 256> seen{};
    for (auto byte : Bytes(a.end() - 4096, a.end())) seen[byte] = true;
    EXPECT_GT(std::count(seen.begin(), seen.end(), true), 200);
}

} // namespace
} // namespace vornhale
