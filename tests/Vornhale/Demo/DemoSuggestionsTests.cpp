// The demo world's worth-keeping suggestions.
#include <gtest/gtest.h>

#include "DemoFixture.hpp"

namespace vornhale::testing {
namespace {

using std::chrono::seconds;

class DemoSuggestionsTests : public DemoFixture {};

constexpr std::int64_t day = 86400;

TEST_F(DemoSuggestionsTests, ThePlainWorldShowsTheFourSuggestionsOfTheTable) {
    int notified = 0;
    // Adding the comparison's bool counts only suggestionScan notifications, so the expected total
    // of 1 means the start sets the scan once and does not clear it first.
    const int token = model->observe([&](ModelProperty p) { notified += p == ModelProperty::suggestionScan; });
    const Date before = clockNow();
    demo.start(Demo::Variant::plain, *model, false);
    const Date after = clockNow();
    model->stopObserving(token);
    EXPECT_EQ(notified, 1);
    EXPECT_FALSE(model->lookingForFolders());

    const std::optional<SuggestionScan> scan = model->suggestionScan();
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->root, home.string());
    EXPECT_FALSE(scan->rootBookmark);
    EXPECT_TRUE(scan->complete);
    EXPECT_TRUE(scan->dismissed.empty());
    // The start reads its now somewhere between before and after, so the scan time must lie in
    // that window moved back by three hours, which is 10800 seconds.
    EXPECT_GE(scan->scannedAt, before - seconds(10800));
    EXPECT_LE(scan->scannedAt, after - seconds(10800));
    // Works the start's own now back out of the scan time, so the rows below can be compared
    // exactly. For atlas-ios the last change must be 152 * 86400 = 13132800 seconds before it.
    const Date now = scan->scannedAt + seconds(10800);
    struct Row {
        const char* path;
        std::int64_t bytes, unused, files, daysAgo;
    };
    const Row rows[] = {{"/Movies/Wedding 2024", 190300000000, 182400000000, 1284, 410},
                        {"/Documents/Code/atlas-ios", 41900000000, 38200000000, 96310, 152},
                        {"/Downloads/Datasets", 23000000000, 21700000000, 412, 214},
                        {"/Documents/shader-lab", 6800000000, 6100000000, 3920, 96}};
    ASSERT_EQ(scan->suggestions.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        EXPECT_EQ(scan->suggestions[i],
                  (FolderSuggestion{home.string() + r.path, r.bytes, r.unused, r.files, now - seconds(r.daysAgo * day)}))
            << r.path;
    }
}

TEST_F(DemoSuggestionsTests, TheAttentionAndNewWorldsShowNone) {
    for (const Demo::Variant variant : {Demo::Variant::attention, Demo::Variant::newUser}) {
        // The plain start and the flag give the model a scan and a running look first, so the
        // checks below prove that the next start clears both.
        demo.start(Demo::Variant::plain, *model, false);
        model->setLookingForFolders(true);
        demo.start(variant, *model, false);
        EXPECT_FALSE(model->suggestionScan());
        EXPECT_FALSE(model->lookingForFolders());
    }
}

TEST_F(DemoSuggestionsTests, TheDriversCallCarriesTheDismissedPathsAndCountsFromTheModelsNow) {
    demo.start(Demo::Variant::plain, *model, false);
    const Date first = model->suggestionScan()->scannedAt;
    advance(std::chrono::hours(24));
    // One path is a suggestion and the other matches none. Both must come back as given, and the
    // dismissed suggestion still counts among the four: dismissed paths are carried along, not
    // filtered out.
    const std::vector<std::string> dismissed = {home.string() + "/Downloads/Datasets", "/elsewhere"};
    const SuggestionScan again = demo.suggestions(dismissed);
    EXPECT_EQ(again.dismissed, dismissed);
    EXPECT_EQ(again.suggestions.size(), 4u);
    const auto moved = std::chrono::duration_cast<seconds>(again.scannedAt - first).count();
    EXPECT_NEAR(static_cast<double>(moved), static_cast<double>(day), 5);
    // The change lies 410 days before now and the scan three hours before the same now, which
    // leaves 35424000 - 10800 = 35413200 seconds between them.
    EXPECT_EQ(again.scannedAt - again.suggestions[0].lastChanged, seconds(410 * day - 10800));
}

} // namespace
} // namespace vornhale::testing
