#pragma once

#include <filesystem>
#include <string>

namespace vornhale {

// Hands places and addresses to the desktop: the file manager, the user's web browser.
// Nothing here runs a shell or opens a file's own content.
namespace browser {

// Starts `xdg-open` with the one argument (an address or a folder), found on PATH, without a
// shell, and lets it run on its own. False when it could not be started; what the desktop then
// does with the argument is its own affair.
bool open(const std::string& target);

// Shows a file or folder selected in the file manager, never opening a file itself: the file
// manager's ShowItems over the session bus (org.freedesktop.FileManager1), else `xdg-open` of the
// folder itself, or of the folder that holds a file, as a percent-escaped file URI. False when
// neither could be asked.
bool showItem(const std::filesystem::path& item);

} // namespace browser
} // namespace vornhale
