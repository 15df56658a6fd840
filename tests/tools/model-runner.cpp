// model-runner [--container DIR] [--fs-program PATH] [--fp-program PATH]
//
// Plays the window application without windows: starts the app model as the application
// does (app.lock when free, the configuration notification, the one-second timer), prints
// {"appLock": <whether it took app.lock>, "started": true} once started, then as one JSON line
// each on standard output: every new lastError {"lastError": "<text>"}, cleared as a window
// would once shown, on a turn of its own after the model's work that set it; every notice {"notice": "<text>", "path": "<path or null>"}; every new
// trouble of a folder being given back {"leavingTrouble": {"id", "message",
// "needsDestination", "retryAt": <seconds since 1970 or null>}}; every start and end of a
// worth-keeping scan run {"lookingForFolders": <bool>}. On SIGTERM or SIGINT it ends
// with exit 0. Wrong arguments
// exit 64. The container is --container, else $VORNHALE_CONTAINER as the model finds it;
// --fs-program names the vornhale-fs that mounts the folders (else the one beside the runner),
// --fp-program the vornhale-fileprovider that serves File Provider domains. Every change of the
// folders' locations is printed as {"locations": {"<id>": "<path>", ...}}.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>

#include "Vornhale/Model/AppModel.hpp"
#include "Vornhale/Model/Navigation.hpp"
#include "Vornhale/Model/VolumeMount.hpp"
#include "core/config/VornhalePaths.hpp"
#include "fp/System.hpp"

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
        } else if (i + 1 < argc && option == "--fp-program") {
            fp::System::setHostProgram(std::filesystem::path(argv[i + 1]));
        } else {
            std::cerr << "usage: model-runner [--container DIR] [--fs-program PATH] [--fp-program PATH]\n";
            return 64;
        }
    }

    std::mutex printing;
    const auto printLine = [&printing](const nlohmann::json& line) {
        std::lock_guard guard(printing);
        std::cout << line.dump() << std::endl;
    };
    Navigation::shared().observe([&](Navigation::Property property) {
        const auto notice = Navigation::shared().notice();
        if (property != Navigation::Property::notice || !notice) return;
        printLine({{"notice", notice->text},
                   {"path", notice->url ? nlohmann::json(notice->url->string()) : nlohmann::json(nullptr)}});
    });

    AppModel model;
    std::mutex shownLock;
    std::optional<std::string> shown; // the last error printed, to dismiss on the next turn
    std::map<std::string, LeavingTrouble> shownTroubles;
    model.observe([&](ModelProperty property) {
        if (property == ModelProperty::leavingTrouble) {
            const auto troubles = model.leavingTrouble();
            for (const auto& [id, trouble] : troubles) {
                const auto shown = shownTroubles.find(id);
                if (shown != shownTroubles.end() && shown->second == trouble) continue;
                const auto retry = trouble.retryAt ? nlohmann::json(std::chrono::duration_cast<std::chrono::seconds>(
                                                                       trouble.retryAt->time_since_epoch())
                                                                       .count())
                                                   : nlohmann::json(nullptr);
                printLine({{"leavingTrouble",
                            {{"id", id}, {"message", trouble.message}, {"needsDestination", trouble.needsDestination},
                             {"retryAt", retry}}}});
            }
            shownTroubles = troubles;
            return;
        }
        if (property == ModelProperty::lookingForFolders) {
            printLine({{"lookingForFolders", model.lookingForFolders()}});
            return;
        }
        if (property == ModelProperty::locations) {
            auto shownLocations = nlohmann::json::object();
            for (const auto& [id, place] : model.locations()) shownLocations[id] = place.string();
            printLine({{"locations", shownLocations}});
            return;
        }
        if (property != ModelProperty::lastError) return;
        const auto text = model.lastError();
        if (!text) return;
        printLine({{"lastError", *text}});
        std::lock_guard guard(shownLock);
        shown = text;
    });
    model.start();
    printLine({{"started", true}, {"appLock", model.holdsAppLock()}});

    // A window shows an error once the work that set it has let the model go, so the same
    // text set again by that work is not shown twice; once shown, the next failure is new.
    const timespec turn{.tv_sec = 0, .tv_nsec = 100'000'000};
    for (;;) {
        if (sigtimedwait(&stopSignals, nullptr, &turn) > 0) break;
        std::optional<std::string> dismissed;
        {
            std::lock_guard guard(shownLock);
            dismissed = std::exchange(shown, std::nullopt);
        }
        if (!dismissed) continue;
        std::lock_guard main(model.mainThread());
        if (model.lastError() == dismissed) model.setLastError(std::nullopt);
    }
    return 0;
}
