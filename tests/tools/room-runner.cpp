// room-runner --container DIR --room ID [--clock-offset-file PATH]
//
// Serves one kept folder of a container the way the file-system process does, over the tree
// host of Rooms/<id>/tree: builds the folder's engine from config.json, starts it, applies every
// configuration change, nudges it on the folder's command notification, and stops it
// cleanly on SIGTERM or SIGINT (exit 0). A folder that cannot be served exits 1 with the
// reason on standard error; wrong arguments exit 64. With --clock-offset-file the engine's
// clock runs ahead of the system's by the whole seconds the file holds (0 while it is absent),
// so that a test can let waiting times pass at once.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/ConfigStore.hpp"
#include "core/RoomEngine.hpp"
#include "core/VornhalePaths.hpp"
#include "platform/Files.hpp"
#include "platform/Notifications.hpp"
#include "core/TreeHost.hpp"
#include "storage/MemorySecretStore.hpp"

using namespace vornhale;

namespace {

struct Arguments {
    std::string container;
    std::string room;
    std::string clockOffsetFile;
};

std::optional<Arguments> parse(int argc, char** argv) {
    Arguments a;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (i + 1 >= argc) return std::nullopt;
        if (flag == "--container")
            a.container = argv[++i];
        else if (flag == "--room")
            a.room = argv[++i];
        else if (flag == "--clock-offset-file")
            a.clockOffsetFile = argv[++i];
        else
            return std::nullopt;
    }
    if (a.container.empty() || a.room.empty()) return std::nullopt;
    return a;
}

// The name the command line and the application post after dropping a command in the inbox.
std::string commandNotification(const std::string& room) { return "app.kelvo.vornhale.room." + room; }

int serve(const Arguments& args, const sigset_t& stopSignals) {
    VornhalePaths::setContainerOverride(fs::path(args.container));
    const AppConfig config = ConfigStore::load(VornhalePaths::configURL());
    const auto room = config.room(args.room);
    if (!room) {
        std::cerr << "room-runner: config.json has no folder " << args.room << "\n";
        return 1;
    }

    std::shared_ptr<RoomEngine> engine;
    try {
        const RoomLayout layout(VornhalePaths::roomURL(room->id));
        RoomEngine::Options options;
        if (!args.clockOffsetFile.empty())
            options.clock = [file = fs::path(args.clockOffsetFile)] {
                std::int64_t offset = 0;
                try {
                    if (const auto text = files::readFileIfExists(file)) offset = std::stoll(std::string(text->begin(), text->end()));
                } catch (const std::exception&) {
                }
                return RoomEngine::Options::systemClock() + offset;
            };
        engine = RoomEngine::create(layout, *room, config.providers, config.paused,
                                    std::make_shared<TreeHost>(layout.tree()), std::make_shared<MemorySecretStore>(),
                                    options);
    } catch (const std::exception& e) {
        std::cerr << "room-runner: " << e.what() << "\n";
        return 1;
    }
    engine->start();

    const std::string id = room->id;
    auto configObserver = ConfigStore::observeChanges([engine, id] {
        const AppConfig changed = ConfigStore::load(VornhalePaths::configURL());
        if (auto current = changed.room(id)) engine->apply(*current, changed.providers, changed.paused);
    });
    Notifications notifications(VornhalePaths::notifyURL());
    auto commandObserver =
        notifications.observe({commandNotification(id)}, [engine](const std::string&) { engine->nudge(); });

    int signal = 0;
    while (sigwait(&stopSignals, &signal) != 0) {
    }
    // No more configuration or commands once stopping has begun.
    commandObserver->stop();
    configObserver->stop();
    engine->stop();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // Blocked before any thread starts, so every thread inherits the mask and only sigwait sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    const auto args = parse(argc, argv);
    if (!args) {
        std::cerr << "usage: room-runner --container DIR --room ID [--clock-offset-file PATH]\n";
        return 64;
    }
    try {
        return serve(*args, stopSignals);
    } catch (const std::exception& e) {
        std::cerr << "room-runner: " << e.what() << "\n";
        return 1;
    }
}
