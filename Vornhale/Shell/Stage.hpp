#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QRectF>

#include "Vornhale/Model/AppModel.hpp"
#include "Vornhale/Model/Navigation.hpp"
#include "Vornhale/Shell/LaunchMode.hpp"
#include "Vornhale/Shell/SectionViews.hpp"
#include "Vornhale/UI/Theme.hpp"
#include "platform/Error.hpp"

class QWidget;

namespace vornhale::shell {

// A failure of the stage itself: an image it could not make, or a check of its own that did
// not hold. what() is the whole sentence the stage prints.
class StageError : public Error {
public:
    explicit StageError(const std::string& message) : Error(message) {}
    // An image that could not be made or encoded.
    static StageError fileNotSaved() { return StageError("The file couldn\u2019t be saved."); }
};

// Throws a StageError with `message` when `condition` is false.
void expect(bool condition, const std::string& message);

// A named view of the stage's pictures, made when it is offered.
struct Scene {
    std::string name;
    std::function<QWidget*()> make;
};

// One view hosted in an off-screen window in one appearance: a frameless, translucent top-level
// far off the screen, shown on the offscreen platform (so the views run their show actions) and
// drawn as the active window. It records the landmarks the views publish while recording is on.
class Stage {
public:
    static constexpr double captureSettle = 1.2;
    static constexpr double imageScale = 2;
    static constexpr int offscreenOrigin = -20000;

    // Takes the view; the window is fitted to it but not yet settled.
    Stage(QWidget* view, ui::Appearance appearance);
    ~Stage();
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;

    // Freshens the model's statuses, lets the views run on the event loop for `seconds` on a
    // steady timer, then fits the window to the view again and lays it out at once.
    void settle(double seconds);
    // Writes the hosted view as a PNG of two pixels per whole point, transparent outside what
    // the views draw. A missing folder fails with the open's PosixError; an image that cannot be
    // made or encoded with StageError::fileNotSaved().
    void writeImage(const std::filesystem::path& file) const;
    // The landmarks of the last layout, in points from the view's top-left corner.
    std::map<std::string, QRectF> frames() const;
    // Closes and drops the window; the stage is not used afterwards.
    void close();
    bool isOpen() const { return window_ != nullptr; }

    QWidget& window() const { return *window_; }
    QWidget& view() const { return *view_; }

    // The view's fitting size in whole points: its hint, its height for that width where the
    // layout trades one for the other.
    static QSize fittingSize(const QWidget& window);

    // `directory`/`name`-`suffix`.png: the view settled for 1.2 s and written; the window is
    // closed after a successful write and left open when the write fails.
    static void capture(QWidget* view, const std::string& name, ui::Appearance appearance,
                        const std::filesystem::path& directory, const std::string& suffix);

    // A fresh navigation preset in order: the section (when it differs), the folder, the storage,
    // nothing expanded, no suggestions shown.
    static std::unique_ptr<Navigation> navigation(Navigation::Section section, std::optional<std::string> folder,
                                                  std::optional<std::string> storage);

    // Test folder `number`: "workspace-test-<n>", "Folder <n>", a File Provider folder at
    // "<real home>/Folder <n>" with no storages. Nothing is made on disk.
    static RoomConfig workspaceFolder(int number);
    // The shared model's folders replaced as one change, storages and pause unchanged; nothing saved.
    static void setRooms(std::vector<RoomConfig> rooms);
    // Every present status stamped as just written, so that demo folders keep counting as running.
    static void freshenStatuses(AppModel& model);

    // The stage's entry for --snapshot and --stability: renders, reports and walks into the
    // folder `location` names, and gives the process's exit code. A failure is one line on
    // standard error and exit code 1.
    static int run(const std::string& location, LaunchMode::Kind mode, const SectionViews& views);

private:
    std::unique_ptr<QWidget> window_;
    QWidget* view_;
};

} // namespace vornhale::shell
