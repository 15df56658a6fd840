#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vornhale::fp {

namespace fs = std::filesystem;

// Where the framework keeps its state, set by each program at its start: the registry's
// root (<container>/FileProvider) and the folder the domains are shown in
// (<real home>/CloudStorage). The host program the domain manager starts is the one beside
// the running program unless a test names another (with arguments of its own).
class System {
public:
    System() = delete;

    static void setRoots(fs::path fileProviderRoot, fs::path cloudStorageRoot);
    // Throw Error when the program has not set them.
    static fs::path fileProviderRoot();
    static fs::path cloudStorageRoot();

    static void setHostProgram(fs::path program, std::vector<std::string> extraArguments = {});
    static fs::path hostProgram();
    static std::vector<std::string> hostArguments();

    // $XDG_CONFIG_HOME/autostart/app.kelvo.vornhale.fileprovider.desktop (an unset or relative
    // variable means <real home>/.config).
    static fs::path autostartEntryPath();
};

} // namespace vornhale::fp
