#include "fs/VornhaleFileSystem.hpp"

#include <cerrno>
#include <thread>

#include "core/config/ConfigStore.hpp"
#include "core/config/VornhalePaths.hpp"
#include "platform/Error.hpp"
#include "storage-drives/VornhaleStorageDrives.hpp"
#include "storage-http/VornhaleStorageHTTP.hpp"
#include "storage-sftp/VornhaleStorageSFTP.hpp"
#include "storage/FolderAccess.hpp"
#include "storage/ProviderRegistry.hpp"

namespace vornhale {

namespace {

constexpr auto lockRetry = std::chrono::milliseconds(100);

} // namespace

VornhaleFileSystem::VornhaleFileSystem(Options options) : options_(std::move(options)) {}

VornhaleFileSystem::~VornhaleFileSystem() { unload(); }

std::string VornhaleFileSystem::roomID(const std::filesystem::path& resource) {
    auto path = resource.lexically_normal();
    if (path.filename().empty()) path = path.parent_path();
    return path.filename().string();
}

std::string VornhaleFileSystem::commandNotification(const std::string& roomID) {
    return "app.kelvo.vornhale.room." + roomID;
}

std::filesystem::path VornhaleFileSystem::lockFile(const std::filesystem::path& resource) {
    return resource / "fs.lock";
}

std::unique_ptr<FileLock> VornhaleFileSystem::lockFolder(const std::filesystem::path& resource) const {
    const auto deadline = std::chrono::steady_clock::now() + options_.lockWait;
    for (bool logged = false;;) {
        // The lock file, not the directory: the directory's own lock belongs to giving the
        // folder back, which must be able to wait for this process to end.
        if (auto lock = FileLock::acquire(lockFile(resource), true, false)) return lock;
        if (std::chrono::steady_clock::now() >= deadline)
            throw PosixError("Another process serves " + resource.string() + ".", EBUSY);
        if (!logged) log_.notice("waiting for the last server of {} to end", resource.string());
        logged = true;
        std::this_thread::sleep_for(lockRetry);
    }
}

std::shared_ptr<PassthroughVolume> VornhaleFileSystem::load(const std::filesystem::path& resource) {
    if (lock_) throw Error("A folder is loaded already.");
    try {
        std::error_code error;
        const auto status = std::filesystem::status(resource, error);
        if (!std::filesystem::is_directory(status))
            throw PosixError("The folder's directory " + resource.string() + " cannot be used.",
                             status.type() == std::filesystem::file_type::not_found ? ENOENT : ENOTDIR);
        lock_ = lockFolder(resource);
        // At every load: registering a kind again replaces its factory, so a repeat is harmless.
        VornhaleStorageHTTP::registerIn(ProviderRegistry::shared());
        drives::VornhaleStorageDrives::registerIn(ProviderRegistry::shared());
        VornhaleStorageSFTP::registerIn(ProviderRegistry::shared());
        const auto id = roomID(resource);
        FolderAccess::setDirectory(VornhalePaths::accessURL());
        const auto config = ConfigStore::load(VornhalePaths::configURL());
        const auto room = config.room(id);
        const RoomLayout layout(resource);
        if (room) {
            if (!options_.makeEngine)
                throw Error("The folder \"" + room->name + "\" is kept, and this program cannot run its engine.");
            engine_ = options_.makeEngine(layout, *room, config);
            engine_->start();
            // The handlers hold the engine weakly: they never keep it alive.
            std::weak_ptr<VolumeEngine> weak = engine_;
            // One observer for both names: each one's inotify instance takes a while to close,
            // and unloading waits for that.
            const Notifications notifications(VornhalePaths::notifyURL());
            const std::string configChanged(ConfigStore::changedNotification);
            const std::string command = commandNotification(id);
            observer_ = notifications.observe({configChanged, command}, [weak, id, configChanged](const std::string& name) {
                if (name == configChanged) {
                    const auto config = ConfigStore::load(VornhalePaths::configURL());
                    auto engine = weak.lock();
                    if (!engine) return;
                    // A folder gone from the configuration keeps its last one.
                    if (auto room = config.room(id)) engine->apply(*room, config.providers, config.paused);
                } else if (auto engine = weak.lock()) {
                    engine->nudge();
                }
            });
        }
        auto volume = std::make_shared<PassthroughVolume>(layout.tree(), room ? room->name : id, engine_);
        log_.notice("loaded {}, managed: {}", resource.string(), room.has_value());
        return volume;
    } catch (const std::exception& e) {
        log_.error("load failed: {}", e.what());
        unload();
        throw;
    }
}

void VornhaleFileSystem::unload() {
    // No configuration or command reaches the engine once it stops: the observer's thread ends
    // first.
    if (observer_) observer_->stop();
    // The engine closes its record as it is let go here, before the lock.
    if (auto engine = std::move(engine_)) engine->stop();
    lock_.reset();
    // Closing the observer's inotify instance waits for the kernel to retire its watch, at
    // times for 10-20 ms; the folder is let go before that.
    observer_.reset();
}

} // namespace vornhale
