/*
 * Measures how far named landmarks of the interface shift while the data behind it changes. For
 * each surface, run() opens a window over the first data step, then takes an image and the
 * landmark frames at each of three steps. The first step's frames are the baseline that compare()
 * holds the later two against. The result goes to a text file and to the given stream, and the
 * number of moves is returned.
 */
#include "Vornhale/Shell/StabilityReport.hpp"

#include <cmath>
#include <iomanip>
#include <locale>
#include <sstream>

#include "Vornhale/Demo/Demo.hpp"
#include "Vornhale/UI/Landmark.hpp"
#include "platform/Files.hpp"

namespace vornhale::shell {

namespace {

// Below half a point a frame counts as unmoved; the margin keeps a difference meant as 0.5
// from counting as less through rounding of the edges.
bool moves(double before, double after) { return std::abs(after - before) >= 0.5 - 1e-9; }

// Each of the four values is judged alone and shifts are not added up: x and width each growing by
// 0.4 leave the frame unmoved, though its right edge went 0.8.
bool moved(const QRectF& before, const QRectF& after) {
    return moves(before.x(), after.x()) || moves(before.y(), after.y()) || moves(before.width(), after.width()) ||
           moves(before.height(), after.height());
}

// Landmarks are published only while the report runs, whatever way it ends.
class Recording {
public:
    Recording() { ui::landmarkRecording = true; }
    ~Recording() { ui::landmarkRecording = false; }
    // Destroying a copy would switch recording off while the report still runs.
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;
};

// The comparison must come from these same two maps: at() throws for a name that either of them
// lacks.
void appendLater(std::string& report, std::string_view word, const StabilityReport::Frames& baseline,
                 const StabilityReport::Frames& frames, const StabilityReport::Comparison& comparison) {
    report += "  " + std::string(word) + ": " + std::to_string(comparison.inBoth.size()) + " landmarks in both, " +
              std::to_string(comparison.moved.size()) + " moved, " + std::to_string(comparison.gone.size()) +
              " gone, " + std::to_string(comparison.added.size()) + " new\n";
    for (const std::string& name : comparison.moved)
        report += "    moved  " + name + "  " + StabilityReport::frameText(baseline.at(name)) + " -> " +
                  StabilityReport::frameText(frames.at(name)) + "\n";
    for (const std::string& name : comparison.gone) report += "    gone   " + name + "\n";
    for (const std::string& name : comparison.added) report += "    new    " + name + "\n";
}

} // namespace

// The word goes into both the report and the image's file name, so it has to differ for each step.
std::string_view StabilityReport::stepWord(int step) {
    switch (step) {
    case 0: return "busy";
    case 1: return "later";
    default: return "quiet";
    }
}

// With a and b in the baseline, and b shifted by 3 and c in the later frames, a is gone, b is in
// both and moved, and c is added. Every moved name is thus also in inBoth.
StabilityReport::Comparison StabilityReport::compare(const Frames& baseline, const Frames& later) {
    Comparison comparison;
    for (const auto& [name, frame] : baseline) {
        const auto found = later.find(name);
        if (found == later.end()) {
            comparison.gone.push_back(name);
            continue;
        }
        comparison.inBoth.push_back(name);
        if (moved(frame, found->second)) comparison.moved.push_back(name);
    }
    for (const auto& [name, frame] : later)
        if (!baseline.contains(name)) comparison.added.push_back(name);
    return comparison;
}

std::string StabilityReport::frameText(const QRectF& frame) {
    // The toolkit sets the user's locale for the process; the report's numbers are always
    // written with a point.
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << std::fixed << std::setprecision(1) << '(' << frame.x() << ", " << frame.y() << ", " << frame.width()
         << ", " << frame.height() << ')';
    return text.str();
}

int StabilityReport::run(const std::vector<StabilitySurface>& surfaces, const std::filesystem::path& directory,
                         const Step& step, std::ostream& out) {
    // Has to be a named local: an unnamed object would end at once and stop the recording before
    // the first window opens.
    const Recording recording;
    std::string report = "Stability of the interface while its data changes\n"
                         "Frames are x, y, width, height in points. A landmark that is listed moved or "
                         "changed size.\n";
    int total = 0;
    for (const StabilitySurface& surface : surfaces) {
        // Built over the busy world, as the first image shows it.
        step(0);
        // Lives for one turn of the loop, so each surface's window is destroyed before the next
        // one is opened.
        const std::unique_ptr<StabilityWindow> window = surface.open();
        report += "\n" + surface.name + "\n";
        Frames baseline;
        for (int index = 0; index < 3; ++index) {
            // Step 0 comes a second time here, after the one before opening, so a step must bear
            // being repeated.
            step(index);
            // The window settles before the image and the frames are taken, so both show the state
            // after the change.
            window->settle(settleSeconds);
            const std::string word(stepWord(index));
            window->writeImage(directory / ("stability-" + surface.name + "-" + word + ".png"));
            const Frames frames = window->frames();
            if (index == 0) {
                report += "  busy: " + std::to_string(frames.size()) + " landmarks\n";
                baseline = frames;
                continue;
            }
            const Comparison comparison = compare(baseline, frames);
            // Both later steps are held against the busy one, so a landmark moved in each counts
            // twice. Gone and new ones are listed but not counted.
            total += static_cast<int>(comparison.moved.size());
            appendLater(report, word, baseline, frames, comparison);
        }
    }
    report += "\n" + std::to_string(total) + " landmarks moved in all.\n";
    files::writeFileAtomic(directory / reportFile, report, 0644);
    out << report << "\n";
    out.flush();
    return total;
}

StabilityReport::Step StabilityReport::demoSteps() {
    // Changes the shared demo and model, so the surfaces must show those for the steps to reach
    // them.
    return [](int step) { Demo::shared().stabilityStep(step, AppModel::shared()); };
}

} // namespace vornhale::shell
