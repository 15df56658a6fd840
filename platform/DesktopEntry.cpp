/*
 * Builds an Exec argument in two passes, quoting first and string escaping second, because a
 * reader of the entry undoes them in the opposite order.
 */
#include "platform/DesktopEntry.hpp"

#include "platform/Error.hpp"

namespace vornhale::desktop {

std::string execArgument(const std::string& path, const std::string& what) {
    for (const char c : path)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            throw Error("The program's path " + path + " holds a control character and cannot " + what + ".");
    static const std::string reserved = " \t\n\"'\\><~|&;$*?#()`";
    const bool quote = path.find_first_of(reserved) != std::string::npos || path.find('=') != std::string::npos;
    std::string argument;
    if (quote) argument += '"';
    for (const char c : path) {
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) argument += '\\';
        if (c == '%') argument += '%'; // a field code otherwise
        argument += c;
    }
    if (quote) argument += '"';
    std::string value;
    // Backslashes the quoting added are doubled too: /opt/a$b is "/opt/a\$b" after the first pass
    // and "/opt/a\\$b" after this one.
    for (const char c : argument) {
        if (c == '\\') value += '\\';
        value += c;
    }
    return value;
}

} // namespace vornhale::desktop
