/*
 * Checks the fixed bits and distinctness of random ids, and that parsing takes either letter case
 * but no other layout.
 */
#include "platform/Uuid.hpp"

#include <set>

#include <gtest/gtest.h>

using namespace vornhale;

TEST(Uuid, RandomIdsAreVersionFourAndDistinct) {
    std::set<Uuid> seen;
    for (int i = 0; i < 1000; ++i) {
        Uuid u = Uuid::random();
        // The high four bits of byte 6 hold the version, and the top two bits of byte 8 are the
        // variant, binary 10.
        EXPECT_EQ(u.bytes[6] >> 4, 4);
        EXPECT_EQ(u.bytes[8] & 0xC0, 0x80);
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(Uuid, TextFormsAndParsing) {
    auto u = Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->upperText(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(u->lowerText(), "e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    EXPECT_EQ(Uuid::parse(u->upperText()), u);
    // In turn: empty, no dashes, one digit short, a letter that is not hexadecimal, an underscore
    // for a dash, one digit too many.
    for (const char* bad : {"", "e621e1f8c36c495a93fc0c247a3e6e5f", "e621e1f8-c36c-495a-93fc-0c247a3e6e5",
                            "g621e1f8-c36c-495a-93fc-0c247a3e6e5f", "e621e1f8-c36c-495a-93fc_0c247a3e6e5f",
                            "e621e1f8-c36c-495a-93fc-0c247a3e6e5ff"})
        EXPECT_EQ(Uuid::parse(bad), std::nullopt) << bad;
    EXPECT_EQ(std::hash<Uuid>{}(*u), std::hash<Uuid>{}(*Uuid::parse(u->upperText())));
}
