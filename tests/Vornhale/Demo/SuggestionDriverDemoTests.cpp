// The worth-keeping driver in demo mode: no panel, no files, no scanner; a run is the demo's
// two-second wait and its made-up outcome.
#include "DemoFixture.hpp"

#include <gmock/gmock.h>

namespace vornhale::testing {
namespace {

class SuggestionDriverDemo : public DemoFixture {
protected:
    std::vector<std::string> pathsOf(const std::vector<FolderSuggestion>& suggestions) const {
        std::vector<std::string> paths;
        for (const auto& s : suggestions) paths.push_back(s.path);
        return paths;
    }
    bool nothingWritten() const {
        return !fs::exists(container / "suggestions.json") && !fs::exists(container / "suggestions-progress.plist");
    }
};

TEST_F(SuggestionDriverDemo, NothingTouchesFilesPanelsOrTheLookHereFolder) {
    demo.start(Demo::Variant::plain, *model, false);
    bool panelShown = false;
    model->setFolderPanel([&](const fs::path&, const std::string&, const std::string&) {
        panelShown = true;
        return std::optional<fs::path>(home);
    });
    const auto shown = model->suggestionScan();
    ASSERT_TRUE(shown);
    int runs = 0;
    const int token = model->observe([&](ModelProperty property) {
        if (property == ModelProperty::lookingForFolders && model->lookingForFolders()) ++runs;
    });
    model->startSuggestions();
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(model->suggestionScan(), shown);
    EXPECT_FALSE(model->needsLookAccess());

    // Look Here takes the real home folder without a panel and without a bookmark, and the run
    // shows the made-up suggestions with what was dismissed.
    model->dismissSuggestion(shown->suggestions.front());
    model->chooseLookFolder();
    EXPECT_FALSE(panelShown);
    EXPECT_EQ(runs, 1);
    const auto after = model->suggestionScan();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->root, home.string());
    EXPECT_FALSE(after->rootBookmark);
    EXPECT_EQ(pathsOf(after->suggestions), pathsOf(demo.suggestions({}).suggestions));
    EXPECT_THAT(after->dismissed, ::testing::ElementsAre(shown->suggestions.front().path));
    EXPECT_EQ(pathsOf(model->suggestions()).size(), after->suggestions.size() - 1);
    EXPECT_FALSE(model->lookingForFolders());

    EXPECT_FALSE(model->isInScanRoot((home / "Movies").string()));
    EXPECT_FALSE(model->accessRoot((home / "Movies" / "new").string()));
    EXPECT_FALSE(model->regainAccess(after->suggestions.front()));
    EXPECT_FALSE(panelShown);
    EXPECT_FALSE(model->openLookAccess()) << "a record without a bookmark opens nothing";
    EXPECT_TRUE(nothingWritten());
    model->stopObserving(token);
}

} // namespace
} // namespace vornhale::testing
