// The bars', marks' and icons' gallery scenes, rendered by ui-gallery as a process.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <QImage>
#include <QProcess>

#include <gtest/gtest.h>

#include "BarScenes.hpp"
#include "ImageReading.hpp"
#include "Vornhale/UI/MenuBarIcon.hpp"
#include "Vornhale/UI/Theme.hpp"
#include "Vornhale/UI/TuvellShape.hpp"

using namespace vornhale::ui;
using namespace vornhale::ui::test;
namespace fs = std::filesystem;

namespace {

// The light value of a theme colour, with an alpha for places where the scene draws it
// translucent.
QColor light(const ThemeColor& color, double opacity = 1) {
    QColor c = color.light;
    c.setAlphaF(static_cast<float>(opacity));
    return c;
}

// Gives every test a fresh temporary folder for the images and removes it afterwards.
class BarScenes : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so it needs a string it can change,
        // and that string is the folder's path afterwards.
        std::string pattern = (fs::temp_directory_path() / "vornhale-bars-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }
    void TearDown() override { fs::remove_all(folder); }

    // The code is the process's exit code, or -1 when it had to be killed. The image is null when
    // no file could be read.
    struct Run {
        int code;
        std::string output;
        QImage image;
    };

    // Runs one scene in a process of its own and reads back the PNG it wrote. Both output channels
    // are merged, so a failed check can print whatever the gallery said.
    Run gallery(const std::string& name, QStringList options = {}) {
        const QString out = QString::fromStdString((folder / (name + ".png")).string());
        QProcess process;
        process.setProgram(QStringLiteral(VORNHALE_UI_GALLERY));
        process.setArguments(QStringList{QString::fromStdString(name), out} + options);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start();
        if (!process.waitForFinished(60000)) {
            process.kill();
            // Waits for the killed process to end before the QProcess object goes out of scope.
            process.waitForFinished();
            return {-1, "timed out", {}};
        }
        QImage image(out);
        // The scenes are drawn at two pixels per point and the loaded file does not say so. With
        // the ratio set, the positions in the tests are points, while size() still counts pixels.
        image.setDevicePixelRatio(2);
        return {process.exitCode(), process.readAll().toStdString(), image};
    }

    // For scenes that must succeed. The check is an EXPECT because an ASSERT cannot be used in a
    // function that returns a value.
    QImage rendered(const std::string& name, QStringList options = {}) {
        Run run = gallery(name, std::move(options));
        EXPECT_EQ(run.code, 0) << run.output;
        return run.image;
    }

    fs::path folder;
};

TEST_F(BarScenes, TheUsageBarTakesItsCountsWidthAndHeight) {
    const QImage image = rendered("usage-bar", {"--usage", "1,0,1000000,0", "--width", "100"});
    ASSERT_EQ(image.size(), QSize(200, 24));
    // One in a million of 100 points would be about 0.0001 points and invisible. Colour at x 2.5
    // shows that a count above zero gets a least width, and the clear pixel at 5 is the gap after
    // it.
    EXPECT_TRUE(coloursNear(pixelAt(image, {2.5, 6}), light(LocalOnly())));
    EXPECT_EQ(pixelAt(image, {5, 6}).alpha(), 0);
    EXPECT_EQ(pixelAt(image, {0, 0}).alpha(), 0);

    const QImage tall = rendered("usage-bar", {"--usage", "0,0,0,9", "--height", "20"});
    ASSERT_EQ(tall.size(), QSize(400, 40)) << "200 wide by default";
    // A single count above zero fills the whole bar, with no room kept for the three zeros.
    EXPECT_TRUE(coloursNear(pixelAt(tall, {100, 10}), light(AccentColor())));

    const QImage empty = rendered("usage-bar");
    // With no counts given, only the faint track is drawn.
    EXPECT_TRUE(coloursNear(pixelAt(empty, {100, 6}), light(Ink(), 0.08)));
}

TEST_F(BarScenes, BadOptionsAreRefused) {
    // Three counts instead of four, a width that is no number and an option without its value all
    // end with the same exit code.
    EXPECT_EQ(gallery("usage-bar", {"--usage", "1,2,3"}).code, 64);
    EXPECT_EQ(gallery("usage-bar", {"--width", "wide"}).code, 64);
    EXPECT_EQ(gallery("usage-bar", {"--width"}).code, 64);
}

TEST_F(BarScenes, TheHatchedFillAndTheProgressLine) {
    const QImage hatched = rendered("bar-fill-hatched");
    ASSERT_EQ(hatched.size(), QSize(40, 24));
    EXPECT_TRUE(coloursNear(pixelAt(hatched, {2, 10}), light(AccentColor()), 3));
    const QImage half = rendered("progress-line", {"--value", "0.25"});
    ASSERT_EQ(half.size(), QSize(400, 8));
    // A quarter of the 200 point line ends at 50, so 48 is filled and 52 is still track.
    EXPECT_TRUE(coloursNear(pixelAt(half, {48, 2}), light(AccentColor())));
    EXPECT_TRUE(coloursNear(pixelAt(half, {52, 2}), light(Ink(), 0.08)));
}

TEST_F(BarScenes, EveryStateHasAMarkInItsColour) {
    const std::map<std::string, ThemeColor> colours{
        {"uploading", AccentColor()},   {"bringingBack", AccentColor()}, {"waiting", InkTertiary()},
        {"importing", AccentColor()},   {"leaving", AccentColor()},      {"puttingBack", AccentColor()},
        {"storageTrouble", Warning()},  {"failed", Danger()},            {"upToDate", Success()},
        {"networkPaused", InkTertiary()}, {"starting", InkTertiary()},   {"mounting", InkTertiary()},
        {"notMounted", InkTertiary()},  {"extensionOff", Warning()},     {"switchedOff", Warning()},
    };
    // Equal sizes catch a state missing from either side, and colours.at throws for a name the
    // table does not have.
    ASSERT_EQ(folderStateNames().size(), colours.size());
    for (const std::string& state : folderStateNames()) {
        const QImage image = rendered("status-mark-" + state);
        ASSERT_FALSE(image.isNull()) << state;
        // The height is in pixels: half of it is the height in points, and half of that the
        // middle.
        const double middle = image.height() / 4.0;
        EXPECT_TRUE(coloursNear(pixelAt(image, {6, middle}), light(colours.at(state)))) << state;
        // The mark is centred at x 6, so a drawing wider than 40 points must include text.
        EXPECT_GT(opaqueBounds(image).width(), 40) << "the text follows: " << state;
    }
    // With a progress the mark is a ring: its middle is empty, its top drawn.
    const QImage ring = rendered("status-mark-uploading", {"--progress", "0.5"});
    const double middle = ring.height() / 4.0;
    // The same point is filled in the mark without progress, so a clear pixel here proves the ring
    // took its place.
    EXPECT_EQ(pixelAt(ring, {6, middle}).alpha(), 0);
    EXPECT_TRUE(coloursNear(pixelAt(ring, {6.4, middle - 5}), light(AccentColor()), 6));
}

TEST_F(BarScenes, TheLogoAndTheMenuBarImages) {
    const QImage logo = rendered("tuvell-14");
    ASSERT_EQ(logo.size(), QSize(28, 28));
    // Positions are given on a grid of 18 units and scaled: (9, 8) lands at about (7, 6.2) in the
    // 14 point logo.
    EXPECT_TRUE(coloursNear(pixelAt(logo, QPointF(9, 8) * 14 / 18), light(AccentColor())));
    const QRectF bounds = opaqueBounds(logo);
    // The shape runs from 1 to 17 of the 18 units, here about 0.78 to 13.2 points. The tolerance
    // of half a point is one pixel.
    EXPECT_NEAR(bounds.left(), 14.0 / 18, 0.5);
    EXPECT_NEAR(bounds.right(), 17 * 14.0 / 18, 0.5);
    EXPECT_EQ(rendered("tuvell-18").size(), QSize(36, 36));

    for (const char* still : {"menubar-idle", "menubar-paused"}) {
        const QImage image = rendered(still);
        // The still images are pure black where they are drawn, and the spot at (15.7, 2.5) is
        // filled only in the active image and its frames.
        EXPECT_EQ(pixelAt(image, {9, 8}), QColor(0, 0, 0, 255)) << still;
        EXPECT_EQ(pixelAt(image, {15.7, 2.5}).alpha(), 0) << still;
    }
    EXPECT_EQ(pixelAt(rendered("menubar-active"), {15.7, 2.5}), QColor(0, 0, 0, 255));
    const QImage faint = rendered("menubar-frame-15");
    // 30 percent of 255 is 76.5, so one step either way is allowed for rounding.
    EXPECT_NEAR(pixelAt(faint, {15.7, 2.5}).alpha(), std::lround(255 * 0.30), 1);
    // This is the black share of the colour: the frame fades through its alpha alone and does not
    // turn grey.
    EXPECT_EQ(pixelAt(faint, {15.7, 2.5}).black(), 255);
    EXPECT_EQ(pixelAt(rendered("menubar-frame-0"), {15.7, 2.5}).alpha(), 255);
}

TEST_F(BarScenes, AreListed) {
    QProcess process;
    process.start(QStringLiteral(VORNHALE_UI_GALLERY), {QStringLiteral("--list")});
    ASSERT_TRUE(process.waitForFinished(60000));
    const std::string list = process.readAllStandardOutput().toStdString();
    // The newline keeps a name from being found as the start of a longer one, as menubar-frame-1
    // would be in menubar-frame-15.
    for (const std::string& name : barSceneNames()) EXPECT_NE(list.find(name + "\n"), std::string::npos) << name;
    EXPECT_NE(list.find("menubar-frame-29\n"), std::string::npos);
    EXPECT_NE(list.find("status-mark-switchedOff\n"), std::string::npos);
}

} // namespace
