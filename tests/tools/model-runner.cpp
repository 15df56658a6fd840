// model-runner [--container DIR] [--fs-program PATH]
//
// Plays the window application without windows: starts the app model as the application
// does (app.lock when free, the configuration notification, the one-second timer), prints
// {"appLock": <whether it took app.lock>, "started": true} once started, then every new lastError as one JSON line {"lastError": "<text>"} on standard output and clears
// it as a window would once shown, and on SIGTERM or SIGINT ends with exit 0. Wrong arguments
// exit 64. The container is --container, else $VORNHALE_CONTAINER as the model finds it;
// --fs-program names the vornhale-fs that mounts the folders (else the one beside the runner).
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "Vornhale/Model/AppModel.hpp"
#include "Vornhale/Model/VolumeMount.hpp"
#include "core/config/VornhalePaths.hpp"

using namespace vornhale;

int main(int argc, char** argv) {
    // Blocked before any thread starts, so every thread inherits the mask and only sigwait sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    for (int i = 1; i < argc; i += 2) {
        const std::string option = argv[i];
        if (i + 1 < argc && option == "--container") {
            VornhalePaths::setContainerOverride(std::filesystem::path(argv[i + 1]));
        } else if (i + 1 < argc && option == "--fs-program") {
            FileSystemSetup::current().program = std::filesystem::path(argv[i + 1]);
        } else {
            std::cerr << "usage: model-runner [--container DIR] [--fs-program PATH]\n";
            return 64;
        }
    }

    AppModel model;
    model.observe([&model](ModelProperty property) {
        if (property != ModelProperty::lastError) return;
        const auto text = model.lastError();
        if (!text) return;
        std::cout << nlohmann::json{{"lastError", *text}}.dump() << std::endl;
        model.setLastError(std::nullopt); // shown: the next failure, even the same one, is new
    });
    model.start();
    std::cout << nlohmann::json{{"started", true}, {"appLock", model.holdsAppLock()}}.dump() << std::endl;

    int signal = 0;
    while (sigwait(&stopSignals, &signal) != 0) {
    }
    return 0;
}
