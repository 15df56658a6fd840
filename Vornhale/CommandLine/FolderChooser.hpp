#pragma once

#include <filesystem>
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

} // namespace vornhale::CommandLineInterface
