/*
 * Drives a window through a fixed script of navigation changes and throws at the first landmark
 * that is missing, left over or moved. Walk changes the Navigation, lets the stage settle, then
 * reads a new map of named rectangles to hold against an earlier one. Its four steps share that
 * Navigation and must run in order, since backToFolders() expects the pane and the open directory
 * that folderPage() left behind. Cleanup surrounds them, so the stage is put back after a throw as
 * well.
 */
#include "Vornhale/Shell/NavigationWalk.hpp"

#include <optional>

#include "Vornhale/UI/Landmark.hpp"
#include "platform/Files.hpp"

namespace vornhale::shell {

namespace {

using Frames = WalkStage::Frames;
using Section = Navigation::Section;

// Two settles of 0.4 and thirteen of 0.5 make the 7.3 seconds of settleTotal in the header; a
// settle added, removed or changed has to be carried over there by hand.
constexpr double setUpSettle = 0.4;
constexpr double stepSettle = 0.5;
// The scroll target is number 8, so there must be at least that many; the later ones put content
// below it.
constexpr int testFolders = 16;
constexpr double fileListHeight = 224;
constexpr double scrolledRowTop = 180;

void check(bool holds, const std::string& message) {
    if (!holds) throw Error(message);
}

bool present(const Frames& frames, const std::string& name) { return frames.contains(name); }

// Equal in all four numbers, or absent both times. Exactly: the rectangles' own comparison
// would forgive a fraction of a point.
bool same(const Frames& before, const Frames& now, const std::string& name) {
    const auto was = before.find(name);
    const auto is = now.find(name);
    // Two absent landmarks count as unmoved, so a caller that needs the landmark to exist also has
    // to ask present().
    if (was == before.end() || is == now.end()) return was == before.end() && is == now.end();
    const QRectF& a = was->second;
    const QRectF& b = is->second;
    return a.x() == b.x() && a.y() == b.y() && a.width() == b.width() && a.height() == b.height();
}

// What the walk holds until it returns, however it returns: the landmark switch, the window,
// and the model's own folders once the test folders went in.
class Cleanup {
public:
    // The switch goes on before the stage opens, because the window has to be built while
    // landmarks are recorded.
    explicit Cleanup(WalkStage& stage) : stage_(stage) { ui::landmarkRecording = true; }
    ~Cleanup() {
        // The folders go back while the stage is still open. Without a keepRooms() call there is
        // nothing to put back and the list is left alone.
        if (saved_) stage_.setRooms(*saved_);
        stage_.close();
        ui::landmarkRecording = false;
    }
    Cleanup(const Cleanup&) = delete;
    Cleanup& operator=(const Cleanup&) = delete;

    void keepRooms(std::vector<RoomConfig> rooms) { saved_ = std::move(rooms); }

private:
    WalkStage& stage_;
    std::optional<std::vector<RoomConfig>> saved_;
};

class Walk {
public:
    explicit Walk(WalkStage& stage) : stage_(stage), navigation_(stage.navigation()) {}

    // Ends with "atlas" expanded and the Settings pane showing, which backToFolders() later
    // expects to find again.
    void folderPage() {
        check(present(settled(setUpSettle), "folder-row/demo-projects"), "The Folders list is missing.");
        navigation_.openFolder("demo-projects");
        const Frames before = settled(stepSettle);
        check(present(before, "files-row/atlas"), "The folder did not open at its root.");
        const auto scroll = before.find("files-scroll");
        check(scroll != before.end() && scroll->second.height() >= fileListHeight,
              "The file list does not fill the small window.");

        // `before` stays the baseline for the rest of this method, so the rectangles must match
        // the first layout and not merely the previous one.
        navigation_.setExpandedFolderPaths({"atlas"});
        Frames now = settled(stepSettle);
        check(same(before, now, "files-row/atlas"), "The parent row moved when expanded.");
        check(present(now, "files-row/atlas/src"), "The file list did not open the directory in place.");
        for (const std::string name : {"section-back", "page-header", "files-columns"})
            check(present(before, name) && present(now, name) && same(before, now, name),
                  "The " + name + " moved while browsing into a directory.");

        if (navigation_.folderPane() != FolderPagePane::settings) navigation_.setFolderPane(FolderPagePane::settings);
        now = settled(stepSettle);
        check(present(now, "page-rules"), "Folder settings did not show the rules.");
        check(!present(now, "files-scroll"), "The file list is still present in Settings.");
        check(same(before, now, "page-header"), "Folder actions moved in Settings.");
    }

    void storagePage() {
        navigation_.openStorage("demo-nas");
        const Frames opened = settled(stepSettle);
        check(present(opened, "storage-page-header") && present(opened, "storage-page-room"),
              "Storage did not open at Overview.");
        check(present(opened, "storage-page-speed"), "Connection measurements are hidden.");

        if (navigation_.storagePane() != StoragePagePane::settings)
            navigation_.setStoragePane(StoragePagePane::settings);
        const Frames now = settled(stepSettle);
        check(present(now, "storage-page-settings"), "Storage settings are missing.");
        check(same(opened, now, "storage-page-header"), "Storage actions moved in Settings.");

        navigation_.back();
        check(present(settled(stepSettle), "storage-row/demo-nas"), "Back did not return to the Storage list.");
    }

    // Comes from the Storage list and proves that the folder's page kept its pane and its expanded
    // directory while the other section was shown.
    void backToFolders() {
        navigation_.setSection(Section::folders);
        check(present(settled(stepSettle), "page-rules"), "Switching tabs lost the folder's active pane.");
        if (navigation_.folderPane() != FolderPagePane::files) navigation_.setFolderPane(FolderPagePane::files);
        check(present(settled(stepSettle), "files-row/atlas/src"), "Switching panes lost the open directory.");
        navigation_.setExpandedFolderPaths({});
        check(!present(settled(stepSettle), "files-row/atlas/src"),
              "Collapsing the directory did not hide its children.");
        navigation_.back();
        check(present(settled(stepSettle), "folder-row/demo-projects"), "Back did not return to Folders.");
    }

    // With the test folders appended, which `cleanup` takes out again.
    void scrollRestoration(Cleanup& cleanup) {
        std::vector<RoomConfig> rooms = stage_.rooms();
        // Saved before the list is replaced, so a check that fails further down still gets the
        // original folders back.
        cleanup.keepRooms(rooms);
        for (int number = 1; number <= testFolders; ++number) rooms.push_back(stage_.workspaceFolder(number));
        stage_.setRooms(std::move(rooms));
        stage_.settle(setUpSettle);

        const std::string row = "folder-row/workspace-test-8";
        navigation_.setFoldersScrollID("workspace-test-8");
        Frames now = settled(stepSettle);
        const auto scrolled = now.find(row);
        // The end test comes first because the iterator may only be read when the row was found.
        check(scrolled != now.end() && scrolled->second.y() < scrolledRowTop,
              "The Folders list did not scroll to the requested row.");
        // Copied out, as assigning `now` again below invalidates `scrolled`.
        const double top = scrolled->second.y();

        navigation_.openFolder("workspace-test-8");
        // Gives the folder page time to replace the list; going back at once would not test a
        // restored position.
        stage_.settle(stepSettle);
        navigation_.back();
        now = settled(stepSettle);
        const auto restored = now.find(row);
        // Exact equality: a list that comes back even half a point off fails.
        check(restored != now.end() && restored->second.y() == top,
              "Back did not restore the Folders list scroll position.");
    }

private:
    // frames() describes the last layout, so settling has to come first or the map would show the
    // state before the change.
    Frames settled(double seconds) {
        stage_.settle(seconds);
        return stage_.frames();
    }

    WalkStage& stage_;
    Navigation& navigation_;
};

} // namespace

void NavigationWalk::walk(WalkStage& stage, const std::filesystem::path& directory, std::ostream& out) {
    // Built before open(), so its destructor also closes the stage when open() throws.
    Cleanup cleanup(stage);
    stage.open();
    Walk walk(stage);
    walk.folderPage();
    walk.storagePage();
    walk.backToFolders();
    walk.scrollRestoration(cleanup);
    // Written before anything is printed: if the write throws, `out` stays empty.
    files::writeFileAtomic(directory / verdictFile, verdict, 0644);
    out << verdict << "\n";
    out.flush();
}

} // namespace vornhale::shell
