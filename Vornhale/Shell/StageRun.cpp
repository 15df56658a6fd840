// The stage's entry for --snapshot and --stability, and the windows it hands the stability
// report and the navigation walk.
#include <cstdio>
#include <iostream>

#include "Vornhale/Demo/Demo.hpp"
#include "Vornhale/Shell/NavigationWalk.hpp"
#include "Vornhale/Shell/SceneCatalogue.hpp"
#include "Vornhale/Shell/StabilityReport.hpp"
#include "Vornhale/Shell/Stage.hpp"
#include "Vornhale/Shell/StageScenes.hpp"
#include "Vornhale/UI/TextFormatting.hpp"
#include "Vornhale/UI/UiClock.hpp"
#include "core/config/VornhalePaths.hpp"
#include "platform/Files.hpp"

namespace vornhale::shell {

namespace {

namespace fs = std::filesystem;

// A surface of the stability report in its light off-screen window.
class StageWindow : public StabilityWindow {
public:
    explicit StageWindow(QWidget* view) : stage_(view, ui::Appearance::light) {}
    // The stage is closed explicitly, before the member itself is destroyed.
    ~StageWindow() override { stage_.close(); }
    void settle(double seconds) override { stage_.settle(seconds); }
    void writeImage(const fs::path& file) override { stage_.writeImage(file); }
    Frames frames() const override { return stage_.frames(); }

private:
    Stage stage_;
};

// The walk's window: the main window's picture at the small size over a fresh navigation.
class WalkWindow : public WalkStage {
public:
    explicit WalkWindow(const SectionViews& views) : views_(views) {}
    void open() override {
        // The demo fills the shared model first, so that the frame is built over its data and not
        // over an empty or older state.
        Demo::shared().start(Demo::Variant::plain, AppModel::shared(), false);
        auto* frame = StageScenes::windowScene(views_, std::make_unique<Navigation>(), StageSizes::small);
        // Borrowed from the frame, which owns the navigation. It is valid only while the stage's
        // window holds the frame, so close() clears it together with the stage.
        navigation_ = &frame->navigation();
        stage_ = std::make_unique<Stage>(frame, ui::Appearance::light);
    }
    void settle(double seconds) override { stage_->settle(seconds); }
    Frames frames() const override { return stage_->frames(); }
    Navigation& navigation() override { return *navigation_; }
    std::vector<RoomConfig> rooms() const override { return AppModel::shared().config().rooms; }
    void setRooms(std::vector<RoomConfig> rooms) override { Stage::setRooms(std::move(rooms)); }
    RoomConfig workspaceFolder(int number) const override { return Stage::workspaceFolder(number); }
    void close() override {
        // The check lets this run before open() or twice in a row.
        if (stage_) stage_->close();
        stage_.reset();
        navigation_ = nullptr;
    }

private:
    // Only a reference is kept, so the views must outlive the walk.
    const SectionViews& views_;
    std::unique_ptr<Stage> stage_;
    Navigation* navigation_ = nullptr;
};

// One pass of the pictures: the appearance to draw in and the word that ends the file names, as in
// "website-window-light.png".
struct Look {
    const char* suffix;
    ui::Appearance appearance;
};

// The window and the panel, for the website, in one appearance.
void websiteImages(const SectionViews& views, const Look& look, const fs::path& directory) {
    // Started anew in each pass, so that both pictures show the plain demo whatever the scenes
    // before them did to the shared model.
    Demo::shared().start(Demo::Variant::plain, AppModel::shared(), false);
    const std::vector<Scene> images{
        {"website-window-", [&views] { return StageScenes::windowScene(views, Navigation::Section::folders); }},
        {"website-panel-", [] { return StageScenes::panelScene(); }},
    };
    // Each view is made only when its turn comes, after the window before it has been closed.
    for (const Scene& image : images) {
        Stage stage(image.make(), look.appearance);
        stage.settle(Stage::captureSettle);
        stage.writeImage(directory / (image.name + look.suffix + ".png"));
        stage.close();
    }
}

} // namespace

// Both modes run the stability report and the walk; the snapshot mode draws the pictures before
// them. The steps share one model and one output folder and run strictly one after another, and
// the first exception ends the whole run with exit code 1.
int Stage::run(const std::string& location, LaunchMode::Kind mode, const SectionViews& views) {
    // Still pictures: every animation at its end, spinners and pulses at one phase.
    ui::UiClock::shared().setMode(ui::UiClock::Mode::settled);
    try {
        const fs::path directory = fs::absolute(fs::path(VornhalePaths::expand(location)));
        // Made up front, since writing an image does not create its folder.
        files::makeDirectories(directory, 0755);
        if (mode == LaunchMode::Kind::snapshot) {
            // The whole catalogue and the website images are finished in light before any dark
            // picture is drawn.
            for (const Look& look : {Look{"light", ui::Appearance::light}, Look{"dark", ui::Appearance::dark}}) {
                SceneCatalogue::offer(views, [&](const std::string& name, QWidget* view) {
                    // The stage takes over the offered view, and its window deletes it.
                    capture(view, name, look.appearance, directory, look.suffix);
                });
                websiteImages(views, look, directory);
            }
        }
        std::vector<StabilitySurface> surfaces;
        // The list of scenes is a temporary that ends with this loop, so each surface copies the
        // scene's `make` instead of referring to it. A window is built only when the report calls
        // `open`.
        for (const Scene& scene : StageScenes::stabilityScenes(views))
            surfaces.push_back({scene.name, [make = scene.make] { return std::make_unique<StageWindow>(make()); }});
        // The number of moved landmarks is not used here: movement shows in the report but does
        // not change the exit code.
        StabilityReport::run(surfaces, directory, StabilityReport::demoSteps(), std::cout);
        WalkWindow walk(views);
        NavigationWalk::walk(walk, directory, std::cout);
        std::cout.flush();
        return 0;
    } catch (const std::exception& error) {
        // What was reported so far goes out first, so that the error line follows it where both
        // streams share a terminal.
        std::cout.flush();
        const std::string line = "vornhale: " + ui::errorText(error) + "\n";
        std::fputs(line.c_str(), stderr);
        return 1;
    }
}

} // namespace vornhale::shell
