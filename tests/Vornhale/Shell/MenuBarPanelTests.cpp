// The menu-bar panel on the offscreen platform over a real container: its parts for each kind of
// configuration, the paused badge, the freed total and the folders' sizes from status files
// (damaged ones included), the storages' chips and the actions each part takes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <QApplication>
#include <QFontMetricsF>
#include <QTest>

#include "ControlTesting.hpp"
#include "ImageReading.hpp"
#include "Vornhale/Demo/Demo.hpp"
#include "Vornhale/Model/ModelFolders.hpp"
#include "Vornhale/Shell/MenuBarContent.hpp"
#include "Vornhale/Shell/MenuBarItem.hpp"
#include "Vornhale/Shell/MenuBarPanel.hpp"
#include "Vornhale/Shell/PanelFolderRow.hpp"
#include "Vornhale/Shell/PanelStorageChip.hpp"
#include "Vornhale/UI/Accessibility.hpp"
#include "Vornhale/UI/AppButton.hpp"
#include "Vornhale/UI/ControlPainting.hpp"
#include "Vornhale/UI/Landmark.hpp"
#include "Vornhale/UI/RenderToImage.hpp"
#include "Vornhale/UI/StatusMark.hpp"
#include "Vornhale/UI/TextFormatting.hpp"
#include "Vornhale/UI/UsageBar.hpp"
#include "Vornhale/UI/VerbatimText.hpp"
#include "platform/Formatters.hpp"
#include "support/ManualClock.hpp"

namespace vornhale::testing {
namespace {

using shell::MenuBarPanel;
using shell::PanelFolderRow;
using Opened = std::pair<std::optional<std::string>, std::optional<std::string>>;

// Each test writes a config and status files to disk, lets the model read them, and looks at a
// real panel built over that model. configure saves and loads the config, show makes the panel and
// report changes one folder's status; each ends in settle, so the widgets have followed the model
// before anything is asserted. What the panel asks to open lands in opened, while a change of
// sheet or section shows in navigation.
class PanelTest : public ModelFolders {
protected:
    // The bridge is made over this navigation and the panel over the bridge. Members are destroyed
    // from the last to the first, so the order of these declarations matters.
    Navigation navigation;
    std::unique_ptr<ui::ModelBridge> bridge;
    // One entry for each call of the panel's open action, the folder's id first and the storage's
    // second. Both are absent when no page is named.
    std::vector<Opened> opened;
    std::unique_ptr<MenuBarPanel> panel;

    // The base fixture goes first, since *model is dereferenced for the bridge. The landmark
    // switch is global and goes on before a test makes its panel.
    void SetUp() override {
        ModelFolders::SetUp();
        ui::landmarkRecording = true;
        bridge = std::make_unique<ui::ModelBridge>(*model, navigation);
    }
    // Taken down in reverse: each object goes before the one it was built over, and the base
    // fixture comes last. The landmark switch and the demo mode are shared by the whole process,
    // so they are put back here, which also covers a test that stopped at an ASSERT with the demo
    // still on.
    void TearDown() override {
        panel.reset();
        bridge.reset();
        ui::landmarkRecording = false;
        Demo::shared().isActive = false;
        ModelFolders::TearDown();
    }
    // The config takes the way through the file, so saving and loading are exercised too. A second
    // call replaces everything: storages, folders and the paused state have to be passed again,
    // and paused falls back to false.
    void configure(const std::vector<ProviderEntry>& providers, const std::vector<RoomConfig>& rooms, bool paused = false) {
        AppConfig config;
        config.providers = providers;
        config.rooms = rooms;
        config.paused = paused;
        ConfigStore::save(config, container / "config.json");
        // The roots exist before the model loads the config that names them. A root that is
        // already there is accepted, so the same ids can be configured twice.
        for (const auto& room : rooms) fs::create_directories(layout(room.id).root);
        model->loadConfig();
        settle();
    }
    // The returned reference holds until the next call or TearDown, since a new panel replaces the
    // one before.
    MenuBarPanel& show() {
        panel = std::make_unique<MenuBarPanel>(*bridge, [this](const auto& folder, const auto& storage) {
            opened.emplace_back(folder, storage);
        });
        panel->show();
        settle();
        return *panel;
    }
    static void settle() {
        // Handling one event can post another, such as a layout request after a text has changed,
        // so one round might not be enough. The calls do not wait for timers that are still
        // running.
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    }
    // A fresh status of a folder with these totals, read into the model.
    void report(const std::string& id, RoomTotals totals, std::map<std::string, ProviderStatus> providers = {}) {
        // The status is built anew each time, so nothing of an earlier report for the same folder
        // is carried over, and leaving out providers means that no storage has a state.
        RoomStatus s = status(id, clockNow());
        s.totals = totals;
        s.providers = std::move(providers);
        write(s);
        // The model is told to read now, so the tests depend on no timer or file watcher.
        model->refresh();
        settle();
    }
    // The root has to be the widget's ancestor, as mapTo demands. Frames of widgets with different
    // parents can then be compared.
    static QRect frameIn(QWidget* widget, QWidget* root) {
        return QRect(widget->mapTo(root, QPoint(0, 0)), widget->size());
    }
    // A row's size is made of local and synced bytes: totals(2'000'000, 3'000'000, 40'000'000,
    // 1'000'000) reads as 5'000'000 here, with neither the freed nor the pending bytes added.
    static RoomTotals totals(std::int64_t local, std::int64_t synced = 0, std::int64_t freed = 0, std::int64_t pending = 0) {
        RoomTotals t;
        t.localBytes = local;
        t.syncedBytes = synced;
        t.freedBytes = freed;
        t.pendingBytes = pending;
        return t;
    }
    // Made with the formatter and not written out, so the tests follow whatever wording it has for
    // zero.
    static std::string zeroHere() { return byteCountFormatter().string(0) + " here"; }
};

TEST_F(PanelTest, WithNothingConfiguredItAsksForStorageFirst) {
    configure({}, {});
    auto& shown = show();
    EXPECT_EQ(shown.width(), 340);
    ASSERT_NE(shown.emptyState(), nullptr);
    EXPECT_EQ(shown.prompt()->text().toStdString(), "Start with storage, then pick a folder to keep.");
    EXPECT_EQ(shown.emptyButton()->text().toStdString(), "Add Storage…");
    EXPECT_EQ(shown.emptyButton()->buttonStyle().kind, ui::AppButtonStyle::Kind::primary);
    EXPECT_EQ(shown.storageRow(), nullptr);
    EXPECT_EQ(shown.hairlines().size(), 2u) << "none for a storage row that is not there";
    EXPECT_TRUE(shown.rows().empty());
    // The sum over no folders is 0 and is formatted like any other total, not left blank.
    EXPECT_EQ(shown.freedText().toStdString(), ui::byteCountText(0));
    EXPECT_EQ(shown.freedCaption().toStdString(), "freed on this computer");

    shown.emptyButton()->click();
    settle();
    ASSERT_EQ(opened.size(), 1u);
    // Neither a folder nor a storage is named, so the action asks for the window alone. What is to
    // be added travels through the navigation's sheet.
    EXPECT_EQ(opened[0], Opened{});
    EXPECT_EQ(navigation.sheet(), Navigation::Sheet::addStorage) << "a new folder turns into adding a storage";
}

// The chips come from the config alone, in its order; no folder has reported a state for these
// storages. The same button as in the case without storages now leads to another sheet.
TEST_F(PanelTest, WithStoragesButNoFolderItOffersToKeepOneAndListsTheStorages) {
    configure({diskEntry("disk", storage, "Disk"), diskEntry("usb", dir / "usb", "USB Stick")}, {});
    auto& shown = show();
    EXPECT_EQ(shown.prompt()->text().toStdString(), "Now pick a folder to keep.");
    EXPECT_EQ(shown.emptyButton()->text().toStdString(), "Keep a Folder…");
    ASSERT_NE(shown.storageRow(), nullptr);
    EXPECT_EQ(shown.hairlines().size(), 3u);
    ASSERT_EQ(shown.chips().size(), 2u);
    EXPECT_EQ(shown.chips()[0]->nameText().toStdString(), "Disk");
    EXPECT_EQ(shown.chips()[1]->nameText().toStdString(), "USB Stick");
    // Full width, the chips from its leading edge, 12 apart.
    EXPECT_EQ(shown.storageRow()->width(), 340);
    EXPECT_EQ(shown.chips()[0]->geometry().left(), 16);
    EXPECT_EQ(shown.chips()[0]->geometry().top(), 11);
    // QRect::right() is left + width - 1, hence the + 1 before the gap. A first chip at 16 that is
    // 50 wide has its right() at 65, and the second starts at 78.
    EXPECT_EQ(shown.chips()[1]->geometry().left(), shown.chips()[0]->geometry().right() + 1 + 12);

    shown.emptyButton()->click();
    settle();
    EXPECT_EQ(navigation.sheet(), Navigation::Sheet::newFolder);
}

// Rows follow the folders and the storage row follows the storages, so either can be there without
// the other.
TEST_F(PanelTest, FoldersWithoutStorageHaveRowsAndNoStorageRow) {
    configure({}, {folder("f1", "Photos"), folder("f2", "Music")});
    auto& shown = show();
    EXPECT_EQ(shown.emptyState(), nullptr);
    ASSERT_EQ(shown.rows().size(), 2u);
    EXPECT_EQ(shown.rows()[0]->nameText().toStdString(), "Photos");
    EXPECT_EQ(shown.rows()[1]->nameText().toStdString(), "Music");
    EXPECT_EQ(shown.storageRow(), nullptr);
    EXPECT_EQ(shown.hairlines().size(), 2u);
    // A folder without a status: zero here and nothing in its bar.
    EXPECT_EQ(shown.rows()[0]->sizeText().toStdString(), zeroHere());
    EXPECT_EQ(shown.rows()[0]->usageBar()->toolTip(), ui::verbatimToolTip("No files yet"));
    // At least 14 high, and as tall as the status's line, so that its descenders and ring show whole.
    const ui::StatusMark& mark = *shown.rows()[0]->statusMark();
    // The hint follows the font and 14 is the floor: a hint of 17 gives 17, one of 12 gives 14.
    EXPECT_EQ(mark.height(), std::max(14, mark.sizeHint().height()));
    // Widget heights are whole numbers while font heights need not be: a line of 15.6 needs 16, as
    // 15 would cut it.
    EXPECT_GE(mark.height(), std::ceil(QFontMetricsF(ui::LabelLargeFont()).height()));
    EXPECT_EQ(shown.rows()[0]->usageBar()->height(), 6);
}

// The badge is hidden through its opacity and not its visibility, so the layout goes on counting
// it. The header's height is taken while paused and has to be the same after resuming.
TEST_F(PanelTest, TheBadgeKeepsItsPlaceAndShowsOnlyWhilePausedAndThePauseButtonFollows) {
    configure({diskEntry("disk", storage)}, {folder("f1", "Photos")}, true);
    auto& shown = show();
    const int headerHeight = shown.header()->height();
    EXPECT_EQ(shown.badgeOpacity(), 1);
    EXPECT_TRUE(shown.pausedBadge()->isVisible());
    EXPECT_EQ(shown.pausedBadge()->height(), 18);
    EXPECT_EQ(shown.pauseButton()->text().toStdString(), "Resume");
    EXPECT_EQ(shown.pauseButton()->accessibleName().toStdString(), "Resume Network Operations");
    EXPECT_EQ(shown.pauseButton()->toolTip(), ui::verbatimToolTip("Resume uploading and downloading in all folders."));
    // Both frames are taken before the click as the reference for the state after it. The pause
    // button's text changes, and its width may change with it, so only its top left corner is
    // compared later; the open button has to keep its whole frame.
    const QRect pauseFrame = frameIn(shown.pauseButton(), &shown);
    const QRect openFrame = frameIn(shown.openButton(), &shown);

    shown.pauseButton()->click();
    settle();
    // Read back from the file, since a click that changed only the panel's look would pass the
    // checks of the texts.
    EXPECT_FALSE(ConfigStore::load(container / "config.json").paused) << "saved through the model";
    EXPECT_EQ(shown.badgeOpacity(), 0);
    EXPECT_TRUE(shown.pausedBadge()->isVisible()) << "laid out while invisible";
    EXPECT_EQ(shown.header()->height(), headerHeight);
    EXPECT_EQ(shown.pauseButton()->text().toStdString(), "Pause");
    EXPECT_EQ(shown.pauseButton()->accessibleName().toStdString(), "Pause Network Operations");
    EXPECT_EQ(
        shown.pauseButton()->toolTip(),
        ui::verbatimToolTip("Stop uploading and downloading in all folders. Files on this computer stay usable; freed "
                            "files can’t be opened until you resume."));
    EXPECT_EQ(frameIn(shown.pauseButton(), &shown).topLeft(), pauseFrame.topLeft());
    EXPECT_EQ(frameIn(shown.openButton(), &shown), openFrame) << "the footer does not shift";

    shown.pauseButton()->click();
    settle();
    EXPECT_TRUE(ConfigStore::load(container / "config.json").paused);
    EXPECT_EQ(shown.badgeOpacity(), 1);
}

// The freed total runs over all folders: 40'000'000 from f1 and 2'500'000'000 from f2 make
// 2'540'000'000, and f3, which has no status, adds nothing.
TEST_F(PanelTest, TheFreedTotalAndTheLocalSizesComeFromTheStatuses) {
    configure({diskEntry("disk", storage)}, {folder("f1", "Photos"), folder("f2", "Music"), folder("f3", "New")});
    auto& shown = show();
    EXPECT_EQ(shown.freedText().toStdString(), ui::byteCountText(0)) << "nothing freed yet";
    report("f1", totals(2'000'000, 3'000'000, 40'000'000, 1'000'000));
    report("f2", totals(0, 0, 2'500'000'000));
    EXPECT_EQ(shown.freedText().toStdString(), ui::byteCountText(2'540'000'000));
    EXPECT_EQ(shown.rows()[0]->sizeText().toStdString(), byteCountFormatter().string(5'000'000) + " here");
    EXPECT_EQ(shown.rows()[1]->sizeText().toStdString(), zeroHere());
    EXPECT_EQ(shown.rows()[2]->sizeText().toStdString(), zeroHere());
    // The expected text is computed from the same model and the row's own folder. This checks that
    // the bar is fed with that folder's usage, not how the summary is worded.
    EXPECT_EQ(shown.rows()[0]->usageBar()->toolTip(),
              ui::verbatimToolTip(QString::fromStdString(usage(*model, shown.rows()[0]->room()).summary())));
    EXPECT_EQ(shown.rows()[1]->usageBar()->toolTip(),
              ui::verbatimToolTip(QString::fromStdString(usage(*model, shown.rows()[1]->room()).summary())))
        << "freed bytes alone are files";
}

// Status files are outside input: counts near the limit must not wrap around when added.
TEST_F(PanelTest, DamagedStatusesStopTheSumsAtTheLimitInsteadOfOverflowing) {
    // Five below the largest value, so that one such count still fits and the sum of two does not.
    constexpr std::int64_t huge = std::numeric_limits<std::int64_t>::max() - 5;
    configure({diskEntry("disk", storage)}, {folder("f1", "Photos"), folder("f2", "Music")});
    auto& shown = show();
    // Local and synced bytes together pass the limit within this one folder, while the freed total
    // passes it only once f2 has reported as well.
    report("f1", totals(huge, huge, huge));
    report("f2", totals(0, 0, huge));
    AppConfig config = model->config();
    // Called without the panel, so the sum itself is checked apart from the text made of it on the
    // next line.
    EXPECT_EQ(MenuBarPanel::freedTotal(config, model->statuses()), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(shown.freedText().toStdString(), ui::byteCountText(std::numeric_limits<std::int64_t>::max()));
    EXPECT_EQ(shell::localBytes({.localOnly = huge, .uploadedHere = huge}), std::numeric_limits<std::int64_t>::max());
    // Two such negative counts add up to less than the smallest 64-bit value, so the lower end is
    // covered too.
    EXPECT_EQ(shell::localBytes({.localOnly = -huge, .uploadedHere = -huge}), 0) << "below 1 reads 0";
    EXPECT_EQ(shown.rows()[0]->sizeText().toStdString(),
              byteCountFormatter().string(std::numeric_limits<std::int64_t>::max()) + " here");
}

// Sizes sit in a column of fixed width at the right, so they line up from row to row. A text too
// wide for it grows to the left and takes its room from the name, which is then cut with an
// ellipsis.
TEST_F(PanelTest, TheSizeColumnKeepsThePlaceholdersWidthAndALongNameIsCut) {
    const std::string longName(120, 'w');
    configure({diskEntry("disk", storage)}, {folder("f1", "Photos"), folder("f2", longName), folder("f3", "Tiny")});
    auto& shown = show();
    report("f1", totals(123'450'000'000));
    report("f3", totals(9'000));
    // Large enough for its text to be wider than the placeholder, which the check of the second
    // row's size frame relies on.
    report("f2", totals(1'234'567'890'123'456));
    // Measured with digits of equal width; otherwise the result would depend on which digits the
    // placeholder happens to hold.
    const double placeholder =
        QFontMetricsF(ui::monospacedDigits(ui::BodyFont())).horizontalAdvance(PanelFolderRow::sizePlaceholder);
    // The column is given in the coordinates of the row's name line, so it is mapped to the panel
    // before rows are compared.
    const auto right = [&](PanelFolderRow* row) { return row->nameLine()->mapTo(&shown, row->sizeColumn().topRight()).x(); };
    for (PanelFolderRow* row : shown.rows()) {
        EXPECT_NEAR(row->sizeColumn().width(), placeholder, 0.01) << row->nameText().toStdString();
        EXPECT_NEAR(right(row), right(shown.rows()[0]), 0.01);
    }
    // sizeFrame is the room the text takes and sizeColumn the room kept for it. They agree as long
    // as the text fits.
    EXPECT_EQ(shown.rows()[0]->sizeFrame(), shown.rows()[0]->sizeColumn()) << "a short value in the column";
    EXPECT_LT(shown.rows()[1]->sizeFrame().left(), shown.rows()[1]->sizeColumn().left()) << "a wide one passes it leftwards";
    EXPECT_EQ(shown.rows()[0]->shownName().toStdString(), "Photos");
    const QString cut = shown.rows()[1]->shownName();
    EXPECT_TRUE(cut.endsWith(QChar(0x2026))) << cut.toStdString();
    // The name has to end 8 before the size, with half a point allowed for rounding: if the size
    // starts at 200, the cut name may be up to 192.5 wide.
    EXPECT_LE(QFontMetricsF(ui::LabelLargeFont()).horizontalAdvance(cut), shown.rows()[1]->sizeFrame().left() - 8 + 0.5);
    // Rows are padded 10 and 9, and the panel's list 6.
    EXPECT_EQ(shown.rows()[0]->width(), 340 - 12);
    EXPECT_EQ(shown.rows()[0]->nameLine()->geometry().left(), 10);
    EXPECT_EQ(shown.rows()[0]->nameLine()->geometry().top(), 9);
    // QRect::bottom() is top + height - 1, hence the + 1; the gap itself is 7. A name line at 9
    // that is 20 high has its bottom() at 28, and the bar starts at 36.
    EXPECT_EQ(shown.rows()[0]->usageBar()->geometry().top(), shown.rows()[0]->nameLine()->geometry().bottom() + 1 + 7);
}

TEST_F(PanelTest, AStorageThatIsFullOrNeedsAttentionShowsTheWarning) {
    configure({diskEntry("disk", storage, "Disk"), diskEntry("nas", dir / "nas", "NAS"), diskEntry("cloud", dir / "cloud", "Cloud")},
              {RoomConfig("f1", "Photos", MountKind::fskit, (dir / "Photos").string(), {"disk", "nas", "cloud"})});
    auto& shown = show();
    ProviderStatus full;
    full.state = ProviderStatus::State::full;
    ProviderStatus attention;
    attention.state = ProviderStatus::State::needsAttention;
    attention.message = "The password was refused.";
    // The states reach the chips through the status of a folder, keyed by the storages' ids. A
    // default ProviderStatus counts as ready, as the first chip's tip shows.
    report("f1", {}, {{"disk", ProviderStatus{}}, {"nas", full}, {"cloud", attention}});
    ASSERT_EQ(shown.chips().size(), 3u);
    const auto* disk = shown.chips()[0];
    const auto* nas = shown.chips()[1];
    const auto* cloud = shown.chips()[2];
    EXPECT_FALSE(disk->needsAttention());
    EXPECT_EQ(disk->nameColor(), ui::InkSecondary());
    EXPECT_EQ(disk->toolTip(), ui::verbatimToolTip("Disk: Ready"));
    EXPECT_EQ(disk->accessibleName().toStdString(), "Disk, Ready");
    EXPECT_TRUE(nas->needsAttention());
    EXPECT_EQ(nas->nameColor(), ui::Warning());
    EXPECT_EQ(nas->toolTip(), ui::verbatimToolTip("NAS: Full"));
    EXPECT_TRUE(cloud->needsAttention());
    // A message takes the state's place in the tip, while the accessible name below keeps the
    // state's own words.
    EXPECT_EQ(cloud->toolTip(), ui::verbatimToolTip("Cloud: The password was refused."));
    EXPECT_EQ(cloud->accessibleName().toStdString(), "Cloud, Needs attention");

    // Drawn: the warning's colour where the triangle stands, the kind's colour in the dot.
    const QImage picture = ui::renderToImage(const_cast<shell::PanelStorageChip&>(*nas), 2, ui::Appearance::light);
    EXPECT_TRUE(ui::test::anyPixelNear(picture, ui::Warning().light, 30));
    const QImage dot = ui::renderToImage(const_cast<shell::PanelStorageChip&>(*disk), 2, ui::Appearance::light);
    EXPECT_TRUE(ui::test::anyPixelNear(dot, disk->dotColor().light, 10));
    // The ready chip must not have the warning's colour anywhere, or the first picture's check
    // could pass on something that every chip draws.
    EXPECT_FALSE(ui::test::anyPixelNear(dot, ui::Warning().light, 10));

    const_cast<shell::PanelStorageChip*>(nas)->click();
    settle();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], Opened(std::nullopt, std::string("nas")));
}

TEST_F(PanelTest, EveryLandmarkIsRecorded) {
    configure({diskEntry("disk", storage)}, {folder("f1", "Photos"), folder("f2", "Music")});
    auto& shown = show();
    const auto frames = ui::LandmarkRecorder(&shown).frames();
    // Counting first names each landmark that is absent, where at() would only throw. Parts that
    // exist once per folder carry its id after the slash.
    for (const char* name : {"panel", "panel-header", "panel-storage", "panel-footer", "panel-folder/f1", "panel-bar/f1",
                             "panel-status/f1", "panel-folder/f2", "panel-bar/f2", "panel-status/f2"})
        EXPECT_TRUE(frames.count(name)) << name;
    EXPECT_EQ(frames.at("panel").width(), 340);
    EXPECT_EQ(frames.at("panel-storage").width(), 340);
    EXPECT_EQ(frames.at("panel-bar/f1").height(), 6);
    EXPECT_EQ(frames.at("panel-status/f1").height(), std::max(14, shown.rows()[0]->statusMark()->sizeHint().height()));
    // Strictly less: parts that overlap, or even touch, fail here.
    EXPECT_LT(frames.at("panel-header").bottom(), frames.at("panel-folder/f1").top());
    EXPECT_LT(frames.at("panel-folder/f2").bottom(), frames.at("panel-storage").top());
    EXPECT_LT(frames.at("panel-storage").bottom(), frames.at("panel-footer").top());
    // The footer ends exactly at the panel's lower edge, without the 1 that QRect::bottom() would
    // take off.
    EXPECT_EQ(frames.at("panel-footer").bottom(), shown.height());
}

TEST_F(PanelTest, FolderRowsShowTheFolderExceptInDemoModeWhereTheyKeepTheirTips) {
    // The file manager is a recording xdg-open, first on the path, with no file manager on the bus.
    const fs::path bin = dir / "bin";
    const fs::path record = dir / "opened";
    // Each argument becomes a line of its own. Lines are appended, so a second start would add to
    // the record and break the comparison at the end. The path is quoted, as it may hold
    // characters the shell would interpret.
    writeText(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " + shellQuote(record.string()) + "\n");
    // This includes the right to execute, without which the search along the path would pass the
    // script over.
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    // Copied into strings at once, since a later setenv may change what getenv's pointer leads to.
    const std::string savedPath = getenv("PATH") ? getenv("PATH") : "";
    const std::string savedBus = getenv("DBUS_SESSION_BUS_ADDRESS") ? getenv("DBUS_SESSION_BUS_ADDRESS") : "";
    ::setenv("PATH", (bin.string() + ":" + savedPath).c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str(), 1);
    configure({diskEntry("disk", storage)}, {folder("f1", "Photos")});
    fs::create_directories(dir / "Photos");
    auto& shown = show();
    PanelFolderRow* row = shown.rows()[0];

    // The click in demo mode comes first, so anything it started would stand in the record along
    // with the expected line.
    Demo::shared().isActive = true;
    row->click();
    settle();
    EXPECT_EQ(row->toolTip(), ui::verbatimToolTip("Show Photos in Files"));
    EXPECT_EQ(row->accessibleDescription().toStdString(), "Shows the folder in Files");
    Demo::shared().isActive = false;
    row->click();
    settle();
    // The recording shell creates the file before it writes the line: wait for the line.
    const bool shownOnce = eventually([&] { return fs::exists(record) && readText(record).find('\n') != std::string::npos; });
    ::setenv("PATH", savedPath.c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", savedBus.c_str(), 1);
    // Checked only after the environment is back: a failing ASSERT leaves the test, and the
    // changed path would otherwise stay for the tests after it.
    ASSERT_TRUE(shownOnce);
    EXPECT_EQ(readText(record), "file://" + (dir / "Photos").string() + "\n") << "once, for the click outside demo mode";
    EXPECT_TRUE(opened.empty()) << "a folder row never opens the main window";
}

TEST_F(PanelTest, HoveringARowLightsItsBackground) {
    configure({diskEntry("disk", storage)}, {folder("f1", "Photos")});
    auto& shown = show();
    PanelFolderRow* row = shown.rows()[0];
    // Two from the top lies in the row's padding of 9, above the name line, so the pixel shows the
    // background and no text.
    const QColor resting = ui::renderToImage(*row, 1, ui::Appearance::light).pixelColor(row->width() / 2, 2);
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    // Sent straight to the row, so the result does not depend on where a pointer is.
    QApplication::sendEvent(row, &enter);
    EXPECT_TRUE(row->hovering());
    const QColor lit = ui::renderToImage(*row, 1, ui::Appearance::light).pixelColor(row->width() / 2, 2);
    EXPECT_NE(lit, resting);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(row, &leave);
    EXPECT_FALSE(row->hovering());
}

// The item's panel is made once and kept between activations: what changed while it was out of
// sight shows when it opens again, drawn as a panel made afresh over the same model draws it.
TEST_F(PanelTest, AChangeWhileThePanelIsHiddenShowsOnTheNextActivation) {
    configure({diskEntry("disk", storage, "Disk"), diskEntry("usb", dir / "usb", "USB")},
              {folder("f1", "Photos"), folder("f2", "Music")});
    report("f1", totals(2'000'000, 0, 40'000'000));
    // A local object, so the item and its panel are gone before TearDown resets the bridge.
    shell::MenuBarItem item(*bridge, [] {});
    item.show(); // no tray offscreen: the panel's window shows at once
    settle();
    // Kept across the closing, so that its address can be compared with the panel that is shown
    // afterwards.
    MenuBarPanel& kept = *item.panel();
    const QImage first = ui::renderToImage(*item.panelWindow(), 2, ui::Appearance::light);
    item.closePanel();
    settle();
    // With the panel still in sight the changes below would be ordinary updates, and the test
    // would say nothing about hidden ones.
    ASSERT_FALSE(item.panelShown());

    // Renamed, resized, paused and more freed, all while hidden.
    configure({diskEntry("disk", storage, "Backup Disk"), diskEntry("usb", dir / "usb", "USB")},
              {folder("f1", "Holiday Photos"), folder("f2", "Music")}, true);
    // This replaces the first report of f1, so the freed total becomes 90'000'000'000 and not
    // 90'040'000'000.
    report("f1", totals(7'500'000'000, 0, 90'000'000'000));
    report("f2", totals(3'000));
    item.openPanel();
    settle();
    ASSERT_TRUE(item.panelShown());
    EXPECT_EQ(item.panel(), &kept) << "the same panel, not a new one";
    EXPECT_EQ(kept.rows()[0]->nameText().toStdString(), "Holiday Photos");
    EXPECT_EQ(kept.rows()[0]->shownName().toStdString(), "Holiday Photos");
    EXPECT_EQ(kept.rows()[0]->sizeText().toStdString(), byteCountFormatter().string(7'500'000'000) + " here");
    EXPECT_EQ(kept.rows()[1]->sizeText().toStdString(), byteCountFormatter().string(3'000) + " here");
    EXPECT_EQ(kept.chips()[0]->nameText().toStdString(), "Backup Disk");
    EXPECT_EQ(kept.freedText().toStdString(), ui::byteCountText(90'000'000'000));
    EXPECT_EQ(kept.badgeOpacity(), 1);
    EXPECT_EQ(kept.pauseButton()->text().toStdString(), "Resume");

    const QImage again = ui::renderToImage(*item.panelWindow(), 2, ui::Appearance::light);
    // Shows that the changes can be seen in the picture at all, so that the equality below means
    // something.
    EXPECT_NE(again, first);
    show();
    // Pictures of different sizes are unequal whatever they show, so the new panel takes the kept
    // one's size first.
    panel->resize(kept.size());
    EXPECT_EQ(again, ui::renderToImage(*panel, 2, ui::Appearance::light)) << "drawn as a panel made afresh";
}

// The content's open: the navigation first, then the window, then the panel closed.
TEST_F(PanelTest, AStorageChipShowsItsPageOpensTheWindowAndClosesThePanel) {
    configure({diskEntry("disk", storage, "Disk"), diskEntry("usb", dir / "usb", "USB")}, {folder("f1", "Photos")});
    // Both callbacks write to one list, which gives their order. The first also notes the
    // navigation's screen at the moment it is called: read after the click, the screen could not
    // tell whether it had changed before the window was asked for.
    std::vector<std::string> steps;
    shell::MenuBarContent content(
        navigation,
        [&] { steps.push_back("window " + navigation.screenKey()); },
        [&] { steps.push_back("dismiss"); });
    panel = std::make_unique<MenuBarPanel>(*bridge, content.action());
    panel->show();
    settle();
    panel->chips()[1]->click();
    // There is no settle before this check: all steps have to be done when click() returns.
    EXPECT_EQ(steps, (std::vector<std::string>{"window storage/usb", "dismiss"}));
    EXPECT_EQ(navigation.section(), Navigation::Section::storage);
    steps.clear();
    panel->openButton()->click();
    EXPECT_EQ(steps, (std::vector<std::string>{"window storage/usb", "dismiss"})) << "the navigation left as it was";
    steps.clear();
    // Called directly, because a click on a folder row does not go through this action.
    content.open(std::string("f1"), std::nullopt);
    EXPECT_EQ(steps, (std::vector<std::string>{"window folders/f1", "dismiss"}));
}

} // namespace
} // namespace vornhale::testing
