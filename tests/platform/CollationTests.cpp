#include <gtest/gtest.h>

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
