// room-runner --container DIR --room ID [--clock-offset-file PATH] [--tend-interval SECONDS]
//             [--hold-uploads-while PATH] [--hold-stored-uploads-while PATH]
//             [--hold-downloads-while PATH] [--secrets FILE]
//
// Serves one kept folder of a container the way the file-system process does, over the tree
// host of Rooms/<id>/tree: builds the folder's engine from config.json, starts it, applies every
// configuration change, nudges it on the folder's command notification, and stops it
// cleanly on SIGTERM or SIGINT (exit 0). A folder that cannot be served exits 1 with the
// reason on standard error; wrong arguments exit 64. With --clock-offset-file the engine's
// clock runs ahead of the system's by the whole seconds the file holds (0 while it is absent),
// so that a test can let waiting times pass at once. --tend-interval sets how often the inbox
// is tended while uploads run. With --hold-uploads-while every upload of the folder's content
// to a local-folder storage waits before it writes while PATH exists, so that a test can keep uploads under way
// for as long as it looks and then let them go by removing the file; --hold-stored-uploads-while
// holds them the same way once their object is written, before the engine hears of it, so
// that a test can end the runner between an upload and its record; --hold-downloads-while
// does the same for every download of the folder's content from it. --secrets names a JSON
// object from secret name to text, which the engine's secret store holds in memory.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/config/ConfigStore.hpp"
#include "core/engine/RoomEngine.hpp"
#include "core/config/VornhalePaths.hpp"
#include "platform/Files.hpp"
#include "platform/Notifications.hpp"
#include "core/tree/TreeHost.hpp"
#include "storage/LocalFolderProvider.hpp"
#include "storage/MemorySecretStore.hpp"
#include "storage-drives/VornhaleStorageDrives.hpp"
#include "storage-http/VornhaleStorageHTTP.hpp"
#include "storage-sftp/VornhaleStorageSFTP.hpp"
#include "storage/ProviderRegistry.hpp"

using namespace vornhale;

namespace {

struct Arguments {
    std::string container;
    std::string room;
    std::string clockOffsetFile;
    std::optional<double> tendInterval;
    std::string holdFile;
    std::string holdStoredFile;
    std::string holdDownloadsFile;
    std::string secretsFile;
};

// A local-folder storage whose uploads of the folder's content wait while one hold file
// exists (before they write, or once they have written) and whose downloads of it wait while
// another does; the note at the storage's top
// and the record's copy go as usual, so that only the content's transfers stand still. The
// wait polls: the file is removed by another process, and the engine's stop ends it as a
// cancellation.
class HeldLocalFolder : public LocalFolderProvider {
public:
    HeldLocalFolder(const ProviderConfig& config, fs::path holdUploads, fs::path holdStored, fs::path holdDownloads)
        : LocalFolderProvider(config), holdUploads_(std::move(holdUploads)), holdStored_(std::move(holdStored)),
          holdDownloads_(std::move(holdDownloads)) {}

    std::optional<std::string> upload(const std::string& key, const fs::path& file, std::int64_t size,
                                      const UploadProgress& progress, std::stop_token stop = {}) override {
        wait(holdUploads_, key, stop);
        auto ref = LocalFolderProvider::upload(key, file, size, progress, stop);
        wait(holdStored_, key, stop);
        return ref;
    }
    Bytes download(const std::string& key, const std::optional<std::string>& ref, ByteRange range,
                   std::stop_token stop = {}) override {
        wait(holdDownloads_, key, stop);
        return LocalFolderProvider::download(key, ref, range, stop);
    }
    Bytes download(const std::string& key, const std::optional<std::string>& ref, std::stop_token stop = {}) override {
        wait(holdDownloads_, key, stop);
        return LocalFolderProvider::download(key, ref, stop);
    }

private:
    static void wait(const fs::path& hold, const std::string& key, const std::stop_token& stop) {
        const std::string name = fs::path(key).filename().string();
        if (hold.empty() || key == "README.md" || name == ".vornhale-state.sqlite") return;
        std::error_code ec;
        while (fs::exists(hold, ec)) {
            if (stop.stop_requested()) throw OperationCancelled();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    fs::path holdUploads_;
    fs::path holdStored_;
    fs::path holdDownloads_;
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
        else if (flag == "--tend-interval") {
            try {
                std::size_t used = 0;
                const std::string text = argv[++i];
                a.tendInterval = std::stod(text, &used);
                if (used != text.size() || !(*a.tendInterval >= 0)) return std::nullopt;
            } catch (const std::exception&) {
                return std::nullopt;
            }
        } else if (flag == "--hold-uploads-while")
            a.holdFile = argv[++i];
        else if (flag == "--hold-stored-uploads-while")
            a.holdStoredFile = argv[++i];
        else if (flag == "--hold-downloads-while")
            a.holdDownloadsFile = argv[++i];
        else if (flag == "--secrets")
            a.secretsFile = argv[++i];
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
    VornhaleStorageHTTP::registerIn(ProviderRegistry::shared());
    drives::VornhaleStorageDrives::registerIn(ProviderRegistry::shared());
    VornhaleStorageSFTP::registerIn(ProviderRegistry::shared());
    if (!args.holdFile.empty() || !args.holdStoredFile.empty() || !args.holdDownloadsFile.empty())
        ProviderRegistry::shared().registerFactory(
            ProviderKind::localFolder,
            [up = fs::path(args.holdFile), stored = fs::path(args.holdStoredFile),
             down = fs::path(args.holdDownloadsFile)](const ProviderConfig& config, std::shared_ptr<SecretStore>)
                -> std::shared_ptr<StorageProvider> { return std::make_shared<HeldLocalFolder>(config, up, stored, down); });
    const AppConfig config = ConfigStore::load(VornhalePaths::configURL());
    const auto room = config.room(args.room);
    if (!room) {
        std::cerr << "room-runner: config.json has no folder " << args.room << "\n";
        return 1;
    }

    std::shared_ptr<RoomEngine> engine;
    try {
        auto secrets = std::make_shared<MemorySecretStore>();
        if (!args.secretsFile.empty()) {
            const auto given = nlohmann::json::parse(files::readFile(args.secretsFile));
            for (const auto& [name, value] : given.items()) secrets->setSecret(value.get<std::string>(), name);
        }
        const RoomLayout layout(VornhalePaths::roomURL(room->id));
        RoomEngine::Options options;
        if (args.tendInterval) options.tendInterval = *args.tendInterval;
        if (!args.clockOffsetFile.empty())
            options.clock = [file = fs::path(args.clockOffsetFile)] {
                std::int64_t offset = 0;
                try {
                    if (const auto text = files::readFileIfExists(file))
                        offset = std::stoll(std::string(text->begin(), text->end()));
                } catch (const std::exception&) {
                }
                return RoomEngine::Options::systemClock() + offset;
            };
        engine = RoomEngine::create(layout, *room, config.providers, config.paused,
                                    std::make_shared<TreeHost>(layout.tree()), secrets,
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
        std::cerr << "usage: room-runner --container DIR --room ID [--clock-offset-file PATH] [--tend-interval SECONDS]"
                     " [--hold-uploads-while PATH] [--hold-stored-uploads-while PATH] [--hold-downloads-while PATH]"
                     " [--secrets FILE]\n";
        return 64;
    }
    try {
        return serve(*args, stopSignals);
    } catch (const std::exception& e) {
        std::cerr << "room-runner: " << e.what() << "\n";
        return 1;
    }
}
