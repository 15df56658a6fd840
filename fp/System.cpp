/*
 * Keeps the process-wide paths and host arguments behind one mutex, with getters that return
 * copies. The roots must be set before they are read, or the getters throw; the host program has a
 * fallback beside the running executable.
 */
#include "fp/System.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>

#include "platform/Error.hpp"

namespace vornhale::fp {

namespace {

struct Settings {
    std::mutex mutex;
    std::optional<fs::path> fileProviderRoot;
    std::optional<fs::path> cloudStorageRoot;
    std::optional<fs::path> hostProgram;
    std::vector<std::string> hostArguments;
};

Settings& settings() {
    static Settings shared;
    return shared;
}

// On Linux this link names the process's own executable, whatever the working directory or
// argv[0].
fs::path runningProgram() {
    std::error_code error;
    const auto path = fs::read_symlink("/proc/self/exe", error);
    if (error) throw Error("The running program cannot be found: " + error.message());
    return path;
}

} // namespace

// Both roots change under one lock, and a later call replaces the earlier pair.
void System::setRoots(fs::path fileProviderRoot, fs::path cloudStorageRoot) {
    std::lock_guard lock(settings().mutex);
    settings().fileProviderRoot = std::move(fileProviderRoot);
    settings().cloudStorageRoot = std::move(cloudStorageRoot);
}

fs::path System::fileProviderRoot() {
    std::lock_guard lock(settings().mutex);
    if (!settings().fileProviderRoot) throw Error("The File Provider roots are not set.");
    return *settings().fileProviderRoot;
}

fs::path System::cloudStorageRoot() {
    std::lock_guard lock(settings().mutex);
    if (!settings().cloudStorageRoot) throw Error("The File Provider roots are not set.");
    return *settings().cloudStorageRoot;
}

void System::setHostProgram(fs::path program, std::vector<std::string> extraArguments) {
    std::lock_guard lock(settings().mutex);
    settings().hostProgram = std::move(program);
    settings().hostArguments = std::move(extraArguments);
}

fs::path System::hostProgram() {
    {
        std::lock_guard lock(settings().mutex);
        if (settings().hostProgram) return *settings().hostProgram;
    }
    // With /opt/x/bin/tool running, this gives /opt/x/bin/vornhale-fileprovider. The lock is
    // already released, as no setting is needed here.
    return runningProgram().parent_path() / "vornhale-fileprovider";
}

std::vector<std::string> System::hostArguments() {
    std::lock_guard lock(settings().mutex);
    return settings().hostArguments;
}

fs::path System::autostartEntryPath() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // An unset, empty or relative XDG_CONFIG_HOME is passed over. The fallback lies beside the
    // cloud storage root: /home/u/Cloud gives /home/u/.config. Only that branch needs the roots to
    // be set, and it takes the settings lock itself, so the mutex must not be held here.
    const fs::path base = config && config[0] == '/' ? fs::path(config) : cloudStorageRoot().parent_path() / ".config";
    return base / "autostart" / "app.kelvo.vornhale.fileprovider.desktop";
}

} // namespace vornhale::fp
