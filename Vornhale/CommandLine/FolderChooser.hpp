#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vornhale::CommandLineInterface {

// Whether this process runs inside the user's graphical login: XDG_SESSION_TYPE is "x11" or
// "wayland" and WAYLAND_DISPLAY or DISPLAY names a display.
bool hasGraphicalLogin();

// Shows the desktop portal's folder chooser (org.freedesktop.portal.FileChooser on the session
// bus), one folder, starting at `start`, with the button `acceptLabel` and `title` as its
// message, and waits for the user; any thread may ask, each wait runs on a context of its own. The folder chosen, as the portal gave it; nothing when the user cancelled,
// no folder came back, or the portal could not be asked or went away.
std::optional<std::filesystem::path> chooseFolder(const std::filesystem::path& start, const std::string& title,
                                                  const std::string& acceptLabel = "Allow");

// The same chooser for one file (not a folder), starting in `start`, `title` as its message.
std::optional<std::filesystem::path> chooseFile(const std::filesystem::path& start, const std::string& title);

// The same chooser asked without waiting, for a thread whose event loop runs GLib's default
// main context (the window application's GUI thread): the call and its answer travel there, and
// `answered` runs there once with what chooseFolder() would have given, never from within the
// constructor. Destroyed before that, the choice answers nothing and lets its connection go.
class FolderChoice {
public:
    using Answered = std::function<void(std::optional<std::filesystem::path> chosen)>;
    FolderChoice(const std::filesystem::path& start, const std::string& title, const std::string& acceptLabel,
                 Answered answered);
    ~FolderChoice();
    FolderChoice(const FolderChoice&) = delete;
    FolderChoice& operator=(const FolderChoice&) = delete;

    bool isAnswered() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace vornhale::CommandLineInterface
