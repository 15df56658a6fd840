#pragma once

#include <filesystem>
#include <string>

namespace vornhale::fp {

// The login entry that presents every domain again (`--present-all`): it exists exactly
// while a domain is registered.
class Autostart {
public:
    Autostart() = delete;

    // The entry for the host program; throws Error for a path holding a control character.
    static std::string entry(const std::filesystem::path& hostProgram);
    // Writes the entry when it is missing.
    static void ensure();
    // Deletes it when it is there.
    static void remove();
};

} // namespace vornhale::fp
