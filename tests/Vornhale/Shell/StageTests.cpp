// The snapshot stage in process, on the offscreen platform over the demo world: its window's
// images (sizes, transparency outside the drawn shapes, the window dots, the dim under a sheet),
// files and failures, the landmarks it records, its scene builders and helpers, the scene
// catalogue's order and leave-outs, and colours the landmarks lead to.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <QImage>
#include <QPainter>

#include "ImageReading.hpp"
#include "StageFixture.hpp"
#include "Vornhale/Demo/Demo.hpp"
#include "Vornhale/Shell/SceneCatalogue.hpp"
#include "Vornhale/Shell/Stage.hpp"
#include "Vornhale/Shell/StageScenes.hpp"
#include "Vornhale/UI/Landmark.hpp"
#include "Vornhale/UI/TextFormatting.hpp"
#include "Vornhale/UI/UiClock.hpp"
#include "Vornhale/Views/ActivityView.hpp"
#include "Vornhale/Views/FoldersView.hpp"
#include "Vornhale/Views/StorageView.hpp"
#include "core/config/VornhalePaths.hpp"
#include "support/TestSupport.hpp"

namespace vornhale::testing {
namespace {

using shell::Stage;
using shell::StageScenes;
using Section = Navigation::Section;

// The lists the window shows; the pages come with their own libraries.
shell::SectionViews lists() {
    // Sets three factories and leaves the other members as they are by default. The tests below
    // get their window scenes from these.
    shell::SectionViews views;
    views.foldersList = [](AppModel& model, Navigation& navigation) -> QWidget* {
        // The widget is made without a parent and handed to the caller, which puts it into the
        // scene.
        return new views::FoldersView(model, navigation);
    };
    views.storageList = [](AppModel& model, Navigation& navigation) -> QWidget* {
        return new views::StorageView(model, navigation);
    };
    views.activity = [](AppModel& model, Navigation& navigation) -> QWidget* {
        return new views::ActivityView(model, navigation);
    };
    return views;
}

// A plain widget of one size, painted opaque all over.
class Block : public QWidget {
public:
    // The fixed size keeps a layout from stretching it, so a test can work out which pixels it
    // covers, and the single colour tells block from surroundings.
    explicit Block(QSize size) { setFixedSize(size); }

protected:
    // The painter is a temporary that ends with the statement, so it has let go of the widget
    // before paintEvent returns.
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), QColor(20, 40, 60)); }
};

// A failed load is recorded as a failure but does not stop the test; the caller then gets a null
// image. The conversion gives all callers one format, with the alpha kept apart from the colour.
QImage readImage(const fs::path& file) {
    QImage image;
    EXPECT_TRUE(image.load(QString::fromStdString(file.string()), "png")) << file;
    return image.convertToFormat(QImage::Format_ARGB32);
}

// Reads in binary so that the comparison is byte for byte. A file that cannot be opened gives an
// empty string.
std::string bytesOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Adds an output folder apart from the demo's home and container, so a test can tell what the
// stage wrote from what the model might have written.
class StageTest : public StageFixture {
protected:
    fs::path out = dir / "out";
    shell::SectionViews views = lists();

    void SetUp() override {
        StageFixture::SetUp();
        fs::create_directories(out);
    }

    // Captures the view and reads back the file under the name it must have: "folders" in dark is
    // folders-dark.png. A wrong name therefore fails at the load. The same name and appearance a
    // second time replaces the picture.
    QImage captured(QWidget* view, const std::string& name, ui::Appearance appearance = ui::Appearance::light) {
        const std::string suffix = appearance == ui::Appearance::light ? "light" : "dark";
        Stage::capture(view, name, appearance, out, suffix);
        return readImage(out / (name + "-" + suffix + ".png"));
    }
};

TEST_F(StageTest, AnImageHoldsTwoPixelsPerWholePoint) {
    // An ordinary window, odd sides and the smallest view there is: 361 by 413 points must give
    // 722 by 826 pixels, and a single point gives 2 by 2.
    for (const QSize points : {QSize(880, 600), QSize(361, 413), QSize(1, 1)}) {
        Stage stage(new Block(points), ui::Appearance::light);
        stage.settle(0.05);
        const fs::path file = out / "block.png";
        stage.writeImage(file);
        QImage image;
        ASSERT_TRUE(image.load(QString::fromStdString(file.string()), "png"));
        EXPECT_EQ(image.size(), points * 2);
        // The block is opaque to its edge, so its colour in the very first pixel shows that the
        // stage added no margin around the view.
        EXPECT_EQ(image.pixelColor(0, 0), QColor(20, 40, 60));
        stage.close();
    }
}

TEST_F(StageTest, AWindowSceneIsTransparentOutsideItsCornersInBothAppearances) {
    for (const auto appearance : {ui::Appearance::light, ui::Appearance::dark}) {
        const QImage image = captured(StageScenes::windowScene(views, Section::folders), "folders", appearance);
        // The regular window is 880 by 600 points, so the last pixel is (1759, 1199), which the
        // corner checks below use.
        ASSERT_EQ(image.size(), QSize(1760, 1200));
        // The point (4, 4) lies two points in from the corner on both axes and must still be
        // clear, so the corner is truly rounded and not just missing a pixel.
        for (const QPoint corner : {QPoint(0, 0), QPoint(1759, 0), QPoint(0, 1199), QPoint(1759, 1199), QPoint(4, 4)})
            EXPECT_EQ(qAlpha(image.pixel(corner)), 0) << corner.x() << "," << corner.y();
        EXPECT_EQ(qAlpha(image.pixel(880, 600)), 255);
        // The canvas reaches to the rounded edge: the middle of each side is drawn.
        EXPECT_EQ(qAlpha(image.pixel(880, 1)), 255);
        EXPECT_EQ(qAlpha(image.pixel(1, 600)), 255);
        // The title bar lies on Canvas between the dots and the tabs.
        EXPECT_EQ(image.pixelColor(200, 52).rgb(), ui::Canvas().resolved(appearance).rgb());
    }
}

TEST_F(StageTest, TheWindowDotsAreExactAndADimmedSheetDarkensThemByAFifth) {
    // In pixels. In points the centres are at x = 26, 46 and 66, all at y = 26.
    const std::vector<QPoint> centres{{52, 52}, {92, 52}, {132, 52}};
    const std::vector<QColor> dots{{255, 94, 87}, {255, 189, 46}, {41, 199, 64}};
    for (const auto appearance : {ui::Appearance::light, ui::Appearance::dark}) {
        const QImage window = captured(StageScenes::windowScene(views, Section::storage), "storage", appearance);
        // The sheet ignores the bridge it is given and is a block of 420 by 300 points. That is
        // 840 by 600 pixels, centred from (460, 300) to (1300, 900), so the places below can be
        // worked out.
        const QImage sheet = captured(StageScenes::sheetScene(views, Section::storage, [](ui::ModelBridge&) {
                                          return new Block(QSize(420, 300));
                                      }),
                                      "sheet", appearance);
        ASSERT_EQ(sheet.size(), QSize(1760, 1200));
        for (std::size_t i = 0; i < centres.size(); ++i) {
            EXPECT_EQ(window.pixelColor(centres[i]).rgba(), dots[i].rgba()) << i;
            const QColor dimmed = sheet.pixelColor(centres[i]);
            // The dim leaves 0.78 of each channel: 255 becomes 198.9 and 94 becomes 73.3. The
            // tolerance of 1 takes up the rounding to whole values.
            for (const auto& [seen, full] : {std::pair{dimmed.red(), dots[i].red()}, std::pair{dimmed.green(), dots[i].green()},
                                             std::pair{dimmed.blue(), dots[i].blue()}})
                EXPECT_NEAR(seen, full * 0.78, 1) << i;
            EXPECT_EQ(dimmed.alpha(), 255);
        }
        // The window behind the sheet is the same window, dimmed, away from the sheet and its shadow.
        for (const QPoint at : {QPoint(300, 400), QPoint(1500, 1000), QPoint(880, 120)}) {
            const QColor seen = sheet.pixelColor(at);
            // Read from the undimmed picture at the same place, so the check needs no knowledge of
            // what the window draws there.
            const QColor full = window.pixelColor(at);
            EXPECT_NEAR(seen.red(), full.red() * 0.78, 1) << at.x() << "," << at.y();
            EXPECT_NEAR(seen.green(), full.green() * 0.78, 1) << at.x() << "," << at.y();
            EXPECT_NEAR(seen.blue(), full.blue() * 0.78, 1) << at.x() << "," << at.y();
        }
        // The sheet sits in the middle on its card; outside the card's corners the dimmed
        // window shows, not a hole through it.
        EXPECT_EQ(sheet.pixelColor(880, 600).rgb(), QColor(20, 40, 60).rgb());
        // The dim follows the window's rounded shape; it must not fill the clear corners of the
        // picture.
        EXPECT_EQ(qAlpha(sheet.pixel(0, 0)), 0);
        // These lie one pixel inside the block's full rectangle. They must be opaque yet not the
        // block's colour, which shows that the card's rounding cut the block there.
        for (const QPoint corner : {QPoint(461, 301), QPoint(1298, 301), QPoint(461, 898), QPoint(1298, 898)}) {
            EXPECT_EQ(qAlpha(sheet.pixel(corner)), 255) << corner.x() << "," << corner.y();
            EXPECT_NE(sheet.pixelColor(corner).rgb(), QColor(20, 40, 60).rgb()) << corner.x() << "," << corner.y();
        }
    }
}

TEST_F(StageTest, ASheetLargerThanTheWindowMakesTheSceneLarger) {
    // The block is wider than the window's 880 points but lower than its 600, so the width alone
    // grows: 1000 by 600 points, or 2000 by 1200 pixels.
    const QImage image = captured(StageScenes::sheetScene(views, Section::folders, [](ui::ModelBridge&) {
                                      return new Block(QSize(1000, 300));
                                  }),
                                  "large-sheet");
    EXPECT_EQ(image.size(), QSize(2000, 1200));
}

TEST_F(StageTest, ThePanelAndSettingsAreCutToTheirCorners) {
    for (const auto appearance : {ui::Appearance::light, ui::Appearance::dark}) {
        // The braced list builds both scenes before the first is captured, and builds them anew
        // for each appearance, since a view goes to one capture.
        for (const auto& [name, view] : {std::pair{"panel", StageScenes::panelScene()},
                                         std::pair{"settings", StageScenes::settingsScene()}}) {
            const QImage image = captured(view, name, appearance);
            // Stops here on a null or tiny image, for which the corner and centre positions below
            // would mean nothing.
            ASSERT_GT(image.width(), 100) << name;
            const int right = image.width() - 1;
            const int bottom = image.height() - 1;
            // These views have no size fixed in the test, so the corners are taken from the image
            // itself.
            for (const QPoint corner : {QPoint(0, 0), QPoint(right, 0), QPoint(0, bottom), QPoint(right, bottom)})
                EXPECT_EQ(qAlpha(image.pixel(corner)), 0) << name << " " << corner.x() << "," << corner.y();
            EXPECT_EQ(qAlpha(image.pixel(image.width() / 2, image.height() / 2)), 255) << name;
        }
    }
}

TEST_F(StageTest, ACaptureIsNamedBySceneAndSuffixReplacesAnEarlierFileAndGivesTheSameBytesAgain) {
    const fs::path file = out / "folders-dark.png";
    {
        // The earlier file is plain text, so finding a PNG afterwards proves that it was replaced
        // and not left or added to.
        std::ofstream earlier(file);
        earlier << "an earlier picture";
    }
    Stage::capture(StageScenes::windowScene(views, Section::storage), "folders", ui::Appearance::dark, out, "dark");
    const std::string first = bytesOf(file);
    // A PNG begins with one byte that is not text, followed by these three letters, hence the
    // start at 1.
    EXPECT_EQ(first.substr(1, 3), "PNG");
    // The whole scene is built again for the second capture. Equal bytes mean that nothing in the
    // picture depends on the moment or on the capture before.
    Stage::capture(StageScenes::windowScene(views, Section::storage), "folders", ui::Appearance::dark, out, "dark");
    EXPECT_EQ(bytesOf(file), first) << "a scene captured twice in one process is the same picture";
}

TEST_F(StageTest, WritingWhereNoFolderIsFailsWithTheOpensErrorAndMakesNothing) {
    Stage stage(new Block(QSize(40, 30)), ui::Appearance::light);
    stage.settle(0.01);
    try {
        // The parent folder is absent, so the open itself fails. The error is caught by hand
        // because both its code and its text are looked at.
        stage.writeImage(out / "missing" / "x.png");
        FAIL() << "written into a folder that does not exist";
    } catch (const PosixError& error) {
        EXPECT_EQ(error.code(), ENOENT);
        EXPECT_NE(ui::errorText(error).find("No such file or directory"), std::string::npos) << ui::errorText(error);
    }
    // The failed write must not have made the folder on its way.
    EXPECT_FALSE(fs::exists(out / "missing"));
    {
        // Leaves an empty regular file whose name then stands where a folder should. The system
        // reports this as ENOTDIR, different from the ENOENT above.
        std::ofstream file(out / "plain");
    }
    try {
        stage.writeImage(out / "plain" / "x.png");
        FAIL() << "written below a regular file";
    } catch (const PosixError& error) {
        EXPECT_EQ(error.code(), ENOTDIR);
    }
    // capture must let the error out to its caller as writeImage does, and it must not create the
    // output folder itself.
    EXPECT_THROW(Stage::capture(new Block(QSize(10, 10)), "gone", ui::Appearance::light, out / "nowhere", "light"),
                 PosixError);
    EXPECT_FALSE(fs::exists(out / "nowhere"));
}

TEST_F(StageTest, AnEmptyViewCannotBeSaved) {
    // A view of no size has no pixels to encode. This is reported as a StageError with a message
    // of its own, not as a PosixError, and no file is left behind.
    Stage stage(new Block(QSize(0, 0)), ui::Appearance::light);
    try {
        stage.writeImage(out / "empty.png");
        FAIL() << "an image of no pixels was written";
    } catch (const shell::StageError& error) {
        EXPECT_STREQ(error.what(), "The file couldn\u2019t be saved.");
    }
    EXPECT_FALSE(fs::exists(out / "empty.png"));
}

TEST_F(StageTest, ExpectFailsWithExactlyItsMessage) {
    // A true condition has no effect, though the message is passed either way.
    EXPECT_NO_THROW(shell::expect(true, "The Folders list is missing."));
    try {
        shell::expect(false, "The Folders list is missing.");
        FAIL();
    } catch (const Error& error) {
        // The text is compared whole, so nothing may be put before or after the message on its way
        // through errorText.
        EXPECT_EQ(ui::errorText(error), "The Folders list is missing.");
    }
}

TEST_F(StageTest, TheHelpersMakeTheTestFolderTheNavigationAndTheFolderList) {
    // The number goes into the id, the name and the path: 8 gives workspace-test-8, Folder 8 and a
    // path below the HOME that the fixture set. It is a description alone; no folder is made on
    // disk.
    const RoomConfig eight = Stage::workspaceFolder(8);
    EXPECT_EQ(eight.id, "workspace-test-8");
    EXPECT_EQ(eight.name, "Folder 8");
    EXPECT_EQ(eight.path, home.string() + "/Folder 8");
    EXPECT_EQ(eight.kind, MountKind::fileProvider);
    EXPECT_TRUE(eight.providerIDs.empty());
    EXPECT_FALSE(fs::exists(home / "Folder 8"));

    // What is not passed in stays at the start values checked below: the files pane, nothing
    // expanded and no suggestions.
    const auto navigation = Stage::navigation(Section::folders, "demo-footage", std::nullopt);
    EXPECT_EQ(navigation->section(), Section::folders);
    EXPECT_EQ(navigation->selectedFolder(), "demo-footage");
    EXPECT_EQ(navigation->folderPane(), FolderPagePane::files);
    EXPECT_TRUE(navigation->expandedFolderPaths().empty());
    EXPECT_FALSE(navigation->showsSuggestions());
    const auto storage = Stage::navigation(Section::storage, std::nullopt, "demo-nas");
    EXPECT_EQ(storage->section(), Section::storage);
    EXPECT_EQ(storage->selectedStorage(), "demo-nas");
    EXPECT_EQ(storage->storagePane(), StoragePagePane::overview);

    const AppConfig before = AppModel::shared().config();
    // Replaces the whole list of folders, so the demo's own are gone and one is left, while the
    // providers are kept. The change stays in memory: no config.json appears in the container.
    Stage::setRooms({eight});
    const AppConfig after = AppModel::shared().config();
    ASSERT_EQ(after.rooms.size(), 1u);
    EXPECT_EQ(after.rooms[0].id, "workspace-test-8");
    EXPECT_EQ(after.providers.size(), before.providers.size());
    EXPECT_FALSE(fs::exists(dir / "container" / "config.json")) << "nothing is saved";
}

TEST_F(StageTest, TheStabilitySurfacesAreTheSixInOrder) {
    std::vector<std::string> names;
    // The order matters as much as the names, since the vectors are compared element by element.
    for (const auto& scene : StageScenes::stabilityScenes(views)) names.push_back(scene.name);
    EXPECT_EQ(names, (std::vector<std::string>{"folders", "folder-page", "storage", "storage-page", "activity", "panel"}));
}

TEST_F(StageTest, LandmarksAreRecordedOnlyWhileRecordingIsOnRelativeToTheView) {
    {
        // Recording is still off here, and the block ends this stage before it is turned on, so
        // the two runs do not share a window.
        Stage stage(StageScenes::windowScene(views, Section::storage), ui::Appearance::light);
        stage.settle(0.3);
        EXPECT_TRUE(stage.frames().empty());
    }
    // Turned on before the second scene is built, so its widgets are recorded from their first
    // layout on.
    ui::landmarkRecording = true;
    Stage stage(StageScenes::windowScene(views, Section::storage), ui::Appearance::light);
    stage.settle(0.3);
    const auto frames = stage.frames();
    ASSERT_TRUE(frames.contains("storage-row/demo-nas")) << frames.size();
    const QRectF row = frames.at("storage-row/demo-nas");
    // Below the title bar, inside the window.
    EXPECT_GE(row.top(), shell::WindowFrame::titleBarHeight);
    // Frames are in points, so the limit is the window's 880 and not the 1760 pixels of its
    // picture.
    EXPECT_LE(row.right(), 880);
}

TEST_F(StageTest, ASettleKeepsAnOldStatusRunning) {
    AppModel& model = AppModel::shared();
    {
        std::lock_guard main(model.mainThread());
        auto statuses = model.statuses();
        ASSERT_TRUE(statuses.contains("demo-projects"));
        // Ten minutes old is past the age at which the model still counts a folder as running, as
        // the check below confirms. Without that first check the last one would prove nothing.
        statuses["demo-projects"].updatedAt = model.now() - std::chrono::minutes(10);
        model.setStatuses(std::move(statuses));
        EXPECT_FALSE(model.isRunning("demo-projects"));
    }
    // The block knows nothing of the model, so a renewed status can come from the settling alone
    // and not from a view that refreshed it.
    Stage stage(new Block(QSize(10, 10)), ui::Appearance::light);
    stage.settle(1.2);
    // Taken again to read the model. It is declared after the stage, so it is released before the
    // stage is destroyed.
    std::lock_guard main(model.mainThread());
    const auto age = model.now() - model.statuses().at("demo-projects").updatedAt;
    EXPECT_LT(age, std::chrono::seconds(5));
    // After a settle of 1.2 seconds an age of at least one second means the time was renewed near
    // its beginning, not at its end, and the folder still counts as running.
    EXPECT_GE(age, std::chrono::milliseconds(1000));
    EXPECT_TRUE(model.isRunning("demo-projects"));
}

// Pixels of exactly `color` inside `frame` (in points) of a 2x image.
int countExactly(const QImage& image, const QRectF& frame, const QColor& color) {
    // The casts cut towards zero and the far edges are left out: a frame from 10 to 13 points
    // covers pixels 20 to 25. Places outside the image are skipped. QColor made from a pixel value
    // drops the alpha, so that is tested separately.
    int count = 0;
    for (int y = static_cast<int>(frame.top() * 2); y < static_cast<int>(frame.bottom() * 2); ++y)
        for (int x = static_cast<int>(frame.left() * 2); x < static_cast<int>(frame.right() * 2); ++x)
            if (image.valid(x, y) && QColor(image.pixel(x, y)) == color && qAlpha(image.pixel(x, y)) == 255) ++count;
    return count;
}

// The Storage window over the demo world of `variant`: its picture and its landmarks.
std::pair<QImage, std::map<std::string, QRectF>> storageWindow(const shell::SectionViews& views, Demo::Variant variant,
                                                               ui::Appearance appearance, const fs::path& file) {
    // Starts the demo afresh for the variant, before the scene is built from it. This lets one
    // test move from one world to another.
    Demo::shared().start(variant, AppModel::shared(), false);
    Stage stage(StageScenes::windowScene(views, Section::storage), appearance);
    stage.settle(0.5);
    stage.writeImage(file);
    // The picture and the frames come from the same settled stage, so a frame's points lead to the
    // right pixels of this image.
    return {readImage(file), stage.frames()};
}

TEST_F(StageTest, StorageRowsAndBarsShowTheirColoursWhereTheirLandmarksLie) {
    ui::landmarkRecording = true;
    for (const auto appearance : {ui::Appearance::light, ui::Appearance::dark}) {
        const auto [image, frames] = storageWindow(views, Demo::Variant::attention, appearance, out / "attention.png");
        ASSERT_TRUE(frames.contains("storage-row/demo-nas"));
        ASSERT_TRUE(frames.contains("storage-row/demo-onedrive"));
        const QColor good = ui::Success().resolved(appearance);
        // Pins the colour to fixed values in both appearances, so the counts below do not just
        // compare the theme with itself.
        EXPECT_EQ(good, appearance == ui::Appearance::light ? QColor(62, 142, 94) : QColor(108, 192, 143));
        EXPECT_GT(countExactly(image, frames.at("storage-row/demo-nas"), good), 0);
        EXPECT_GT(countExactly(image, frames.at("storage-row/demo-onedrive"), ui::Warning().resolved(appearance)), 0);
        // The storage in trouble must not show the Success colour as well; the row of demo-nas
        // above proves that the colour can be found in this picture.
        EXPECT_EQ(countExactly(image, frames.at("storage-row/demo-onedrive"), good), 0);

        // The bars are checked in the plain world. The colour for sftp must be in the bar of
        // demo-nas and absent from that of demo-r2, so each bar is coloured by its own storage.
        const auto [bars, barFrames] = storageWindow(views, Demo::Variant::plain, appearance, out / "plain.png");
        ASSERT_TRUE(barFrames.contains("storage-bar/demo-nas"));
        ASSERT_TRUE(barFrames.contains("storage-bar/demo-r2"));
        const QColor sftp = ui::storageKindColor(ProviderKind::sftp).resolved(appearance);
        EXPECT_GT(countExactly(bars, barFrames.at("storage-bar/demo-nas"), sftp), 0);
        EXPECT_EQ(countExactly(bars, barFrames.at("storage-bar/demo-r2"), sftp), 0);
    }
}

// ---- The scene catalogue

std::vector<std::string> offered(const shell::SectionViews& views, const std::function<void(const std::string&)>& seen = {}) {
    // Runs the catalogue without showing or drawing its scenes and gathers the names. `seen` is
    // called while the catalogue is still under way, so a test can read the world as it stands at
    // that scene, or change it for those that follow.
    std::vector<std::string> names;
    shell::SceneCatalogue::offer(views, [&](const std::string& name, QWidget* view) {
        // The callback owns the view. It is deleted before `seen` runs, so a change to the model
        // there does not reach a widget of this scene.
        delete view;
        names.push_back(name);
        if (seen) seen(name);
    });
    return names;
}

// The full catalogue of 43 names in the order offered. Tests compare against it element by
// element, so a new or moved scene has to be entered here at its place.
const std::vector<std::string>& everyScene() {
    static const std::vector<std::string> names{
        "folders", "folder-page", "folder-settings", "storage", "storage-page", "storage-settings",
        "wide-folder-tree", "wide-folder-settings", "wide-storage-page", "activity", "wide-activity", "new-folder",
        "new-folder-found", "folders-suggestions", "wide-folders", "add-storage-kinds", "add-storage-form",
        "add-storage-sign-in", "add-storage-folder", "cleanup", "folder-rules", "stop-keeping", "add-storage-result",
        "menu-bar-panel", "settings", "folders-attention", "folders-invitation", "folder-page-attention",
        "storage-attention", "storage-page-attention", "menu-bar-panel-attention", "small-folders",
        "small-folder-page", "small-folder-tree", "small-storage", "small-storage-page", "small-activity",
        "small-menu-bar-panel", "folders-empty", "welcome", "storage-empty", "activity-empty", "menu-bar-panel-empty"};
    return names;
}

void withoutSuggestions() { AppModel::shared().setSuggestionScan(std::nullopt); }

void withoutMeasurements() {
    AppModel& model = AppModel::shared();
    std::lock_guard main(model.mainThread());
    AppConfig config = model.config();
    // Drops the probe of this one storage. Without it the catalogue leaves out the four scenes
    // that the test below lists in `four`.
    for (auto& entry : config.providers)
        if (entry.config.id == "demo-nas") entry.probe.reset();
    model.setConfig(std::move(config));
}

TEST_F(StageTest, TheCatalogueOffersItsScenesInOrderLeavingOutWhatTheWorldLacks) {
    EXPECT_EQ(offered(views), everyScene());
    // Holds the declared number of scenes to the list, so one cannot change without the other.
    EXPECT_EQ(everyScene().size(), static_cast<std::size_t>(shell::SceneCatalogue::sceneCount));

    // Works on a copy and keeps the order of what remains, so the comparison also shows that
    // leaving scenes out does not shuffle the others.
    const auto without = [](std::vector<std::string> names, const std::set<std::string>& left) {
        std::erase_if(names, [&](const std::string& name) { return left.contains(name); });
        return names;
    };
    const std::set<std::string> four{"cleanup", "folder-rules", "stop-keeping", "add-storage-result"};
    struct Case {
        std::function<void()> change;
        std::set<std::string> left;
        std::size_t count;
    };
    // From 43 scenes, one fewer gives 42, four fewer give 39, and both changes together leave out
    // five and give 38.
    for (const Case& c : {Case{withoutSuggestions, {"new-folder-found"}, 42}, Case{withoutMeasurements, four, 39},
                          Case{[] { withoutSuggestions(), withoutMeasurements(); },
                               {"new-folder-found", "cleanup", "folder-rules", "stop-keeping", "add-storage-result"}, 38}}) {
        // Changed while the first scene is rendered, after the catalogue built its world.
        const auto names = offered(views, [&](const std::string& name) {
            // Done once, at the first scene. A change made before the call would be lost when the
            // catalogue builds its world.
            if (name == "folders") c.change();
        });
        EXPECT_EQ(names.size(), c.count);
        EXPECT_EQ(names, without(everyScene(), c.left));
    }
}

TEST_F(StageTest, TheCatalogueChangesTheWorldBetweenItsGroups) {
    std::map<std::string, AppConfig> seen;
    // Keeps a copy of the configuration for each scene as it was when offered, so the groups can
    // be compared after the catalogue has gone through all of them.
    offered(views, [&](const std::string& name) { seen[name] = AppModel::shared().config(); });
    // A folder that is not in the configuration gives an empty name instead of a read through an
    // empty result.
    const auto nameOf = [](const AppConfig& config, const std::string& id) {
        const auto room = config.room(id);
        return room ? room->name : std::string();
    };
    // The same folder and storage are looked up by id in an early scene and in a small one: their
    // ids stay while the names and the path become the long ones.
    EXPECT_NE(nameOf(seen["storage-page"], "demo-footage"), shell::SceneCatalogue::longFolderName);
    EXPECT_EQ(nameOf(seen["small-folder-page"], "demo-footage"), shell::SceneCatalogue::longFolderName);
    EXPECT_EQ(seen["small-folder-page"].room("demo-footage")->path,
              home.string() + shell::SceneCatalogue::longFolderPlace);
    EXPECT_EQ(seen["small-storage-page"].provider("demo-nas")->config.name, shell::SceneCatalogue::longStorageName);
    EXPECT_NE(seen["wide-storage-page"].provider("demo-nas")->config.name, shell::SceneCatalogue::longStorageName);
    // The two empty worlds differ: folders-empty still has its storages and lacks folders, while
    // welcome has neither.
    EXPECT_TRUE(seen["folders-empty"].rooms.empty());
    EXPECT_FALSE(seen["folders-empty"].providers.empty());
    EXPECT_TRUE(seen["welcome"].rooms.empty());
    EXPECT_TRUE(seen["welcome"].providers.empty());
    EXPECT_EQ(seen["folders"].rooms.size(), 3u);
    EXPECT_EQ(seen["folders"].providers.size(), 4u);
    EXPECT_FALSE(fs::exists(dir / "container" / "config.json")) << "nothing is saved";
}

TEST_F(StageTest, AFailingRenderStopsTheCatalogueThere) {
    std::vector<std::string> names;
    try {
        shell::SceneCatalogue::offer(views, [&](const std::string& name, QWidget* view) {
            delete view;
            names.push_back(name);
            // Thrown at the fourth scene, after the view has been deleted, so nothing of it is
            // left behind when the error passes through the catalogue.
            if (name == "storage") throw PosixError("open storage-light.png", EACCES);
        });
        FAIL() << "the failure did not reach the caller";
    } catch (const PosixError& error) {
        // Both the code and the context must arrive as thrown, so the catalogue neither wraps nor
        // rewords the error.
        EXPECT_EQ(error.code(), EACCES);
        EXPECT_EQ(error.context(), "open storage-light.png");
    }
    // The list ends with the scene that failed: no later one was offered, and the earlier ones
    // came in their usual order.
    EXPECT_EQ(names, (std::vector<std::string>{"folders", "folder-page", "folder-settings", "storage"}));
}

} // namespace
} // namespace vornhale::testing
