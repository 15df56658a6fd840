// Vornhale: the window application, and the command line when started as vornhale or with a
// command word. The window lives in a module of its own beside the program, loaded only when a
// window opens, so the command line starts without Qt's libraries.
#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "Vornhale/Model/VolumeMount.hpp"
#include "Vornhale/Shell/ProgramEntry.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* moduleName = "libvornhale-window.so";

// Beside the program in a build, in lib/vornhale beside its bin when installed.
std::vector<fs::path> modulePlaces() {
    const fs::path program = vornhale::thisExecutable();
    if (program.empty()) return {};
    const fs::path folder = program.parent_path();
    return {folder / moduleName, folder.parent_path() / "lib" / "vornhale" / moduleName};
}

int openWindow(int argc, char** argv) {
    std::string failure = "it was not found beside the program";
    for (const fs::path& place : modulePlaces()) {
        std::error_code error;
        if (!fs::exists(place, error)) continue;
        void* module = ::dlopen(place.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module) {
            const char* why = ::dlerror();
            failure = why ? why : place.string();
            break;
        }
        using Entry = int (*)(int, char**);
        const auto entry = reinterpret_cast<Entry>(::dlsym(module, "vornhaleWindowMain"));
        if (!entry) {
            failure = place.string() + " has no window in it";
            break;
        }
        return entry(argc, argv);
    }
    std::fprintf(stderr, "Vornhale: the window application could not be loaded: %s\n", failure.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv) { vornhale::shell::runProgram(argc, argv, openWindow); }
