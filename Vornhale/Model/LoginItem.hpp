#pragma once

#include <filesystem>
#include <string>

namespace vornhale {

// The application's entry in the desktop's autostart folder, which starts it at login.
struct LoginItem {
    // $XDG_CONFIG_HOME/autostart/app.kelvo.vornhale.desktop, with ~/.config for an unset variable.
    static std::filesystem::path entryPath();
    // The desktop entry that starts `executable`. Throws Error for a path holding a control
    // character, which no quoting can keep on its one line.
    static std::string entry(const std::filesystem::path& executable);
    // Writes the entry for `executable` atomically (true) or deletes it (false); throws on failure.
    static void set(bool on, const std::filesystem::path& executable);
};

} // namespace vornhale
