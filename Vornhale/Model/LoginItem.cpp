#include "Vornhale/Model/LoginItem.hpp"

#include <cerrno>
#include <cstdlib>

#include "core/config/VornhalePaths.hpp"
#include "platform/Error.hpp"
#include "platform/Files.hpp"

namespace vornhale {

namespace {

// The program as one argument of Exec: quoted where it holds a reserved character, with the
// quoting's escapes, then written as a string value (whose own escape is the backslash).
std::string execArgument(const std::string& path) {
    static const std::string reserved = " \t\n\"'\\><~|&;$*?#()`";
    bool quote = path.find_first_of(reserved) != std::string::npos || path.find('=') != std::string::npos;
    std::string argument;
    if (quote) argument += '"';
    for (const char c : path) {
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) argument += '\\';
        if (c == '%') argument += '%'; // a field code otherwise
        argument += c;
    }
    if (quote) argument += '"';
    std::string value;
    for (const char c : argument) {
        if (c == '\\') value += '\\';
        value += c;
    }
    return value;
}

} // namespace

std::filesystem::path LoginItem::entryPath() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const std::filesystem::path base =
        config && config[0] == '/' ? std::filesystem::path(config) : VornhalePaths::realHome() / ".config";
    return base / "autostart" / "app.kelvo.vornhale.desktop";
}

std::string LoginItem::entry(const std::filesystem::path& executable) {
    const auto path = executable.string();
    for (const char c : path)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            throw Error("The program's path " + path + " holds a control character and cannot start at login.");
    return "[Desktop Entry]\nType=Application\nName=Vornhale\nExec=" + execArgument(path) +
           "\nX-GNOME-Autostart-enabled=true\n";
}

void LoginItem::set(bool on, const std::filesystem::path& executable) {
    const auto path = entryPath();
    if (!on) {
        std::error_code error;
        std::filesystem::remove(path, error);
        if (error) throw PosixError("The login item " + path.string() + " could not be removed", error.value());
        return;
    }
    const auto text = entry(executable);
    files::makeDirectories(path.parent_path(), 0700);
    files::writeFileAtomic(path, text, 0644);
}

} // namespace vornhale
