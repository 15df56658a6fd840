/*
 * Turns starting at login on or off by writing or deleting one desktop entry in the user's
 * autostart folder; the file's presence is the only state.
 */
#include "Vornhale/Model/LoginItem.hpp"

#include <cerrno>
#include <cstdlib>

#include "core/config/VornhalePaths.hpp"
#include "platform/DesktopEntry.hpp"
#include "platform/Error.hpp"
#include "platform/Files.hpp"

namespace vornhale {

std::filesystem::path LoginItem::entryPath() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // An empty or relative value is ignored like an unset one, so the entry does not depend on the
    // working directory.
    const std::filesystem::path base =
        config && config[0] == '/' ? std::filesystem::path(config) : VornhalePaths::realHome() / ".config";
    return base / "autostart" / "app.kelvo.vornhale.desktop";
}

std::string LoginItem::entry(const std::filesystem::path& executable) {
    return "[Desktop Entry]\nType=Application\nName=Vornhale\nExec=" +
           desktop::execArgument(executable.string(), "start at login") +
           "\nX-GNOME-Autostart-enabled=true\n";
}

void LoginItem::set(bool on, const std::filesystem::path& executable) {
    const auto path = entryPath();
    if (!on) {
        std::error_code error;
        // Removing a missing file is no error, so switching off twice succeeds.
        std::filesystem::remove(path, error);
        if (error) throw PosixError("The login item " + path.string() + " could not be removed", error.value());
        return;
    }
    // Built first: a path that cannot be quoted throws before anything on disk changes.
    const auto text = entry(executable);
    files::makeDirectories(path.parent_path(), 0700);
    files::writeFileAtomic(path, text, 0644);
}

} // namespace vornhale
