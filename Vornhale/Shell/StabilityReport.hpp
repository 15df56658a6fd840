#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <QRectF>

namespace vornhale::shell {

// One surface's off-screen window as the stability report drives it.
class StabilityWindow {
public:
    using Frames = std::map<std::string, QRectF>;

    // Closes the window.
    virtual ~StabilityWindow() = default;

    // Lets the views update for `seconds` on the event loop, then fits the window again.
    virtual void settle(double seconds) = 0;
    // Writes the window's content as a PNG file; throws when it cannot.
    virtual void writeImage(const std::filesystem::path& file) = 0;
    // The landmarks of the last layout, in points from the window's top-left corner.
    virtual Frames frames() const = 0;
};

// A surface: its name and how to build its view over the model, in an off-screen window in the
// light appearance. Called while landmarks are recorded.
struct StabilitySurface {
    std::string name;
    std::function<std::unique_ptr<StabilityWindow>()> open;
};

// How far the interface moves while its data change: each surface is built over the busy world,
// the world is taken through three steps (0 busy, 1 later, 2 quiet) and after each the image
// and the landmarks are taken; the later steps are compared with the first. It only counts and
// lists; it fails only when an image or "stability.txt" cannot be written.
class StabilityReport {
public:
    using Frames = StabilityWindow::Frames;
    // Puts the world into step 0, 1 or 2.
    using Step = std::function<void(int step)>;

    // The later step's landmarks against the baseline's, each list in name order.
    struct Comparison {
        std::vector<std::string> inBoth;
        std::vector<std::string> moved; // of inBoth: an edge or a size 0.5 point off or more
        std::vector<std::string> gone;
        std::vector<std::string> added;
        bool operator==(const Comparison&) const = default;
    };

    static constexpr double settleSeconds = 1.6;
    static constexpr std::string_view reportFile = "stability.txt";
    // "busy", "later", "quiet".
    static std::string_view stepWord(int step);

    static Comparison compare(const Frames& baseline, const Frames& later);
    // "(x, y, width, height)" with one decimal each.
    static std::string frameText(const QRectF& frame);

    // Writes "stability-<surface>-<word>.png" for each surface and step, then "stability.txt",
    // and puts the report and a line break on `out`; gives the number of moved landmarks over
    // every surface and later step. Records landmarks while it runs and switches that off on
    // return. A failing image ends it at once: no report is written and nothing printed.
    static int run(const std::vector<StabilitySurface>& surfaces, const std::filesystem::path& directory,
                   const Step& step, std::ostream& out);

    // The stage's steps: Demo::stabilityStep on the shared demo with the shared model.
    static Step demoSteps();
};

} // namespace vornhale::shell
