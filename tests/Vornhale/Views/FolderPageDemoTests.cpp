// The folder page in demo mode: every edit and rename shows at once while config.json is never
// written, and "Open in Files" is disabled for a sample folder.
#include <algorithm>
#include <cstdlib>

#include <QMenu>

#include <gtest/gtest.h>

#include "FolderPageFixture.hpp"
#include "Vornhale/Demo/Demo.hpp"
#include "Vornhale/UI/AppButton.hpp"
#include "Vornhale/UI/DetailHeader.hpp"
#include "Vornhale/UI/IconButton.hpp"
#include "Vornhale/UI/InputField.hpp"
#include "Vornhale/UI/RenameSheet.hpp"
#include "Vornhale/UI/Segments.hpp"
#include "Vornhale/UI/Toggle.hpp"
#include "Vornhale/UI/ValueMenu.hpp"
#include "Vornhale/Views/FolderRulesSettings.hpp"
#include "Vornhale/Views/FolderStorageSettings.hpp"

using namespace vornhale;
using namespace vornhale::testing;
using namespace vornhale::views;

namespace {

// Demo mode keeps the model it was last started with and locks it on every question, also
// after demo mode is switched off; so it is started on a model that lives as long as the process.
AppModel& demoModel() {
    // Held by a pointer that is never deleted: a static object would be destroyed at exit.
    static AppModel* const model = new AppModel();
    return *model;
}

// The pages here stand on the demo model through a bridge of their own, not on the fixture's
// model. The demo model is shared by the tests, so TearDown starts the demo world again to undo
// their edits.
class PageDemo : public FolderPageFixture {
protected:
    std::unique_ptr<ui::ModelBridge> demoBridge;

    void SetUp() override {
        FolderPageFixture::SetUp();
        Demo::shared().start(Demo::Variant::plain, demoModel(), false);
        // Joins the shared model to this test's navigation, so a new bridge is made for each test.
        demoBridge = std::make_unique<ui::ModelBridge>(demoModel(), navigation);
    }
    void TearDown() override {
        // The window goes first: it owns the pages, and they were built on the bridge that is
        // destroyed next.
        window.reset();
        demoBridge.reset();
        {
            // The world as it was made, and demo mode off for the tests that follow.
            Demo::shared().start(Demo::Variant::plain, demoModel(), false);
            // The flag is changed under the model's lock, and the braces release it before the
            // fixture is taken down.
            std::lock_guard main(demoModel().mainThread());
            Demo::shared().isActive = false;
        }
        FolderPageFixture::TearDown();
    }
    // Looks the folder up by id, so it is still found after a rename. Each call returns a fresh
    // copy, which lets the tests compare the model before and after an edit.
    RoomConfig projects() const { return *demoModel().config().room("demo-projects"); }
    FolderPage* showDemo() {
        // The window is the page's parent and deletes it, so the tests do not free the pointer
        // they get.
        auto* page = new FolderPage(*demoBridge, projects(), window.get());
        page->setGeometry(window->rect());
        page->show();
        settle();
        return page;
    }
    void noFileWritten() const { EXPECT_FALSE(fs::exists(container / "config.json")) << "demo mode writes nothing"; }
};

TEST_F(PageDemo, OpenInFinderIsDisabledForASampleFolder) {
    FolderPage* page = showDemo();
    EXPECT_FALSE(page->openInFinderButton()->isEnabled());
    EXPECT_EQ(tip(page->openInFinderButton()), "A sample folder: it isn’t on this computer.");
    render(*window, "folder-page-demo");
}

TEST_F(PageDemo, ARenameShowsAtOnceAndIsNotSaved) {
    FolderPage* page = showDemo();
    choose(*page, "Rename…");
    // The cast gives null both when no sheet is up and when it is another kind of sheet, so the
    // assertion below covers both.
    auto* sheet = dynamic_cast<ui::RenameSheet*>(ui::SheetHost::presented(*window));
    ASSERT_NE(sheet, nullptr);
    sheet->field()->setText("Client work");
    QTest::mouseClick(sheet->renameButton(), Qt::LeftButton);
    settle();
    // The model and the header are both checked, without a refresh in between, so the page has to
    // redraw by itself.
    EXPECT_EQ(projects().name, "Client work");
    EXPECT_EQ(page->header()->titleLabel()->fullText().toStdString(), "Client work");
    noFileWritten();
}

TEST_F(PageDemo, EverySettingsEditShowsAtOnceAndIsNotSaved) {
    navigation.setFolderPane(FolderPagePane::settings);
    FolderPage* page = showDemo();
    const RoomConfig before = projects();
    std::string unused;
    // Finds a storage that the folder does not list yet. The loop runs on to the end, so the last
    // such storage is taken, and the string stays empty if the folder uses them all.
    for (const ProviderEntry& entry : demoModel().config().providers)
        if (std::find(before.providerIDs.begin(), before.providerIDs.end(), entry.config.id) == before.providerIDs.end())
            unused = entry.config.id;
    ASSERT_FALSE(unused.empty()) << "the demo world has a storage the folder does not use";

    QTest::mouseClick(page->storageSettings()->rowOf(unused)->tick, Qt::LeftButton);
    settle();
    // A newly ticked storage joins at the end of the order.
    EXPECT_EQ(projects().providerIDs.back(), unused);
    EXPECT_TRUE(page->storageSettings()->rowOf(unused)->tick->isChecked());
    // With a single storage there would be no place to move up to, and the index size() - 2 below
    // would wrap around.
    ASSERT_GE(projects().providerIDs.size(), 2u);
    QTest::mouseClick(page->storageSettings()->rowOf(unused)->up, Qt::LeftButton);
    settle();
    // One step up from the end: with the order a, b, x the click gives a, x, b, which puts x at
    // index 3 - 2 = 1.
    EXPECT_EQ(projects().providerIDs[projects().providerIDs.size() - 2], unused);
    // Picks the segment that is not chosen now, 1 when the placement is balanced and 0 otherwise,
    // so the click is bound to ask for a change.
    const int other = projects().placement == PlacementStrategy::balanced ? 1 : 0;
    QTest::mouseClick(page->storageSettings()->placementControl()->segment(other), Qt::LeftButton);
    settle();
    EXPECT_NE(projects().placement, before.placement);
    EXPECT_EQ(page->storageSettings()->placementControl()->shownIndex(), other);

    chooseFreeAfter(*page, "Never");
    EXPECT_FALSE(projects().policy.frees);
    EXPECT_EQ(page->rulesSettings()->menu()->currentTitle().toStdString(), "Never");
    noFileWritten();
}

} // namespace
