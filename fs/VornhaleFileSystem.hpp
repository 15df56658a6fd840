#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/config/AppConfig.hpp"
#include "core/config/FileLock.hpp"
#include "core/config/RoomLayout.hpp"
#include "fs/PassthroughVolume.hpp"
#include "fs/VolumeEngine.hpp"
#include "platform/Log.hpp"
#include "platform/Notifications.hpp"

namespace vornhale {

// The file system of the vornhale-fs process: loads one folder's directory in the shared
// container (Rooms/<id>, the resource) as a passthrough volume over its tree. A folder
// with an entry in config.json is managed: its engine is made and started, follows the
// configuration and is nudged by the folder's command notification. Without one, the
// tree is served as it is. One process serves a folder at a time: the file system holds
// an exclusive lock on the folder's fs.lock from load to unload.
class VornhaleFileSystem {
public:
    // Makes the engine of a managed folder (not yet started).
    using EngineFactory = std::function<std::shared_ptr<VolumeEngine>(const RoomLayout& layout, const RoomConfig& room,
                                                                      const AppConfig& config)>;

    struct Options {
        EngineFactory makeEngine; // none: a managed folder cannot be served
        // How long a load waits for a previous server of the folder to end.
        std::chrono::milliseconds lockWait{30000};
    };

    explicit VornhaleFileSystem(Options options);
    ~VornhaleFileSystem();
    VornhaleFileSystem(const VornhaleFileSystem&) = delete;
    VornhaleFileSystem& operator=(const VornhaleFileSystem&) = delete;

    // The folder's id: the last component of its directory's path.
    static std::string roomID(const std::filesystem::path& resource);
    // The file whose lock this process holds while it serves the folder: Rooms/<id>/fs.lock.
    static std::filesystem::path lockFile(const std::filesystem::path& resource);
    // The name of the folder's command notification.
    static std::string commandNotification(const std::string& roomID);

    // Throws what failed, logged; posixError() gives the number a mount reports (EBUSY while
    // another process serves the folder). A failed load keeps nothing.
    std::shared_ptr<PassthroughVolume> load(const std::filesystem::path& resource);
    // Stops observing, stops the engine (blocking until it has), then lets the folder go. The
    // volume load() gave holds the engine too: let go of it first, and the engine and its
    // record are closed before the lock is.
    void unload();

    bool managed() const { return engine_ != nullptr; }

private:
    std::unique_ptr<FileLock> lockFolder(const std::filesystem::path& resource) const;

    Options options_;
    const Logger log_{"app.kelvo.vornhale.fs", "fs"};
    std::unique_ptr<FileLock> lock_;
    std::shared_ptr<VolumeEngine> engine_;
    // The configuration's change and the folder's command notification.
    std::unique_ptr<NotificationObserver> observer_;
};

} // namespace vornhale
