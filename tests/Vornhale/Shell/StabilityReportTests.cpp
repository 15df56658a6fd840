// The stability report over scripted frames: stand-in windows give each step's landmarks and
// write their images for real, so that the report's text, its counts, its edge cases and its
// failures can be told exactly. Then over the program's main window and menu-bar panel in the
// demo world, taken through the demo's own steps.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <array>
#include <regex>
#include <sstream>

#include <QImage>

#include "DemoMainWindow.hpp"
#include "Vornhale/Shell/MenuBarPanel.hpp"
#include "Vornhale/Shell/StabilityReport.hpp"
#include "Vornhale/UI/Landmark.hpp"
#include "platform/Files.hpp"
#include "support/TestSupport.hpp"

namespace vornhale::testing {
namespace {

using shell::StabilityReport;
using shell::StabilitySurface;
using shell::StabilityWindow;
using Frames = StabilityReport::Frames;

// What the report did, in order, across the world, the windows and the files.
struct Script {
    // Before the first step, frames() turns -1 into a huge index and at() throws, so a report that
    // reads landmarks without setting a step fails loudly instead of taking busy frames.
    int step = -1;
    std::vector<std::string> calls;
    std::set<std::string> failingImages; // file names whose write fails
};

// Holds one set of frames for each step and logs what is asked of it into the shared Script. It
// keeps only a reference to the script, so the script has to outlive the window; the fixture owns
// it and the windows live only inside a run.
class ScriptedWindow : public StabilityWindow {
public:
    ScriptedWindow(Script& script, std::string name, std::vector<Frames> steps)
        : script_(script), name_(std::move(name)), steps_(std::move(steps)) {
        // The flag is read while the window is being built, so the log tells whether recording was
        // already on at that moment. Turning it on after construction would leave out the word and
        // fail the comparison of calls.
        script_.calls.push_back("open " + name_ + (ui::landmarkRecording ? " recording" : ""));
    }
    // Logged from the destructor so that a window torn down by an exception shows up in the calls
    // as well as one closed in the normal course.
    ~ScriptedWindow() override { script_.calls.push_back("close " + name_); }

    void settle(double seconds) override {
        std::ostringstream call;
        // A stream writes 1.6 as "1.6", which is what the expected calls spell out; std::to_string
        // would give "1.600000".
        call << "settle " << seconds;
        script_.calls.push_back(call.str());
    }
    void writeImage(const std::filesystem::path& file) override {
        const std::string name = file.filename().string();
        // Thrown before the file is written and before the call is logged, so a failing image
        // leaves neither a file nor an "image" entry in the script.
        if (script_.failingImages.contains(name)) throw Error("The file couldn’t be saved.");
        // The image's content is its own file name, so reading a file back proves which call wrote
        // it.
        files::writeFileAtomic(file, std::string_view(name));
        script_.calls.push_back("image " + name);
    }
    // The answer depends on the script's current step and not on how often it is asked. A surface
    // therefore needs an entry for each step it is taken through; a shorter list makes at() throw.
    Frames frames() const override { return steps_.at(static_cast<std::size_t>(script_.step)); }

private:
    Script& script_;
    std::string name_;
    std::vector<Frames> steps_;
};

// googletest builds a new fixture for each test, so the script, the surfaces, the output and the
// folder start out empty every time.
class StabilityReportTest : public ::testing::Test {
protected:
    TempDir dir;
    Script script;
    std::ostringstream out;
    std::vector<StabilitySurface> surfaces;

    void add(const std::string& name, std::vector<Frames> steps) {
        // Only the recipe is stored here; the window is made when the report calls it, which is
        // what lets the log place the opening after "step 0". The frames are captured by value
        // because the argument is gone by then, while the script is reached through the fixture.
        surfaces.push_back({name, [this, name, steps] { return std::make_unique<ScriptedWindow>(script, name, steps); }});
    }
    // Stands for the world's change of data: it moves the index that the scripted windows read
    // their frames by, and logs the call so that its place among the others can be checked.
    StabilityReport::Step step() {
        return [this](int index) {
            script.step = index;
            script.calls.push_back("step " + std::to_string(index));
        };
    }
    // Returns the number of moves over all surfaces and later steps, the same number that the last
    // line of the report gives.
    int report() { return StabilityReport::run(surfaces, dir.path(), step(), out); }
    std::filesystem::path reportPath() const { return dir.path() / "stability.txt"; }
};

// Both later steps are compared with the busy one and not with each other. That is why "added" is
// new twice although it did not change between them, and why the bar, back at y 140 in the quiet
// step, is listed there for its width of 100.5 alone.
TEST_F(StabilityReportTest, TheReportListsWhatMovedWentAndCameAgainstTheBusyStep) {
    const QRectF row(24, 60, 732, 44);
    const QRectF bar(24, 140, 100, 20);
    const QRectF fleeting(0, 0, 10, 10);
    // Less than half a point is no move; half a point is, in any of the four numbers.
    add("folders", {
                       {{"row", row}, {"label", QRectF(24, 100, 100, 20)}, {"bar", bar}, {"fleeting", fleeting}},
                       {{"row", row},
                        {"label", QRectF(24, 100.4, 100, 20)},
                        {"bar", QRectF(24, 140.5, 100, 20)},
                        {"fleeting", fleeting},
                        {"added", QRectF(1, 2, 3, 4)}},
                       {{"row", row},
                        {"label", QRectF(23.6, 100, 100.4, 20)},
                        {"bar", QRectF(24, 140, 100.5, 20)},
                        {"added", QRectF(1, 2, 3, 4)}},
                   });
    // A surface whose landmarks never change.
    const Frames still = {{"summary", QRectF(16, 12, 308, 61.5)}};
    add("panel", {still, still, still});

    // The bar moved in two steps and counts once for each: 1 in later and 1 in quiet. The panel
    // adds nothing.
    EXPECT_EQ(report(), 2);
    const std::string expected = "Stability of the interface while its data changes\n"
                                 "Frames are x, y, width, height in points. A landmark that is listed moved or "
                                 "changed size.\n"
                                 "\n"
                                 "folders\n"
                                 "  busy: 4 landmarks\n"
                                 "  later: 4 landmarks in both, 1 moved, 0 gone, 1 new\n"
                                 "    moved  bar  (24.0, 140.0, 100.0, 20.0) -> (24.0, 140.5, 100.0, 20.0)\n"
                                 "    new    added\n"
                                 "  quiet: 3 landmarks in both, 1 moved, 1 gone, 1 new\n"
                                 "    moved  bar  (24.0, 140.0, 100.0, 20.0) -> (24.0, 140.0, 100.5, 20.0)\n"
                                 "    gone   fleeting\n"
                                 "    new    added\n"
                                 "\n"
                                 "panel\n"
                                 "  busy: 1 landmarks\n"
                                 "  later: 1 landmarks in both, 0 moved, 0 gone, 0 new\n"
                                 "  quiet: 1 landmarks in both, 0 moved, 0 gone, 0 new\n"
                                 "\n"
                                 "2 landmarks moved in all.\n";
    EXPECT_EQ(files::readText(reportPath()), expected);
    // What is printed is the file's text with one more newline after it.
    EXPECT_EQ(out.str(), expected + "\n");
    // The flag is global, so leaving it on would carry over into whatever runs next in the same
    // process.
    EXPECT_FALSE(ui::landmarkRecording);
    // Each surface is built over the busy world while landmarks are recorded, then taken
    // through the three steps, an image after each, and closed.
    std::vector<std::string> calls;
    for (const std::string name : {"folders", "panel"}) {
        // Step 0 comes twice for each surface: once before the window is opened, so that it is
        // built over busy data, and again as the first of the three measured steps.
        calls.insert(calls.end(), {"step 0", "open " + name + " recording"});
        // Each word holds the step's index and its name: "1 later" gives "step 1" through
        // substr(0, 1) and the image's "later" through substr(2).
        for (const std::string word : {"0 busy", "1 later", "2 quiet"})
            calls.insert(calls.end(), {"step " + word.substr(0, 1), "settle 1.6",
                                       "image stability-" + name + "-" + word.substr(2) + ".png"});
        calls.push_back("close " + name);
    }
    EXPECT_EQ(script.calls, calls);
    EXPECT_EQ(files::readText(dir / "stability-panel-quiet.png"), "stability-panel-quiet.png");
}

TEST_F(StabilityReportTest, WithNothingMovedTheReportEndsWithATotalOfNought) {
    const Frames busy = {{"a", QRectF(0, 0, 10, 10)}};
    // The landmark is missing from the quiet step, which counts as gone and not as moved, so the
    // total stays at nought.
    add("folders", {busy, busy, {}});
    add("activity", {{}, {}, {}});
    // The temporary stream closes at the end of this statement, so the old text is on disk before
    // the report runs.
    std::ofstream(reportPath()) << "an earlier report, replaced\n";
    EXPECT_EQ(report(), 0);
    const std::string text = files::readText(reportPath());
    EXPECT_NE(text.find("\nfolders\n  busy: 1 landmarks\n  later: 1 landmarks in both, 0 moved, 0 gone, 0 new\n"
                        "  quiet: 0 landmarks in both, 0 moved, 1 gone, 0 new\n    gone   a\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\nactivity\n  busy: 0 landmarks\n"), std::string::npos) << text;
    // The newlines in front pin the whole number: without them a total of 10 would also end with
    // "0 landmarks moved in all."
    const std::string ending = "\n\n0 landmarks moved in all.\n";
    // Has to stop the test when it fails, since the subtraction below would wrap around on a
    // shorter text and substr would throw.
    ASSERT_GE(text.size(), ending.size());
    EXPECT_EQ(text.substr(text.size() - ending.size()), ending);
}

TEST_F(StabilityReportTest, AnImageThatCannotBeWrittenEndsTheReportAtOnceAndLeavesNoReport) {
    const Frames frames = {{"a", QRectF(0, 0, 10, 10)}};
    // The order matters: two surfaces are finished before the failing one, and one after it must
    // not be opened at all.
    for (const std::string name : {"folders", "folder-page", "storage", "storage-page"}) add(name, {frames, frames, frames});
    script.failingImages = {"stability-storage-busy.png"};
    try {
        report();
        // FAIL returns from the test instead of throwing, so the handler below cannot swallow it.
        FAIL() << "the report was written";
    } catch (const Error& error) {
        EXPECT_STREQ(error.what(), "The file couldn’t be saved.");
    }
    EXPECT_FALSE(std::filesystem::exists(reportPath()));
    EXPECT_EQ(out.str(), "");
    EXPECT_FALSE(ui::landmarkRecording);
    // Folders and the folder page were measured; nothing came after the failing image but the
    // window's closing.
    EXPECT_TRUE(std::filesystem::exists(dir / "stability-folder-page-quiet.png"));
    // The failing image is missing because it throws before it is logged. The "step 0" that comes
    // before the opening is the fifth call from the end and so lies outside these four.
    const std::vector<std::string> last(script.calls.end() - 4, script.calls.end());
    EXPECT_EQ(last, (std::vector<std::string>{"open storage recording", "step 0", "settle 1.6", "close storage"}));
}

TEST_F(StabilityReportTest, AReportThatCannotBeWrittenFailsWithTheFileSystemsErrorAndPrintsNothing) {
    add("folders", {{}, {}, {}});
    // A folder at the report's own path lets the images be written as usual and makes only the
    // last write fail.
    std::filesystem::create_directory(reportPath());
    EXPECT_THROW(report(), PosixError);
    EXPECT_EQ(out.str(), "");
    EXPECT_FALSE(ui::landmarkRecording);
    EXPECT_TRUE(std::filesystem::is_directory(reportPath()));
    // Nothing of the attempt stays beside it.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

TEST(StabilityComparison, NamesAreSortedIntoBothMovedGoneAndNew) {
    const QRectF at(10, 20, 30, 40);
    struct Case {
        QRectF later;
        bool moved;
    };
    // Each number is judged by itself and not by the distance covered: (-0.4, 0.4) is about 0.57
    // points away and still no move. The halves are exact in binary, so those cases test the limit
    // itself without rounding.
    const std::vector<Case> cases = {
        {at, false},
        {at.translated(0.4, 0), false},
        {at.translated(-0.4, 0.4), false},
        {QRectF(10, 20, 30.4, 40.4), false},
        {at.translated(0.5, 0), true},
        {at.translated(0, -0.5), true},
        {QRectF(10, 20, 30.5, 40), true},
        {QRectF(10, 20, 30, 39.5), true},
        {at.translated(100, 0), true},
    };
    for (const auto& [later, moved] : cases) {
        const auto comparison = StabilityReport::compare({{"x", at}}, {{"x", later}});
        EXPECT_EQ(comparison.moved.size(), moved ? 1u : 0u) << StabilityReport::frameText(later);
        // A landmark that moved is still in both; moving does not take it out of that list.
        EXPECT_EQ(comparison.inBoth, (std::vector<std::string>{"x"}));
    }
    // The names are given out of order and must come back sorted. Both shared names shift by 3
    // points, so the lists of those in both and those moved are the same here, followed by the
    // gone and then the new.
    const auto comparison = StabilityReport::compare(
        {{"storage-row/b", at}, {"lane/0", at}, {"storage-row/a", at}, {"summary", at}},
        {{"summary", at.translated(0, 3)}, {"storage-row/a", at.translated(0, 3)}, {"storage-row/c", at}, {"activity", at}});
    EXPECT_EQ(comparison, (StabilityReport::Comparison{{"storage-row/a", "summary"},
                                                        {"storage-row/a", "summary"},
                                                        {"lane/0", "storage-row/b"},
                                                        {"activity", "storage-row/c"}}));
}

TEST(StabilityComparison, AFrameIsWrittenWithOneDecimalEach) {
    EXPECT_EQ(StabilityReport::frameText(QRectF(24, 61.5, 832, 28)), "(24.0, 61.5, 832.0, 28.0)");
    // Two of these are exact ties that go to the even digit: -3.25 becomes -3.2 and 1000.75
    // becomes 1000.8. The others round to the nearest tenth, 0.04 down to 0.0 and 0.96 up to 1.0.
    EXPECT_EQ(StabilityReport::frameText(QRectF(-3.25, 0.04, 0.96, 1000.75)), "(-3.2, 0.0, 1.0, 1000.8)");
}

// A surface of the stage over the program's own windows: the main window at 880 × 600 with its
// own navigation, or the menu-bar panel at its own size.
class DemoSurface : public StabilityWindow {
public:
    // No section: the panel.
    DemoSurface(std::optional<Navigation::Section> section, std::optional<std::string> folder,
                std::optional<std::string> storage) {
        // Exactly one of panel_ and window_ is set from here on, and the other methods choose by
        // whether panel_ is null.
        if (!section) {
            bridge_ = std::make_unique<ui::ModelBridge>(AppModel::shared(), navigation_);
            panel_ = std::make_unique<shell::MenuBarPanel>(*bridge_, [](const auto&, const auto&) {});
            ui::setWindowAppearance(*panel_, ui::Appearance::light);
            panel_->adjustSize();
            panel_->show();
            return;
        }
        // For Folders the section is left as a new Navigation has it. The selections are set in
        // either case, and all of it before the window is built over this navigation.
        if (*section != Navigation::Section::folders) navigation_.setSection(*section);
        navigation_.setSelectedFolder(folder);
        navigation_.setSelectedStorage(storage);
        window_ = std::make_unique<DemoMainWindow>(navigation_, QSize(880, 600));
    }

    void settle(double seconds) override {
        settleWidget(widget(), seconds);
        // The panel's content can change with the step's data, so it is fitted again once that has
        // settled and before its image is taken. The main window keeps its fixed size.
        if (panel_) panel_->adjustSize();
    }
    void writeImage(const std::filesystem::path& file) override { writeWidgetImage(widget(), file); }
    Frames frames() const override {
        // Being const, this cannot call widget() and makes the same choice itself; the cast gives
        // both branches one pointer type.
        return ui::LandmarkRecorder(panel_ ? static_cast<QWidget*>(panel_.get()) : &window_->window()).frames();
    }

private:
    QWidget& widget() { return panel_ ? static_cast<QWidget&>(*panel_) : window_->window(); }

    // Members are destroyed in reverse order, so the panel goes before the bridge it was given,
    // and the navigation goes last, after everything built with it. Keep this order when adding
    // members.
    Navigation navigation_;
    std::unique_ptr<DemoMainWindow> window_;
    std::unique_ptr<ui::ModelBridge> bridge_;
    std::unique_ptr<shell::MenuBarPanel> panel_;
};

// The tests below rely on this order: the report must list the surfaces in it, and a failure at
// "storage" must find the two folder surfaces done and "storage-page" not begun.
std::vector<StabilitySurface> demoSurfaces() {
    using Section = Navigation::Section;
    const auto surface = [](std::string name, std::optional<Section> section, std::optional<std::string> folder = {},
                            std::optional<std::string> storage = {}) {
        // The values are copied into the recipe because it runs long after this call has returned;
        // no window exists until then.
        return StabilitySurface{std::move(name), [=] { return std::make_unique<DemoSurface>(section, folder, storage); }};
    };
    return {surface("folders", Section::folders),
            surface("folder-page", Section::folders, "demo-footage"),
            surface("storage", Section::storage),
            surface("storage-page", Section::storage, std::nullopt, "demo-nas"),
            surface("activity", Section::activity),
            surface("panel", std::nullopt)};
}

// One later step's block of a report, as read back.
struct Block {
    std::size_t inBoth = 0;
    // Taken from the summary line, while the lists below are filled from the lines that follow it,
    // so that the two can be held against each other.
    std::array<std::size_t, 3> counts{}; // moved, gone and new, as the summary line says
    std::vector<std::string> moved, gone, added;
};

// Reads a report back line by line as it is laid out, failing the test on any other line.
struct ReadReport {
    std::vector<std::string> surfaces;
    std::map<std::string, std::size_t> busy;
    std::map<std::string, std::array<Block, 2>> later; // by surface: later, quiet
    // Stays at -1 when no total line is found, which cannot equal the count that a run returns.
    long total = -1;

    // Uses EXPECT throughout because googletest's fatal assertions cannot be used in a
    // constructor; reading goes on after a failure.
    explicit ReadReport(const std::string& text) {
        std::istringstream lines(text);
        std::string line;
        std::getline(lines, line);
        EXPECT_EQ(line, "Stability of the interface while its data changes");
        std::getline(lines, line);
        EXPECT_EQ(line, "Frames are x, y, width, height in points. A landmark that is listed moved or changed size.");
        const std::regex busyLine(R"(  busy: (\d+) landmarks)");
        const std::regex summary(R"(  (later|quiet): (\d+) landmarks in both, (\d+) moved, (\d+) gone, (\d+) new)");
        const std::string number = R"(-?\d+\.\d)";
        const std::string frame = "\\(" + number + ", " + number + ", " + number + ", " + number + "\\)";
        // The name is the only group, as the frame's own brackets are escaped, so m[1] is "bar" in
        // "    moved  bar  (24.0, ...) -> (24.0, ...)". A frame must have exactly one decimal in
        // each number to match.
        const std::regex movedLine("    moved  (.+?)  " + frame + " -> " + frame);
        const std::regex goneLine(R"(    gone   (.+))");
        const std::regex newLine(R"(    new    (.+))");
        const std::regex totalLine(R"((\d+) landmarks moved in all\.)");
        Block* block = nullptr;
        while (std::getline(lines, line)) {
            std::smatch m;
            // A blank line comes before a surface's name or before the total, so the line after it
            // decides which of the two this is.
            if (line.empty()) {
                std::getline(lines, line);
                if (std::regex_match(line, m, totalLine)) {
                    total = std::stol(m[1]);
                    EXPECT_FALSE(std::getline(lines, line)) << "after the total: " << line;
                    break;
                }
                surfaces.push_back(line);
                std::getline(lines, line);
                EXPECT_TRUE(std::regex_match(line, m, busyLine)) << line;
                // A failed match leaves m empty, and stoul would throw on the empty text of its
                // group; the expectation above has already reported the line.
                if (!m.empty()) busy[surfaces.back()] = std::stoul(m[1]);
                // Until this surface's first summary there is no block to fill, so a list line
                // straight after "busy" is reported as misplaced and not added to the surface
                // before.
                block = nullptr;
            } else if (std::regex_match(line, m, summary)) {
                // Index 0 is later and 1 is quiet. The pointer stays good while other surfaces are
                // added, since a std::map does not move its elements.
                block = &later[surfaces.back()][m[1] == "later" ? 0 : 1];
                block->inBoth = std::stoul(m[2]);
                block->counts = {std::stoul(m[3]), std::stoul(m[4]), std::stoul(m[5])};
            } else if (block && std::regex_match(line, m, movedLine)) {
                // The lists must come in the order moved, gone, new, so nothing may have been read
                // into the later ones yet.
                EXPECT_TRUE(block->gone.empty() && block->added.empty()) << line;
                block->moved.push_back(m[1]);
            } else if (block && std::regex_match(line, m, goneLine)) {
                EXPECT_TRUE(block->added.empty()) << line;
                block->gone.push_back(m[1]);
            } else if (block && std::regex_match(line, m, newLine)) {
                block->added.push_back(m[1]);
            } else {
                ADD_FAILURE() << "not a line of the report: " << line;
            }
        }
        // Each summary counts the lists below it.
        for (const auto& [surface, blocks] : later)
            for (const Block& b : blocks)
                EXPECT_EQ(b.counts, (std::array<std::size_t, 3>{b.moved.size(), b.gone.size(), b.added.size()}))
                    << surface;
    }
    // Counts the lines actually listed, not the numbers in the summaries, which gives a second way
    // to the total.
    std::size_t movedLines() const {
        std::size_t lines = 0;
        for (const auto& [surface, blocks] : later)
            for (const Block& block : blocks) lines += block.moved.size();
        return lines;
    }
};

bool holdsStill(const std::string& name) {
    static const std::set<std::string> names = {"activity-now",        "activity-now-header", "activity-history",
                                                "activity-history-header", "summary",         "storage-page-header",
                                                "storage-page-room",   "storage-page-folders", "storage-page-speed"};
    // The slash is part of the prefix: "storage-row/a" holds still, while a bare "storage-row" is
    // not covered.
    return names.contains(name) || name.starts_with("storage-row/") || name.starts_with("storage-bar/");
}

TEST(StabilityReportOverTheMainWindow, TheDemoStepsMoveNoneOfTheFixedPartsAndTheReportReadsBack) {
    const DemoWorld world;
    TempDir dir;
    std::ostringstream out;
    const int total = StabilityReport::run(demoSurfaces(), dir.path(), StabilityReport::demoSteps(), out);
    EXPECT_FALSE(ui::landmarkRecording);

    const std::string text = files::readText(dir / "stability.txt");
    EXPECT_EQ(out.str(), text + "\n");
    const ReadReport read(text);
    EXPECT_EQ(read.surfaces,
              (std::vector<std::string>{"folders", "folder-page", "storage", "storage-page", "activity", "panel"}));
    EXPECT_EQ(read.total, total);
    EXPECT_EQ(read.movedLines(), static_cast<std::size_t>(total));
    // A surface that recorded no landmarks would pass the checks below with nothing to check, so
    // these four must have some.
    for (const std::string surface : {"folders", "storage", "activity", "panel"}) EXPECT_GT(read.busy.at(surface), 0u) << surface;
    for (const auto& [surface, blocks] : read.later)
        for (const Block& block : blocks) {
            for (const std::string& name : block.moved) {
                EXPECT_FALSE(holdsStill(name)) << name << " moved on " << surface;
                // The first lane may not move, but it is not among the fixed names, so it may go.
                // Other landmarks are free to move too, which is why the total is compared and not
                // required to be nought.
                EXPECT_NE(name, "lane/0") << surface;
            }
            for (const std::string& name : block.gone) EXPECT_FALSE(holdsStill(name)) << name << " went on " << surface;
        }

    for (const auto& surface : read.surfaces)
        for (const std::string word : {"busy", "later", "quiet"}) {
            const fs::path file = dir / ("stability-" + surface + "-" + word + ".png");
            const QImage image(QString::fromStdString(file.string()), "png");
            // Must end the test, as a null image has no size worth comparing.
            ASSERT_FALSE(image.isNull()) << file;
            // The main window's 880 × 600 points come out as 1760 × 1200 pixels, two to the point.
            // The panel's height is left out because it follows its content from step to step.
            EXPECT_EQ(image.width(), surface == "panel" ? 680 : 1760) << file;
            if (surface != "panel") {
                EXPECT_EQ(image.height(), 1200) << file;
            }
        }
}

TEST(StabilityReportOverTheMainWindow, AStorageImageThatCannotBeWrittenLeavesNoReport) {
    const DemoWorld world;
    TempDir dir;
    // A folder where the first Storage image goes.
    fs::create_directory(dir / "stability-storage-busy.png");
    std::ostringstream out;
    try {
        StabilityReport::run(demoSurfaces(), dir.path(), StabilityReport::demoSteps(), out);
        FAIL() << "the report was written";
    } catch (const PosixError& error) {
        // The code tells this failure, a folder in the file's place, from any other the file
        // system could give.
        EXPECT_EQ(error.code(), EISDIR);
    }
    EXPECT_FALSE(fs::exists(dir / "stability.txt"));
    EXPECT_EQ(out.str(), "");
    EXPECT_FALSE(ui::landmarkRecording);
    EXPECT_TRUE(fs::exists(dir / "stability-folders-quiet.png"));
    EXPECT_TRUE(fs::exists(dir / "stability-folder-page-quiet.png"));
    // The page after Storage was never reached, so the run stopped at the failure and did not skip
    // over it.
    EXPECT_FALSE(fs::exists(dir / "stability-storage-page-busy.png"));
}

} // namespace
} // namespace vornhale::testing
