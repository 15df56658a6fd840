// put-back-runner --container DIR --room ID [--fs-program PATH] [--to DIR] [--kill-after POINT]
//
// Gives a kept folder back in a process of its own, as the application or the command line
// does, printing each step as one JSON line {"step": "<text>", "short": "<text or null>"} and
// {"done": true} at the end (or {"error": "<text>"} and exit 1). With --kill-after the process
// ends itself with SIGKILL at that point: "unmount" (the volume is gone, the engine about to
// work), "fetch" (the freed files are back), "rename" (the tree was just renamed to its place)
// or "marker" (the marker is written, the copies at the storages about to go). Wrong
// arguments exit 64.
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "Vornhale/Model/PutBack.hpp"
#include "Vornhale/Model/VolumeMount.hpp"
#include "core/config/ConfigStore.hpp"
#include "core/config/VornhalePaths.hpp"

using namespace vornhale;

namespace {
std::string killAfter;
}

// The put-back renames the tree with rename(2); this wrapper lets the call through and, when
// asked to, ends the process right after the tree went, before anything else happens.
extern "C" int rename(const char* from, const char* to) {
    using Rename = int (*)(const char*, const char*);
    static const auto real = reinterpret_cast<Rename>(::dlsym(RTLD_NEXT, "rename"));
    const int result = real(from, to);
    if (result == 0 && killAfter == "rename" && std::string_view(from).ends_with("/tree")) ::raise(SIGKILL);
    return result;
}

int main(int argc, char** argv) {
    std::string room;
    std::optional<std::filesystem::path> destination;
    for (int i = 1; i < argc; i += 2) {
        const std::string option = argv[i];
        if (i + 1 >= argc) {
            std::cerr << "usage: put-back-runner --container DIR --room ID [--fs-program PATH] [--to DIR] [--kill-after POINT]\n";
            return 64;
        }
        const std::string value = argv[i + 1];
        if (option == "--container") VornhalePaths::setContainerOverride(std::filesystem::path(value));
        else if (option == "--room") room = value;
        else if (option == "--fs-program") FileSystemSetup::current().program = std::filesystem::path(value);
        else if (option == "--to") destination = std::filesystem::path(value);
        else if (option == "--kill-after") killAfter = value;
        else return 64;
    }
    const auto config = ConfigStore::load(VornhalePaths::configURL());
    const auto kept = config.room(room);
    if (!kept) {
        std::cout << nlohmann::json{{"error", "no such folder"}}.dump() << std::endl;
        return 1;
    }
    bool unmounted = false;
    const auto progress = [&](const ProgressStep& step) {
        if (killAfter == "unmount" && unmounted) ::raise(SIGKILL);
        if (killAfter == "fetch" && step.text == "Checking the files on this computer\u2026") ::raise(SIGKILL);
        if (killAfter == "marker" && step.shortText == "Removing copies") ::raise(SIGKILL);
        unmounted = unmounted || step.shortText == "Unmounting";
        std::cout << nlohmann::json{{"step", step.text},
                                    {"short", step.shortText ? nlohmann::json(*step.shortText) : nlohmann::json(nullptr)}}
                         .dump()
                  << std::endl;
    };
    try {
        putBack(*kept, config.providers, destination, progress);
    } catch (const std::exception& e) {
        std::cout << nlohmann::json{{"error", e.what()}}.dump() << std::endl;
        return 1;
    }
    std::cout << nlohmann::json{{"done", true}}.dump() << std::endl;
    return 0;
}
