#pragma once

#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <QRectF>

#include "Vornhale/Model/Navigation.hpp"
#include "core/config/AppConfig.hpp"

namespace vornhale::shell {

// What the navigation walk drives: one window at the minimum size over the demo world, its
// navigation and the model's folder list. The stage gives its off-screen window; the walk's
// checks run as well over scripted frames.
class WalkStage {
public:
    using Frames = std::map<std::string, QRectF>;

    virtual ~WalkStage() = default;

    // Starts demo mode's plain world without its clock and opens the walk's window: the main
    // window's picture at 780 × 520 points in the light appearance, over a fresh navigation,
    // built while landmarks are recorded. Called once, before anything else.
    virtual void open() = 0;
    // Lets the views update for `seconds` on the event loop, then lays the window out again.
    virtual void settle(double seconds) = 0;
    // The landmarks of the last layout, in points from the window's top-left corner.
    virtual Frames frames() const = 0;
    // The navigation the window shows; the walk changes it as a user would.
    virtual Navigation& navigation() = 0;
    // The model's kept folders, read and replaced in memory as one change (nothing is saved).
    virtual std::vector<RoomConfig> rooms() const = 0;
    virtual void setRooms(std::vector<RoomConfig> rooms) = 0;
    // Test folder `number`: id "workspace-test-<number>", kept nowhere on disk.
    virtual RoomConfig workspaceFolder(int number) const = 0;
    // Closes the window; called once whatever the outcome, also when open() failed.
    virtual void close() = 0;
};

// The check of the main window at its minimum size: opens a folder, a directory in place,
// switches panes and tabs, opens a storage, goes back and scrolls to a row, and checks the
// landmarks after every step. The first check that fails throws an Error with its message;
// when all hold the verdict goes into "workspace-check.txt" and onto `out`.
class NavigationWalk {
public:
    // 169 characters with its line break.
    static constexpr std::string_view verdict =
        "Passed: detail navigation, inline folder expansion and collapse, visible measurements, fixed "
        "controls, file viewport, and scroll restoration at the minimum window size.\n";
    static constexpr std::string_view verdictFile = "workspace-check.txt";
    // The walk's settles add up to this many seconds.
    static constexpr double settleTotal = 7.3;

    // Records landmarks for the whole walk and switches that off again on return; the folder
    // list is put back once the test folders went in, and the stage is closed, whatever the
    // outcome. Nothing reaches `out` and no verdict is written when a check or the write fails.
    static void walk(WalkStage& stage, const std::filesystem::path& directory, std::ostream& out);
};

} // namespace vornhale::shell
