/*
 * Checks the order of names in a file list: digits compare by value, case is ignored and accents
 * count. It then holds the sort keys to that comparison, so that sorting by stored keys and
 * comparing names directly give one order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Collation.hpp"

using namespace vornhale;

TEST(Collation, FileBrowserOrder) {
    using collation::compareLocalizedStandard;
    EXPECT_LT(compareLocalizedStandard("file2", "file10"), 0);
    EXPECT_GT(compareLocalizedStandard("file10", "file2"), 0);
    EXPECT_LT(compareLocalizedStandard("apple", "Banana"), 0);
    EXPECT_LT(compareLocalizedStandard("Apple", "banana"), 0);
    EXPECT_EQ(compareLocalizedStandard("README", "readme"), 0);
    EXPECT_NE(compareLocalizedStandard("resume", "r\xC3\xA9sum\xC3\xA9"), 0); // accents still count
    EXPECT_EQ(compareLocalizedStandard("", ""), 0);
}

TEST(Collation, SortKeysOrderAsTheComparisonDoes) {
    const std::vector<std::string> names{"file2", "file10", "apple", "Banana", "Apple", "banana", "README", "readme",
                                         "resume", "r\xC3\xA9sum\xC3\xA9", "", "a", "A1", "a01", "z", "\xC3\x85ngstr\xC3\xB6m"};
    // Takes each name with each, itself included, so both directions of a pair and equality are
    // covered.
    for (const std::string& a : names)
        for (const std::string& b : names) {
            SCOPED_TRACE(a + " / " + b);
            const int compared = collation::compareLocalizedStandard(a, b);
            // Keys are compared as plain strings; only the sign has to agree, not the number.
            const int keyed = collation::sortKeyLocalizedStandard(a).compare(collation::sortKeyLocalizedStandard(b));
            EXPECT_EQ(compared < 0, keyed < 0);
            EXPECT_EQ(compared == 0, keyed == 0);
        }
}
