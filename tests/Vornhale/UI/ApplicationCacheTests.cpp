// Values kept for the application: made once for a key, all dropped at the limit.
#include <gtest/gtest.h>

#include <QString>

#include "Vornhale/UI/ApplicationCache.hpp"

using namespace vornhale::ui;

namespace {

using Kept = ApplicationCache<int, QString, 3>;

TEST(ApplicationCache, AKeyIsMadeOnceUntilTheLimitDropsEverything) {
    int made = 0;
    const auto make = [&](int key) {
        return Kept::get(key, [&] {
            ++made;
            return QString::number(key * 10);
        });
    };
    EXPECT_EQ(make(1), "10");
    EXPECT_EQ(make(1), "10");
    EXPECT_EQ(make(2), "20");
    EXPECT_EQ(made, 2) << "the second ask for 1 found it";
    EXPECT_EQ(make(3), "30");
    EXPECT_EQ(made, 3);
    // A fourth key is one too many: all go, and 1 is made again after.
    EXPECT_EQ(make(4), "40");
    EXPECT_EQ(make(4), "40");
    EXPECT_EQ(made, 4);
    EXPECT_EQ(make(1), "10");
    EXPECT_EQ(made, 5);
}

} // namespace
