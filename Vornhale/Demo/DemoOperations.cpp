// The model's demo-aware operations that land in the made-up world: keeping a new folder,
// a storage's test, and the seam through which the model reaches the world.
#include <algorithm>
#include <chrono>
#include <exception>

#include "Vornhale/Demo/Demo.hpp"
#include "core/config/VornhalePaths.hpp"
#include "platform/Log.hpp"
#include "storage/StorageProvider.hpp"

namespace vornhale {

namespace {

// The pretended durations, in seconds, of keeping a folder and of testing a storage.
constexpr std::chrono::duration<double> keepTime{0.6};
constexpr std::chrono::duration<double> testTime{1.8};
// The files a made-up File Provider folder takes in.
constexpr int importedFiles = 4820;

} // namespace

// Adds a folder to the world and returns its new id. The wait comes before the lock, so the main
// thread is not held up by it; the config, statuses and mount data are then all written under one
// lock, and a tick cannot see the folder half made.
std::string Demo::keepFolder(const std::string& name, MountKind kind, const std::string& path,
                             const std::vector<std::string>& providerIDs, AppModel& model) {
    model.waitFor(keepTime); // a wait that only imitates work is not cut short
    std::lock_guard main(model.mainThread());
    const Date now = model.now();
    const std::string id = random_.uuid().upperText();
    AppConfig config = model.config();
    config.rooms.emplace_back(id, name, kind, VornhalePaths::expand(path), providerIDs);

    RoomTotals nothing;
    // Zero is stored explicitly, so the optional total has a value from the start.
    nothing.firstFreeBytes = 0;
    RoomStatus status = madeStatus(id, now, nothing, {});
    for (const auto& storageID : providerIDs) {
        ProviderStatus storage;
        storage.state = ProviderStatus::State::ready;
        // Speeds from the storage's last test are copied into the status, where speedOf reads
        // them. A storage without a probe keeps the default figures.
        if (const auto entry = config.provider(storageID); entry && entry->probe) {
            storage.uploadSpeed = entry->probe->uploadSpeed;
            storage.downloadSpeed = entry->probe->downloadSpeed;
            storage.free = entry->probe->quota.free;
        }
        try {
            // Each storage goes through madeStatus on its own, so a failure costs only that
            // storage its status and the folder is still created.
            status.providers[storageID] = madeStatus(id, now, nothing, {{storageID, storage}}).providers.at(storageID);
        } catch (const std::exception& e) {
            // A status file could not carry it either: the folder shows the storage without one.
            log().error("no status for storage {} of the new folder: {}", storageID, e.what());
        }
    }
    model.setConfig(std::move(config));
    auto statuses = model.statuses();
    statuses[id] = std::move(status);
    model.setStatuses(std::move(statuses));

    // A File Provider folder gets a location and an import note, which refreshStatuses works off
    // at 120 to 220 files a tick: 4820 files from zero take 22 to 41 ticks. Other kinds are simply
    // marked as mounted.
    if (kind == MountKind::fileProvider) {
        auto locations = model.locations();
        locations[id] = fs::path(VornhalePaths::realHome().string() + "/CloudStorage/Vornhale-" + name + "/");
        model.setLocations(std::move(locations));
        auto imports = model.imports();
        imports[id] = ImportNote{importedFiles, now};
        model.setImports(std::move(imports));
    } else {
        model.setMountState(id, MountState::mounted());
    }
    return id;
}

// A stop during the wait throws before anything is changed. The token is not looked at again
// afterwards, so a later stop has no effect.
void Demo::testStorage(const std::string& id, AppModel& model, std::stop_token stop) {
    model.waitFor(testTime, stop);
    if (stop.stop_requested()) throw OperationCancelled();
    std::lock_guard main(model.mainThread());
    AppConfig config = model.config();
    const auto entry = std::find_if(config.providers.begin(), config.providers.end(),
                                    [&](const ProviderEntry& e) { return e.config.id == id; });
    // An unknown storage, or one never measured, has no figures to vary and is left as it is.
    if (entry == config.providers.end() || !entry->probe) return;
    // Each test scales the previous result by up to ten percent either way, so changes build up:
    // 100 may become 110, then 121.
    entry->probe->uploadSpeed *= random_.real(0.9, 1.1);
    entry->probe->downloadSpeed *= random_.real(0.9, 1.1);
    entry->probe->measuredAt = model.now();
    model.setConfig(std::move(config));
}

// With no model attached there is no main-thread mutex to take, so the entry is erased directly.
void Demo::Seam::forgetPreviousBuild(const std::string& id) {
    if (demo_.model_ == nullptr) {
        demo_.previousBuild.erase(id);
        return;
    }
    std::lock_guard main(demo_.model_->mainThread());
    demo_.previousBuild.erase(id);
}

// Only freeing uses both the path and the all flag; an upload takes the whole folder, and a
// download just the path.
void Demo::Seam::carryOut(const FolderRequest& request, const std::string& id, AppModel& model) {
    switch (request.action) {
    case FolderRequest::Action::upload: demo_.upload(id, model); return;
    case FolderRequest::Action::free: demo_.free(id, request.path, request.all, model); return;
    case FolderRequest::Action::download: demo_.download(id, request.path, model); return;
    }
}

void Demo::Seam::testStorage(const std::string& id, AppModel& model, std::stop_token stop) {
    demo_.testStorage(id, model, std::move(stop));
}

std::vector<CleanupItem> Demo::Seam::cleanupItems(const std::string& id) const { return demo_.cleanupItems(id); }

} // namespace vornhale
