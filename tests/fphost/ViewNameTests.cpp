/*
 * Checks which strings isViewName takes as a single path segment, by length, dots, slashes and NUL
 * bytes.
 */
#include <gtest/gtest.h>

#include <string>

#include "fphost/ViewName.hpp"

using vornhale::fp::isViewName;

TEST(ViewNameTests, OnlyOneSegmentOfAtMost255BytesIsAName) {
    struct Case {
        std::string name;
        bool accepted;
    };
    // The explicit length 10 keeps the NUL and the six bytes after it; built from the bare
    // literal, the string would end at "nul".
    const std::vector<Case> cases = {
        {"report.txt", true},
        {".hidden", true},
        {"...", true},
        {"naïve ünïcode", true},
        {std::string(255, 'a'), true},
        {std::string(256, 'a'), false},
        {"", false},
        {".", false},
        {"..", false},
        {"/", false},
        {"a/b", false},
        {"trailing/", false},
        {std::string("nul\0inside", 10), false},
        {std::string(1, '\0'), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isViewName(c.name), c.accepted) << "name of " << c.name.size() << " bytes: " << c.name;
}
