// The file browser in demo mode: the made-up world's levels in the reader's order, with no
// state database anywhere.
#include <cstdlib>

#include <gtest/gtest.h>

#include "FileBrowserFixture.hpp"
#include "Vornhale/Demo/Demo.hpp"

using namespace vornhale;
using namespace vornhale::testing;
using namespace vornhale::views;
using Lines = std::vector<std::string>;

namespace {

// Demo mode keeps the model it was last started with and locks it on every question, also
// after demo mode is switched off; so it is started on a model that lives as long as the process.
AppModel& demoModel() {
    static AppModel* const model = new AppModel();
    return *model;
}

class FileBrowserDemo : public FileBrowserFixture {
protected:
    fs::path home = dir / "home";
    std::optional<std::string> savedHome;

    void SetUp() override {
        FileBrowserFixture::SetUp();
        fs::create_directories(home);
        if (const char* h = std::getenv("HOME")) savedHome = h;
        setenv("HOME", home.c_str(), 1);
        Demo::shared().start(Demo::Variant::plain, demoModel(), false);
    }
    void TearDown() override {
        {
            // Demo mode off again for the tests that follow in this process.
            std::lock_guard main(demoModel().mainThread());
            Demo::shared().isActive = false;
        }
        if (savedHome) setenv("HOME", savedHome->c_str(), 1);
        FileBrowserFixture::TearDown();
    }
};

TEST_F(FileBrowserDemo, TheMadeUpWorldsLevelsShowInTheReadersOrderWithoutADatabase) {
    navigation.setExpandedFolderPaths({"atlas"});
    auto browser = browse("demo-projects");
    answered(*browser);
    const Lines shown = lines(*browser);
    ASSERT_GE(shown.size(), 6u);
    std::vector<std::string> top;
    for (const auto& row : browser->rows())
        if (row.depth == 0 && row.entry) top.push_back(row.entry->name + (row.entry->isDirectory ? "/" : ""));
    EXPECT_EQ(top, (Lines{"atlas/", "clients/", "ledger/", "Tern/", "notes.md"}));
    // The open folder's contents come right below it, folders first.
    ASSERT_EQ(shown[0], "atlas/");
    ASSERT_EQ(browser->rows()[1].depth, 1);
    bool filesBegun = false;
    for (const auto& row : browser->rows()) {
        if (row.depth != 1) continue;
        ASSERT_TRUE(row.entry);
        if (!row.entry->isDirectory) filesBegun = true;
        EXPECT_FALSE(filesBegun && row.entry->isDirectory) << row.path << ": folders first";
    }
    EXPECT_FALSE(fs::exists(layout("demo-projects").database()));
    EXPECT_TRUE(browser->failed().empty());
    render(*browser, "files-demo");
}

} // namespace
