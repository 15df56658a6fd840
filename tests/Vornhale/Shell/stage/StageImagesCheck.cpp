// The checks over what a --snapshot run and two --stability runs of the built program left in
// the build tree (STAGE_OUT, STAGE_AGAIN and STAGE_TWICE): the files and their names, every PNG through pngcheck,
// the image sizes, transparent corners and opaque centres, the window dots and the dim under the
// sheets, standard output, stability.txt as the report lays it out, the landmarks that must
// stay still, the same pictures from two processes, and an untouched container.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <QColor>
#include <QImage>

#include "Vornhale/UI/Theme.hpp"

namespace {

namespace fs = std::filesystem;

// Compared byte for byte with workspace-check.txt and with the end of standard output. One test
// also holds its length, 169 bytes, so a change of wording here needs that number changed with it.
const std::string verdict =
    "Passed: detail navigation, inline folder expansion and collapse, visible measurements, fixed controls, "
    "file viewport, and scroll restoration at the minimum window size.\n";

// An unset variable gives an empty path, which the callers assert against before they look into
// any folder.
fs::path place(const char* variable) {
    const char* value = std::getenv(variable);
    return value ? fs::path(value) : fs::path();
}

// Read as binary so that PNG files can be compared by their bytes. A file that cannot be opened
// reads as empty text.
std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// getline drops the line ends, so "a\n\nb\n" becomes "a", "" and "b", with no empty line after the
// last. Whether the text ended in a newline is lost here, and parse checks that on the text
// itself.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The output of a command and whether it ended with 0.
std::pair<std::string, bool> run(const std::string& command) {
    // Only standard output comes through the pipe; a caller that wants the error text too adds
    // 2>&1. The pipe is read to its end before pclose waits for the command. The flag is false
    // when the command cannot be started, ends by a signal or returns anything but 0.
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {"", false};
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    const int status = ::pclose(pipe);
    return {output, WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

// The kind chooses the geometry a picture is held to: a window has an exact size and exact dots, a
// sheet has dimmed dots, a panel or the settings only cut corners, and the rules only a width.
enum class Shows { window, sheet, panel, settings, rules };

// The name is the stem of two files, so "storage" stands for storage-light.png and
// storage-dark.png. Its prefix, "wide-" or "small-", also chooses the size that windowPixels
// expects.
struct Scene {
    std::string name;
    Shows shows;
};

// The list from which the tests derive file names and choose pictures. A scene added here also
// changes the expected counts, 43 scenes and 86 pictures, in the test of the files written.
const std::vector<Scene>& catalogue() {
    using enum Shows;
    static const std::vector<Scene> scenes{
        {"folders", window}, {"folder-page", window}, {"folder-settings", window}, {"storage", window},
        {"storage-page", window}, {"storage-settings", window}, {"wide-folder-tree", window},
        {"wide-folder-settings", window}, {"wide-storage-page", window}, {"activity", window},
        {"wide-activity", window}, {"new-folder", sheet}, {"new-folder-found", sheet}, {"folders-suggestions", window},
        {"wide-folders", window}, {"add-storage-kinds", sheet}, {"add-storage-form", sheet},
        {"add-storage-sign-in", sheet}, {"add-storage-folder", sheet}, {"cleanup", sheet}, {"folder-rules", rules},
        {"stop-keeping", sheet}, {"add-storage-result", sheet}, {"menu-bar-panel", panel}, {"settings", settings},
        {"folders-attention", window}, {"folders-invitation", window}, {"folder-page-attention", window},
        {"storage-attention", window}, {"storage-page-attention", window}, {"menu-bar-panel-attention", panel},
        {"small-folders", window}, {"small-folder-page", window}, {"small-folder-tree", window},
        {"small-storage", window}, {"small-storage-page", window}, {"small-activity", window},
        {"small-menu-bar-panel", panel}, {"folders-empty", window}, {"welcome", window}, {"storage-empty", window},
        {"activity-empty", window}, {"menu-bar-panel-empty", panel}};
    return scenes;
}

// The order matters: the report has to list its surfaces in just this sequence, as the two are
// compared as vectors.
const std::vector<std::string> surfaces{"folders", "folder-page", "storage", "storage-page", "activity", "panel"};
const std::vector<std::string> steps{"busy", "later", "quiet"};
const std::vector<std::string> looks{"light", "dark"};

// Two texts and 6 surfaces × 3 steps = 18 pictures, 20 names in all. The stability pictures carry
// no look in their names.
std::set<std::string> stabilityFiles() {
    std::set<std::string> names{"stability.txt", "workspace-check.txt"};
    for (const auto& surface : surfaces)
        for (const auto& step : steps) names.insert("stability-" + surface + "-" + step + ".png");
    return names;
}

// Looks at one level only, but a subfolder is listed by its name like a file, so a stray one makes
// the comparison of the sets fail.
std::set<std::string> filesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// ARGB32 lets the tests read a scan line as an array of QRgb, with alpha kept apart from the
// colours. A file that does not load comes back as a null image of size 0 × 0, which the size
// checks catch.
QImage image(const fs::path& file) {
    QImage read;
    read.load(QString::fromStdString(file.string()), "png");
    return read.convertToFormat(QImage::Format_ARGB32);
}

// Two pixels to a point: 1760 × 1200 is a window of 880 × 600 points, 2900 × 1640 one of 1450 ×
// 820 and 1560 × 1040 one of 780 × 520. Names without either prefix, "website-window" among them,
// have the middle size.
QSize windowPixels(const std::string& name) {
    if (name.starts_with("wide-")) return {2900, 1640};
    if (name.starts_with("small-")) return {1560, 1040};
    return {1760, 1200};
}

class StageImages : public ::testing::Test {
protected:
    fs::path out = place("STAGE_OUT");
    fs::path again = place("STAGE_AGAIN");
    fs::path twice = place("STAGE_TWICE");

    // A fatal failure in SetUp keeps the test's body from running, so no test walks a folder with
    // an empty path.
    void SetUp() override {
        ASSERT_FALSE(out.empty()) << "STAGE_OUT names the --snapshot folder";
        ASSERT_FALSE(again.empty()) << "STAGE_AGAIN names the first --stability folder";
        ASSERT_FALSE(twice.empty()) << "STAGE_TWICE names the second --stability folder";
    }
    QImage shot(const std::string& scene, const std::string& look) const {
        return image(out / (scene + "-" + look + ".png"));
    }
};

TEST_F(StageImages, TheSnapshotRunWroteExactlyItsFilesAndTheStabilityRunOnlyItsOwn) {
    // The snapshot run also leaves the files of a stability run, so its set starts from those.
    // Comparing whole sets finds a missing file as well as one too many.
    std::set<std::string> wanted = stabilityFiles();
    for (const auto& scene : catalogue())
        for (const auto& look : looks) wanted.insert(scene.name + "-" + look + ".png");
    for (const auto& look : looks) {
        wanted.insert("website-window-" + look + ".png");
        wanted.insert("website-panel-" + look + ".png");
    }
    EXPECT_EQ(catalogue().size(), 43u);
    // 43 scenes in 2 looks, 2 website pictures in 2 looks, the 18 stability pictures and the 2
    // texts: 110 files.
    EXPECT_EQ(wanted.size(), 86u + 4u + 18u + 2u);
    EXPECT_EQ(filesIn(out), wanted);
    EXPECT_EQ(filesIn(again), stabilityFiles());
    EXPECT_EQ(filesIn(twice), stabilityFiles());
}

TEST_F(StageImages, EveryPictureIsAPngThatPngcheckPasses) {
    for (const fs::path& folder : {out, again, twice})
        for (const auto& entry : fs::directory_iterator(folder)) {
            // The folders also hold the two texts, which pngcheck is not asked about.
            if (entry.path().extension() != ".png") continue;
            const auto [said, passed] = run("pngcheck -q '" + entry.path().string() + "' 2>&1");
            EXPECT_TRUE(passed) << entry.path() << ": " << said;
        }
}

TEST_F(StageImages, StandardOutputIsTheReportAnEmptyLineTheVerdictAndAnEmptyLine) {
    EXPECT_EQ(verdict.size(), 169u);
    for (const fs::path& folder : {out, again, twice}) {
        const std::string report = readAll(folder / "stability.txt");
        // The captured streams lie beside the folder, not in it: the suffix is joined to the path
        // as text, so /build/out goes with /build/out.stdout and the variable must not end in a
        // slash. Report and verdict each end in a newline of their own, so the "\n" after each one
        // makes an empty line.
        EXPECT_EQ(readAll(fs::path(folder.string() + ".stdout")), report + "\n" + verdict + "\n") << folder;
        EXPECT_EQ(readAll(folder / "workspace-check.txt"), verdict);
        // Nothing on standard error: no failure, no leak, no remark of the toolkit's.
        EXPECT_EQ(readAll(fs::path(folder.string() + ".stderr")), "") << folder;
    }
}

TEST_F(StageImages, WindowsHaveTheirSizesTransparentCornersAndExactDots) {
    // In pixels; in points the dots' centres are 26, 46 and 66 from the left and 26 from the top.
    const std::vector<QPoint> dots{{52, 52}, {92, 52}, {132, 52}};
    const std::vector<QColor> colours{{255, 94, 87}, {255, 189, 46}, {41, 199, 64}};
    // The name travels with the file because windowPixels chooses the size by it; the file name
    // alone would also carry the look or the step.
    std::vector<std::pair<std::string, fs::path>> windows;
    for (const auto& look : looks) {
        for (const auto& scene : catalogue())
            if (scene.shows == Shows::window) windows.push_back({scene.name, out / (scene.name + "-" + look + ".png")});
        windows.push_back({"website-window", out / ("website-window-" + look + ".png")});
    }
    // The panel is left out, as it is no window with dots and has no size in windowPixels.
    for (const auto& surface : surfaces)
        if (surface != "panel")
            for (const auto& step : steps)
                windows.push_back({surface, out / ("stability-" + surface + "-" + step + ".png")});
    for (const auto& [name, file] : windows) {
        const QImage picture = image(file);
        // Fatal, because the points read below lie inside the picture only if it has its size.
        ASSERT_EQ(picture.size(), windowPixels(name)) << file;
        const int right = picture.width() - 1;
        const int bottom = picture.height() - 1;
        for (const QPoint corner : {QPoint(0, 0), QPoint(right, 0), QPoint(0, bottom), QPoint(right, bottom)})
            EXPECT_EQ(qAlpha(picture.pixel(corner)), 0) << file << " at " << corner.x() << "," << corner.y();
        EXPECT_EQ(qAlpha(picture.pixel(picture.width() / 2, picture.height() / 2)), 255) << file;
        // Exact equality, with no tolerance: nothing may tint the dots of a window that has no
        // sheet over it.
        for (std::size_t i = 0; i < dots.size(); ++i)
            EXPECT_EQ(picture.pixelColor(dots[i]).rgba(), colours[i].rgba()) << file << " dot " << i;
    }
    for (const auto& look : looks) EXPECT_EQ(shot("folder-rules", look).width(), 1520);
}

// The share is what remains of each channel under a black veil. At 0.78 the dot 255, 94, 87
// becomes 198.9, 73.3, 67.9, so 199, 73, 68 passes and a red of 200 does not. The tolerance of 1
// takes up rounding, and the pixel must be opaque.
bool nearShare(const QColor& seen, const QColor& full, double share) {
    return std::abs(seen.red() - full.red() * share) <= 1 && std::abs(seen.green() - full.green() * share) <= 1 &&
           std::abs(seen.blue() - full.blue() * share) <= 1 && seen.alpha() == 255;
}

TEST_F(StageImages, SheetsDimTheWindowBehindThemToSeventyEightHundredths) {
    const std::vector<QPoint> dots{{52, 52}, {92, 52}, {132, 52}};
    const std::vector<QColor> colours{{255, 94, 87}, {255, 189, 46}, {41, 199, 64}};
    for (const auto& look : looks) {
        for (const auto& scene : catalogue()) {
            if (scene.shows != Shows::sheet) continue;
            const QImage picture = shot(scene.name, look);
            // A sheet's picture may be larger than the window but not smaller, or the offset
            // worked out next would be negative.
            ASSERT_GE(picture.width(), 1760) << scene.name;
            ASSERT_GE(picture.height(), 1200) << scene.name;
            // The window stands in the middle of the picture. In one of 1760 × 1400 it starts at
            // 0, 100, so the first dot is looked for at 52, 152.
            const QPoint window((picture.width() - 1760) / 2, (picture.height() - 1200) / 2);
            const int right = picture.width() - 1;
            const int bottom = picture.height() - 1;
            for (const QPoint corner : {QPoint(0, 0), QPoint(right, 0), QPoint(0, bottom), QPoint(right, bottom)})
                EXPECT_EQ(qAlpha(picture.pixel(corner)), 0) << scene.name << "-" << look;
            EXPECT_EQ(qAlpha(picture.pixel(picture.width() / 2, picture.height() / 2)), 255) << scene.name;
            for (std::size_t i = 0; i < dots.size(); ++i)
                EXPECT_TRUE(nearShare(picture.pixelColor(window + dots[i]), colours[i], 0.78))
                    << scene.name << "-" << look << " dot " << i;
        }
        // The window behind the kinds is the Storage window, dimmed, away from the sheet.
        const QImage kinds = shot("add-storage-kinds", look);
        const QImage storage = shot("storage", look);
        // The same points are read from both pictures, so they have to line up pixel for pixel.
        ASSERT_EQ(kinds.size(), storage.size());
        for (const QPoint at : {QPoint(40, 200), QPoint(40, 1000), QPoint(120, 600)})
            EXPECT_TRUE(nearShare(kinds.pixelColor(at), storage.pixelColor(at), 0.78))
                << look << " at " << at.x() << "," << at.y();
    }
}

TEST_F(StageImages, PanelsAndSettingsAreCutToTheirCorners) {
    for (const auto& look : looks) {
        std::vector<fs::path> files{out / ("website-panel-" + look + ".png")};
        for (const auto& scene : catalogue())
            if (scene.shows == Shows::panel || scene.shows == Shows::settings)
                files.push_back(out / (scene.name + "-" + look + ".png"));
        for (const auto& file : files) {
            const QImage picture = image(file);
            // These have no one size to compare with. The bound still stops a picture that failed
            // to load, whose width is 0, before its pixels are read.
            ASSERT_GT(picture.width(), 200) << file;
            const int right = picture.width() - 1;
            const int bottom = picture.height() - 1;
            for (const QPoint corner : {QPoint(0, 0), QPoint(right, 0), QPoint(0, bottom), QPoint(right, bottom)})
                EXPECT_EQ(qAlpha(picture.pixel(corner)), 0) << file;
            EXPECT_EQ(qAlpha(picture.pixel(picture.width() / 2, picture.height() / 2)), 255) << file;
        }
    }
}

// ---- colours

using vornhale::ui::Appearance;

Appearance lookOf(const std::string& look) { return look == "dark" ? Appearance::dark : Appearance::light; }

// Share 0 gives `from` and 1 gives `to`, each channel rounded to the nearest whole: 255 towards 0
// at 0.22 is 198.9, so 199. The result is opaque whatever the alpha of the two colours.
QColor mixed(const QColor& from, const QColor& to, double share) {
    const auto mix = [share](int a, int b) { return static_cast<int>(std::lround(a + (b - a) * share)); };
    return QColor(mix(from.red(), to.red()), mix(from.green(), to.green()), mix(from.blue(), to.blue()));
}

// The tolerance is per channel and inclusive. Alpha is not looked at, so callers to whom it
// matters test it themselves.
bool near(const QColor& seen, const QColor& wanted, int tolerance) {
    return std::abs(seen.red() - wanted.red()) <= tolerance && std::abs(seen.green() - wanted.green()) <= tolerance &&
           std::abs(seen.blue() - wanted.blue()) <= tolerance;
}

// Opaque pixels below `floor` in every channel, and the first of them.
struct Darker {
    // `first` means something only when `count` is above 0; otherwise it stays at 0, 0.
    int count = 0;
    QPoint first;
};
// Relies on the ARGB32 format that image() gives, as it reads each line as QRgb.
Darker darkerThan(const QImage& picture, const QColor& floor) {
    Darker found;
    for (int y = 0; y < picture.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(picture.constScanLine(y));
        for (int x = 0; x < picture.width(); ++x) {
            const QRgb seen = line[x];
            // All three channels have to lie strictly below the floor, so a deep but coloured
            // pixel with one high channel is not counted. Partly transparent pixels at a rounded
            // edge are skipped.
            if (qAlpha(seen) == 255 && qRed(seen) < floor.red() && qGreen(seen) < floor.green() && qBlue(seen) < floor.blue())
                if (found.count++ == 0) found.first = {x, y};
        }
    }
    return found;
}

// What the scenes with ticks and switches label them with is in the theme's inks: nothing in the
// light pictures is darker than Ink under the sheets' dim, and nothing in the dark ones is black.
TEST_F(StageImages, NoTextIsPaintedBlackLeastOfAllTheLabelsOfTicksAndSwitches) {
    // 0.22 of black is the same dim as the 0.78 that remains of the dots. The list mixes sheets
    // with plain windows, and the dimmed Ink is the lower bound that serves both.
    const QColor inkDimmed = mixed(vornhale::ui::Ink().light, Qt::black, 0.22);
    for (const std::string scene : {"new-folder", "new-folder-found", "folder-settings", "wide-folder-settings", "storage-settings"}) {
        // Two levels under the dimmed Ink leave room for rounding, so a label in Ink itself
        // passes.
        const Darker found = darkerThan(shot(scene, "light"), QColor(inkDimmed.red() - 2, inkDimmed.green() - 2, inkDimmed.blue() - 2));
        EXPECT_EQ(found.count, 0) << scene << "-light, first at " << found.first.x() << "," << found.first.y();
    }
    for (const auto& scene : catalogue()) {
        // Counts opaque pixels whose channels are all between 0 and 5.
        const Darker found = darkerThan(shot(scene.name, "dark"), QColor(6, 6, 6));
        EXPECT_EQ(found.count, 0) << scene.name << "-dark, first at " << found.first.x() << "," << found.first.y();
    }
}

// The cleanup sheet's list stands on Surface in a box of radius 8 outlined in Ink at 10 %, in
// both looks: no stock window grey anywhere.
TEST_F(StageImages, TheCleanupListStandsOnARoundedOutlinedSurfaceBox) {
    for (const auto& look : looks) {
        SCOPED_TRACE(look);
        const QImage picture = shot("cleanup", look);
        ASSERT_FALSE(picture.isNull());
        int grey = 0;
        for (int y = 0; y < picture.height(); ++y) {
            const auto* line = reinterpret_cast<const QRgb*>(picture.constScanLine(y));
            // qRgb is opaque, and whole 32-bit values are compared, so only fully opaque pixels of
            // exactly this grey count.
            grey += static_cast<int>(std::count(line, line + picture.width(), qRgb(239, 239, 239)));
        }
        EXPECT_EQ(grey, 0) << "pixels of the stock window grey";
        const QColor surface = vornhale::ui::Surface().resolved(lookOf(look));
        const QColor canvas = vornhale::ui::Canvas().resolved(lookOf(look));
        const QColor ink = vornhale::ui::Ink().resolved(lookOf(look));
        // The box's face: the first run of Surface down the middle of the sheet, a row's height.
        const int middle = picture.width() / 2;
        int top = -1;
        // `run` is the number of Surface pixels in a row so far and falls back to 0 at any other
        // colour. If the run begins at y = 300 it reaches 60 at y = 359, so top is 359 - 59 = 300,
        // and the loop stops there.
        for (int y = 0, run = 0; y < picture.height() && top < 0; ++y) {
            run = near(picture.pixelColor(middle, y), surface, 1) ? run + 1 : 0;
            if (run == 60) top = y - 59;
        }
        ASSERT_GE(top, 0) << "no Surface down the middle of the sheet";
        // Its left edge: the outline over the face, then over the sheet's Canvas.
        const int y = top + 20;
        // The row is 20 pixels below the top, past the rounded corner, whose radius of 8 points is
        // 16 pixels, so the edge met here is the straight one. `left` ends as the last Surface
        // pixel before the outline.
        int left = middle;
        while (left > 0 && near(picture.pixelColor(left - 1, y), surface, 1)) --left;
        ASSERT_GT(left, 2);
        // The outline is two pixels wide here, and its colour depends on what lies beneath: the
        // inner pixel is Ink at 10 % over Surface, the outer one Ink at 10 % over Canvas.
        EXPECT_TRUE(near(picture.pixelColor(left - 1, y), mixed(surface, ink, 0.1), 3))
            << picture.pixelColor(left - 1, y).name().toStdString();
        EXPECT_TRUE(near(picture.pixelColor(left - 2, y), mixed(canvas, ink, 0.1), 3))
            << picture.pixelColor(left - 2, y).name().toStdString();
        // Beyond the outline the sheet's plain Canvas has to begin again.
        EXPECT_TRUE(near(picture.pixelColor(left - 6, y), canvas, 1));
        // Its corner is cut round: where the edges would meet lies the sheet's Canvas.
        EXPECT_TRUE(near(picture.pixelColor(left - 1, top - 1), canvas, 2)) << picture.pixelColor(left - 1, top - 1).name().toStdString();
    }
}

// The scrolling panes show a thin capsule of Ink over Surface at the window's trailing edge, with
// no stock bar: neither a light strip nor arrows; and the capsule ends inside the window's shape.
TEST_F(StageImages, ScrollBarsAreThinCapsulesInTheThemeInsideTheWindow) {
    for (const auto& look : looks) {
        const QColor surface = vornhale::ui::Surface().resolved(lookOf(look));
        const QColor ink = vornhale::ui::Ink().resolved(lookOf(look));
        // The capsule's colour as it appears, Ink at 32 % over Surface, since the picture holds
        // only the blended result.
        const QColor knob = mixed(surface, ink, 0.32);
        // The limits for pixels that belong to no capsule, 8 levels outside the knob's own
        // channels. The dark look uses the upper one and the light look the lower one.
        const int brightest = std::max({knob.red(), knob.green(), knob.blue()}) + 8;
        const int darkest = std::min({knob.red(), knob.green(), knob.blue()}) - 8;
        for (const std::string scene : {"activity", "wide-activity", "small-activity", "folder-settings", "wide-folder-settings",
                                        "small-folder-page", "small-folder-tree", "storage-settings", "small-storage-page",
                                        "folders-suggestions"}) {
            SCOPED_TRACE(scene + "-" + look);
            const QImage picture = shot(scene, look);
            ASSERT_FALSE(picture.isNull());
            // The last 12 points of the window, where no content stands; the header above the panes
            // keeps 18 points clear of it.
            int capsule = 0;
            int strayed = 0;
            int cut = 0;
            // The strip is 24 pixels, 12 points, less the last two columns at the window's very
            // edge.
            for (int y = 0; y < picture.height(); ++y)
                for (int x = picture.width() - 24; x < picture.width() - 2; ++x) {
                    const QColor seen = picture.pixelColor(x, y);
                    // Leaves out the transparent corners and the blended pixels along the window's
                    // rounded shape, whose colours say nothing about a bar.
                    if (seen.alpha() != 255) continue;
                    const int high = std::max({seen.red(), seen.green(), seen.blue()});
                    const int low = std::min({seen.red(), seen.green(), seen.blue()});
                    if (near(seen, knob, 2)) {
                        ++capsule;
                        // Well inside the window's rounded shape, not cut by its corner.
                        if (qAlpha(picture.pixel(std::min(x + 6, picture.width() - 1), std::min(y + 6, picture.height() - 1))) != 255) ++cut;
                    }
                    // Each look is tested on one side of the knob only, because the pane's own
                    // background lies on the other side and would otherwise be counted.
                    if (look == "dark" ? high > brightest : low < darkest) ++strayed;
                }
            EXPECT_GT(capsule, 6 * 2 * 40) << "the capsule, 6 points wide and at least 40 long";
            EXPECT_EQ(strayed, 0) << "pixels of another bar";
            EXPECT_EQ(cut, 0) << "capsule pixels at the window's corner";
        }
    }
}

// ---- stability.txt

struct Step {
    // What changed between the busy state and one later step: how many landmarks both have, and
    // the names of those that moved, went or came.
    int inBoth = 0;
    std::vector<std::string> moved;
    std::vector<std::string> gone;
    std::vector<std::string> added;
};

// `steps` has the keys "later" and "quiet". The busy state is what they are compared with, so it
// has a count and no lists. The theme's colour of the same name is written with its full namespace
// in this file.
struct Surface {
    std::string name;
    int busy = 0;
    std::map<std::string, Step> steps;
};

struct Report {
    std::vector<Surface> surfaces;
    // Stays -1 if the closing line is never reached, which no count of moved lines can equal.
    int total = -1;
};

// Parses the report as it is laid out, failing the test at the first line out of place.
Report parse(const std::string& text) {
    // The layout is two heading lines, then for each surface an empty line, its name, the busy
    // line and the two step lines with their lists, and at the end an empty line and the total.
    Report report;
    const auto lines = linesOf(text);
    const std::regex busy(R"(  busy: (\d+) landmarks)");
    const std::regex summary(R"(  (later|quiet): (\d+) landmarks in both, (\d+) moved, (\d+) gone, (\d+) new)");
    // Four numbers with exactly one decimal each, possibly negative, as in (12.0, -3.5, 100.0,
    // 40.0).
    const std::string frame = R"(\(-?\d+\.\d, -?\d+\.\d, -?\d+\.\d, -?\d+\.\d\))";
    // Names may hold blanks ("transfer/12 small files").
    const std::regex moved("    moved  (.+)  " + frame + " -> " + frame);
    const std::regex gone(R"(    gone   (.+))");
    const std::regex added(R"(    new    (.+))");
    const std::regex total(R"((\d+) landmarks moved in all\.)");
    std::size_t at = 0;
    // Past the last line it gives "<end>", which matches no pattern, so a report cut short fails
    // as a wrong line and nothing is read beyond the vector.
    const auto next = [&]() -> std::string { return at < lines.size() ? lines[at++] : std::string("<end>"); };
    EXPECT_EQ(next(), "Stability of the interface while its data changes");
    EXPECT_EQ(next(), "Frames are x, y, width, height in points. A landmark that is listed moved or changed size.");
    // The matches point into the string they were made from, so each line below is kept in a named
    // variable for as long as `m` is read.
    std::smatch m;
    while (at < lines.size()) {
        EXPECT_EQ(next(), "");
        const std::string name = next();
        // Tried before the line is taken as a surface's name, because both follow an empty line.
        // Leaving the loop here lets the last checks see whether anything comes after the total.
        if (std::regex_match(name, m, total)) {
            report.total = std::stoi(m[1]);
            break;
        }
        Surface surface;
        surface.name = name;
        const std::string first = next();
        EXPECT_TRUE(std::regex_match(first, m, busy)) << first;
        // A failed match leaves `m` empty, so the count stays 0 and parsing goes on.
        if (!m.empty()) surface.busy = std::stoi(m[1]);
        for (const char* word : {"later", "quiet"}) {
            const std::string line = next();
            // The two steps must come in this order. Without the counts of this line nothing tells
            // how many lines belong to the step, so parsing ends here, with the total still at -1.
            if (!std::regex_match(line, m, summary) || m[1] != word) {
                ADD_FAILURE() << "not the " << word << " line: " << line;
                return report;
            }
            Step step;
            step.inBoth = std::stoi(m[2]);
            // The counts say how many lines follow, always moved, then gone, then new. After "
            // later: 12 landmarks in both, 1 moved, 0 gone, 2 new" come three lines: one moved and
            // two new.
            const int movedCount = std::stoi(m[3]), goneCount = std::stoi(m[4]), newCount = std::stoi(m[5]);
            for (int i = 0; i < movedCount; ++i) {
                const std::string listed = next();
                // A line that does not match still uses up its place, so the lines after it are
                // read in step.
                EXPECT_TRUE(std::regex_match(listed, m, moved)) << listed;
                if (!m.empty()) step.moved.push_back(m[1]);
            }
            for (int i = 0; i < goneCount; ++i) {
                const std::string listed = next();
                EXPECT_TRUE(std::regex_match(listed, m, gone)) << listed;
                if (!m.empty()) step.gone.push_back(m[1]);
            }
            for (int i = 0; i < newCount; ++i) {
                const std::string listed = next();
                EXPECT_TRUE(std::regex_match(listed, m, added)) << listed;
                if (!m.empty()) step.added.push_back(m[1]);
            }
            surface.steps[word] = step;
        }
        report.surfaces.push_back(surface);
    }
    // `at` stops just behind the total, so it equals the number of lines only if the total was the
    // last one.
    EXPECT_EQ(at, lines.size()) << "lines after the total";
    EXPECT_TRUE(text.ends_with("\n"));
    return report;
}

// Landmarks that must neither move nor go while the data changes: some by their full name, the
// storages' rows and bars by prefix, whatever follows the slash.
bool stays(const std::string& name) {
    static const std::set<std::string> fixed{"activity-now", "activity-now-header", "activity-history",
                                             "activity-history-header", "summary", "storage-page-header",
                                             "storage-page-room", "storage-page-folders", "storage-page-speed"};
    return fixed.contains(name) || name.starts_with("storage-row/") || name.starts_with("storage-bar/");
}

TEST_F(StageImages, TheReportParsesItsTotalIsItsMovedLinesAndTheSteadyLandmarksStayed) {
    for (const fs::path& folder : {out, again, twice}) {
        const Report report = parse(readAll(folder / "stability.txt"));
        std::vector<std::string> names;
        int moved = 0;
        for (const auto& surface : report.surfaces) {
            names.push_back(surface.name);
            EXPECT_GT(surface.busy, 0) << surface.name;
            for (const auto& [word, step] : surface.steps) {
                // Adds up both steps of all surfaces, which is what the report's last line has to
                // state.
                moved += static_cast<int>(step.moved.size());
                for (const auto& name : step.moved) {
                    EXPECT_FALSE(stays(name)) << surface.name << " " << word << ": " << name << " moved";
                    // Kept apart from stays(): this landmark may go when its work is done, but
                    // while it is there it may not move.
                    EXPECT_NE(name, "lane/0") << surface.name << " " << word;
                }
                for (const auto& name : step.gone) EXPECT_FALSE(stays(name)) << surface.name << " " << word << ": " << name << " went";
            }
        }
        // Compared as vectors, so a surface missing, repeated or out of order fails.
        EXPECT_EQ(names, surfaces);
        EXPECT_EQ(report.total, moved);
    }
}

TEST_F(StageImages, TwoStageProcessesDrawTheSameStorageAndTheSameTopOfTheBusyActivity) {
    for (const auto& step : steps) {
        const std::string name = "stability-storage-" + step + ".png";
        // Compares the files as written, so the PNG encoding has to agree and not only the pixels.
        EXPECT_EQ(readAll(again / name), readAll(twice / name)) << name;
        // The storages show nothing that moves: the snapshot run draws them the same too.
        EXPECT_EQ(readAll(out / name), readAll(again / name)) << name;
    }
    const QImage first = image(again / "stability-activity-busy.png");
    const QImage second = image(twice / "stability-activity-busy.png");
    ASSERT_EQ(first.size(), second.size());
    // The test reads 400 rows, 200 points; what lies below them may differ between the two
    // processes.
    ASSERT_GE(first.height(), 400);
    // Row by row, so that a failure names the first row that differs. An ARGB32 line has no
    // padding, so the bytes compared are all pixels.
    for (int y = 0; y < 400; ++y)
        ASSERT_EQ(0, std::memcmp(first.constScanLine(y), second.constScanLine(y), static_cast<std::size_t>(first.bytesPerLine())))
            << "row " << y;
}

TEST_F(StageImages, TheContainerStaysEmptyAndTheKeyringHoldsNothingOfTheDemo) {
    const fs::path container = place("STAGE_CONTAINER");
    // Asserted here and not in SetUp, as no other test needs this folder.
    ASSERT_FALSE(container.empty());
    ASSERT_TRUE(fs::is_directory(container));
    // The message is put together only on failure, when the folder has at least one entry, so the
    // iterator has something to point at.
    EXPECT_TRUE(fs::is_empty(container)) << fs::directory_iterator(container)->path();
    // Other tests of the same run keep their own items in the keyring; none is the demo's.
    const auto [items, answered] = run("secret-tool search --all xdg:schema app.kelvo.vornhale.GenericPassword 2>/dev/null");
    EXPECT_EQ(items.find("demo-"), std::string::npos) << items;
    (void)answered;
}

} // namespace
