// Runs ui-gallery as a process and reads back the pictures it writes.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <QImage>
#include <QProcess>

#include <gtest/gtest.h>

#include "ImageReading.hpp"

using namespace vornhale::ui::test;
namespace fs = std::filesystem;

namespace {

// code is the process's exit status, or -1 when the run did not finish; output holds standard
// output and standard error together.
struct GalleryRun {
    int code;
    std::string output;
};

// Blocks until the program ends, for 60 seconds at most. waitForFinished also returns false for a
// program that never started, so that run too comes back as -1.
GalleryRun gallery(const QStringList& arguments) {
    QProcess process;
    process.setProgram(QStringLiteral(VORNHALE_UI_GALLERY));
    process.setArguments(arguments);
    // Merging the channels lets a test find an error message in output without knowing which
    // stream the program wrote it to.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start();
    if (!process.waitForFinished(60000)) {
        process.kill();
        // The second wait lets the killed process end before the QProcess is destroyed on return.
        process.waitForFinished();
        return {-1, "timed out"};
    }
    return {process.exitCode(), process.readAll().toStdString()};
}

class Gallery : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so the path has to sit in a writable
        // string; the same string then names the folder. Each test gets a folder of its own.
        std::string pattern = (fs::temp_directory_path() / "vornhale-gallery-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }
    void TearDown() override { fs::remove_all(folder); }

    // The scene as the program renders it; a null image when it fails.
    QImage rendered(const char* name, bool dark) {
        // For example fonts with dark set is written to fonts-dark.png, so a light and a dark
        // picture of one scene can lie side by side.
        const QString out = QString::fromStdString((folder / (std::string(name) + (dark ? "-dark" : "") + ".png")).string());
        QStringList arguments{QString::fromLatin1(name), out};
        if (dark) arguments << QStringLiteral("--dark");
        const GalleryRun run = gallery(arguments);
        // An EXPECT and not an ASSERT, because a fatal assertion cannot stand in a function that
        // returns a value. After a failure the load below finds no file and yields the null image.
        EXPECT_EQ(run.code, 0) << run.output;
        QImage image(out);
        // The pictures are compared in points, so the image is told that two pixels make one
        // point; a 20-pixel square then spans 10 points.
        image.setDevicePixelRatio(2);
        return image;
    }

    fs::path folder;
};

// One square of a colour scene: the name is for failure messages, and the two values are compared
// with the light and the dark picture.
struct Swatch {
    const char* name;
    QRgb light;
    QRgb dark;
};

// The theme's table, in its order; Line is Ink at a tenth.
const std::vector<Swatch> themeTable{
    {"Canvas", qRgb(250, 248, 243), qRgb(23, 18, 15)},      {"Surface", qRgb(255, 255, 255), qRgb(33, 26, 22)},
    {"Well", qRgb(243, 239, 230), qRgb(43, 35, 30)},        {"Ink", qRgb(31, 23, 18), qRgb(243, 238, 232)},
    {"InkSecondary", qRgb(107, 95, 87), qRgb(173, 161, 152)}, {"InkTertiary", qRgb(151, 139, 130), qRgb(125, 113, 105)},
    {"Line", qRgba(31, 23, 18, 26), qRgba(243, 238, 232, 26)}, {"AccentColor", qRgb(233, 72, 30), qRgb(255, 106, 61)},
    {"AccentDeep", qRgb(184, 57, 21), qRgb(255, 150, 112)}, {"AccentFill", qRgb(208, 60, 23), qRgb(255, 106, 61)},
    {"OnAccent", qRgb(255, 255, 255), qRgb(31, 13, 6)},     {"Success", qRgb(62, 142, 94), qRgb(108, 192, 143)},
    {"Cream", qRgb(244, 230, 207), qRgb(59, 49, 39)},       {"Warning", qRgb(183, 121, 31), qRgb(224, 169, 74)},
    {"Danger", qRgb(184, 35, 58), qRgb(240, 106, 122)},     {"LocalOnly", qRgb(61, 101, 133), qRgb(134, 170, 203)},
    {"Waiting", qRgb(166, 189, 211), qRgb(78, 108, 136)},   {"Knob", qRgb(255, 255, 255), qRgb(58, 48, 42)},
};

// The order counts: square i of the picture is compared with entry i here, so a swapped pair fails
// even when both colours are right.
const std::vector<Swatch> kindTable{
    {"s3", qRgb(243, 128, 32), qRgb(255, 152, 69)},         {"webdav", qRgb(46, 154, 143), qRgb(92, 192, 180)},
    {"sftp", qRgb(122, 154, 74), qRgb(157, 190, 108)},      {"googleDrive", qRgb(244, 180, 0), qRgb(255, 198, 51)},
    {"oneDrive", qRgb(0, 120, 212), qRgb(79, 168, 240)},    {"localFolder", qRgb(107, 127, 153), qRgb(148, 167, 191)},
};

// One row of 10-point squares, every square filled edge to edge with its table value.
void expectSwatches(const QImage& image, const std::vector<Swatch>& table, bool dark) {
    // ASSERT leaves this function but not the test that called it, so a failed light picture does
    // not keep the dark one from being examined.
    ASSERT_FALSE(image.isNull());
    // The 18 theme colours need a picture of 360 by 20 pixels, the 6 kinds one of 120 by 20. A
    // missing or extra square is caught here before squares are read by index.
    ASSERT_EQ(image.size(), QSize(static_cast<int>(table.size()) * 20, 20));
    for (std::size_t i = 0; i < table.size(); ++i) {
        const QColor wanted = QColor::fromRgba(dark ? table[i].dark : table[i].light);
        // At two pixels to a point, 0.2 falls in a square's first pixel and 9.8 in its last, so a
        // gap, a blurred edge or a neighbour's colour spilling over fails.
        for (const QPointF inside : {QPointF(0.2, 0.2), QPointF(5, 5), QPointF(9.8, 9.8)}) {
            const QColor seen = pixelAt(image, inside + QPointF(10.0 * static_cast<double>(i), 0));
            EXPECT_TRUE(coloursNear(seen, wanted))
                << table[i].name << (dark ? " dark " : " light ") << seen.name(QColor::HexArgb).toStdString()
                << " for " << wanted.name(QColor::HexArgb).toStdString();
        }
    }
}

} // namespace

TEST_F(Gallery, ThemeColoursShowEveryTableValueLightAndDark) {
    expectSwatches(rendered("theme-colours", false), themeTable, false);
    expectSwatches(rendered("theme-colours", true), themeTable, true);
}

TEST_F(Gallery, KindColoursShowTheKindsInOrder) {
    expectSwatches(rendered("kind-colours", false), kindTable, false);
    expectSwatches(rendered("kind-colours", true), kindTable, true);
}

// The background has to be clear and the text has to carry the theme's Ink, which is judged by the
// darkest gray in the light picture.
TEST_F(Gallery, FontsDrawInkOnTransparency) {
    const QImage light = rendered("fonts", false);
    ASSERT_FALSE(light.isNull());
    EXPECT_EQ(pixelAt(light, {0, 0}).alpha(), 0);
    const QRectF bounds = opaqueBounds(light);
    EXPECT_GT(bounds.height(), 8 * 12);
    // The darkest pixel of the light picture is Ink; of the dark picture, the lightest is.
    int darkest = 255;
    // Partly transparent pixels at glyph edges are left out. If no pixel is fully opaque, darkest
    // stays 255 and the check below fails.
    for (int y = 0; y < light.height(); ++y)
        for (int x = 0; x < light.width(); ++x)
            if (qAlpha(light.pixel(x, y)) == 255) darkest = std::min(darkest, qGray(light.pixel(x, y)));
    // qGray weighs 31, 23, 18 as (31 * 11 + 23 * 16 + 18 * 5) / 32, which is 24 in whole numbers,
    // so 22 to 26 passes.
    EXPECT_NEAR(darkest, qGray(qRgb(31, 23, 18)), 2);
    EXPECT_FALSE(rendered("fonts", true).isNull());
}

TEST_F(Gallery, EveryTableSymbolDrawsInItsCell) {
    const QImage image = rendered("symbols", false);
    ASSERT_FALSE(image.isNull());
    const int cells = image.width() / 40; // 20-point cells at DPR 2
    // Without a lower limit, a narrow or empty picture would make the loop below pass without
    // looking at anything.
    ASSERT_GE(cells, 40);
    for (int cell = 0; cell < cells; ++cell) {
        // The copy keeps the device pixel ratio, so the bounds are in points from the cell's own
        // left edge: the middle is 10, and a symbol may sit between 7 and 13.
        const QRectF bounds = opaqueBounds(image.copy(cell * 40, 0, 40, 40));
        EXPECT_FALSE(bounds.isEmpty()) << "cell " << cell;
        EXPECT_NEAR(bounds.center().x(), 10, 3) << "cell " << cell;
    }
}

TEST_F(Gallery, ListsItsScenesAndRefusesOthers) {
    const GalleryRun list = gallery({QStringLiteral("--list")});
    EXPECT_EQ(list.code, 0);
    // The newline belongs to the search: a scene name has to end its line, so a longer name that
    // merely starts the same does not count.
    for (const char* name : {"theme-colours\n", "kind-colours\n", "fonts\n", "symbols\n"})
        EXPECT_NE(list.output.find(name), std::string::npos) << name;
    const GalleryRun unknown = gallery({QStringLiteral("no-such-scene"), QString::fromStdString((folder / "x.png").string())});
    EXPECT_EQ(unknown.code, 64);
    EXPECT_NE(unknown.output.find("no scene no-such-scene"), std::string::npos);
    // A refused scene must leave no picture behind; a call with no arguments ends with the same
    // code.
    EXPECT_FALSE(fs::exists(folder / "x.png"));
    EXPECT_EQ(gallery({}).code, 64);
}
