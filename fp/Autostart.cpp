/*
 * Manages the desktop entry that runs the host program with --present-all at login, written when
 * absent and deleted on request.
 */
#include "fp/Autostart.hpp"

#include "fp/System.hpp"
#include "platform/DesktopEntry.hpp"
#include "platform/Files.hpp"

namespace vornhale::fp {

std::string Autostart::entry(const std::filesystem::path& hostProgram) {
    return "[Desktop Entry]\nType=Application\nName=Vornhale File Provider\nExec=" +
           desktop::execArgument(hostProgram.string(), "present its folders at login") +
           " --present-all\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n";
}

void Autostart::ensure() {
    const auto path = System::autostartEntryPath();
    std::error_code error;
    // An existing file stays whatever it contains; a failed check counts as absent, so the write
    // is still tried.
    if (std::filesystem::exists(path, error)) return;
    // Absolute, since a relative path would depend on the login session's working directory.
    const auto text = entry(std::filesystem::absolute(System::hostProgram()));
    files::makeDirectories(path.parent_path(), 0700);
    files::writeFileAtomic(path, text, 0644);
}

void Autostart::remove() {
    const auto path = System::autostartEntryPath();
    std::error_code error;
    // A missing file sets no error, so removing twice succeeds.
    std::filesystem::remove(path, error);
    if (error) throw PosixError("The login entry " + path.string() + " could not be removed", error.value());
}

} // namespace vornhale::fp
