#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/config/AppConfig.hpp"
#include "core/config/FileLock.hpp"
#include "core/config/PolicyEvaluator.hpp"
#include "core/config/RoomLayout.hpp"
#include "core/engine/RoomEngine.hpp"
#include "core/record/RoomStore.hpp"
#include "core/record/WalCheckpointer.hpp"
#include "fileprovider/Item.hpp"
#include "fileprovider/Replica.hpp"
#include "fileprovider/RuntimeQueue.hpp"
#include "fileprovider/Unavailable.hpp"
#include "fp/Domain.hpp"
#include "fp/Manager.hpp"
#include "fp/Progress.hpp"
#include "platform/Notifications.hpp"

namespace vornhale {

class RoomServiceSource;

// Everything the extension runs for one kept folder: its configuration, state database,
// replica, engine, the domain's manager, its notifications and the timing of what it tells
// the system. All extension objects of a folder share one runtime from a process-wide
// registry; it ticks once a second and stops when the folder is being retired, or when
// nobody holds it and the engine has no work within RoomServiceInfo::horizon.
//
// Locks, outermost first: an extension object's, the registry's, then lock_; nothing takes
// the registry's while holding lock_. Timed work and the notification handlers run on the
// runtime's own queue; the scheduled tick and delayed work hold the runtime, the handlers
// and the items-changed hook only weakly.
class RoomRuntime : public std::enable_shared_from_this<RoomRuntime> {
    struct Passkey {
        explicit Passkey() = default;
    };

public:
    static constexpr std::int64_t smallFile = 524288;
    static constexpr double tickInterval = 1.0;
    static constexpr double signalDelay = 0.5;
    static constexpr double unreachableWindow = 30.0;
    static constexpr std::chrono::seconds evictionWait{30};
    static constexpr std::chrono::milliseconds checkpointEvery{500};
    static constexpr const char* temporaryPrefix = "vornhale-";

    // The serving runtime of the domain's folder with one more user, or a newly booted one.
    // Waits while the folder's runtime is stopping. Throws Unavailable or the boot's error;
    // nothing is registered then.
    static std::shared_ptr<RoomRuntime> acquire(const fp::Domain& domain);
    // Whether the folder's retiring.json holds a retirement record (a JSON object), as the
    // application reads it: an empty or damaged file retires nothing, and the application
    // registers such a folder again.
    static bool isRetiring(const RoomLayout& layout);
    // The registered runtime of a folder, without taking a user; none when none serves it.
    static std::shared_ptr<RoomRuntime> registered(const std::string& id);
    // Stops every registered runtime, users or not, and waits until each has stopped: the
    // engines' records are marked clean and their last status written. For the host's
    // shutdown.
    static void stopAll();

    RoomRuntime(Passkey, std::string id);
    ~RoomRuntime();
    RoomRuntime(const RoomRuntime&) = delete;
    RoomRuntime& operator=(const RoomRuntime&) = delete;

    // An extension object lets go of the runtime.
    void relinquish();
    int users() const;
    bool isStopping() const;
    // Blocks until the runtime has stopped.
    void waitUntilStopped() const;

    const std::string& id() const { return id_; }
    fp::Manager& manager() const { return *manager_; }
    Replica& replica() const { return *replica_; }
    RoomEngine& engine() const { return *engine_; }
    const RoomLayout& layout() const { return layout_; }
    RoomConfig room() const;

    // The item the system receives for a record.
    std::shared_ptr<const Item> makeItem(const ItemRecord& record);
    // A new temporary file in the domain's temporary directory holding a file item's
    // content, from the stash or fetched from storage. Throws what failed; the file is gone then.
    std::filesystem::path fetchContents(std::int64_t id, fp::Progress& progress, std::stop_token stop = {});
    // The system was handed an error of the File Provider domain.
    void noteUnreachable();
    // Tells the system that -1004 and -1000 are resolved.
    void signalErrorsResolved();
    // A creation call came: the materialized set is not read while they keep coming.
    void noteCreation();

    // ---- The materialized set (RoomRuntimeMaterialized.cpp).
    // Asks for a read; one already scheduled covers it.
    void requestMaterializedRead();
    // How long a read due at `now` (uptime seconds) waits for creations to calm down, and
    // since when it has waited; none: it runs now.
    struct HoldBack {
        double delay = 0;
        double waitingSince = 0;
    };
    static std::optional<HoldBack> materializedHoldBack(double now, double lastCreated,
                                                        std::optional<double> waitingSince);
    static constexpr double quietWindow = 30.0;
    static constexpr double holdBackLimit = 300.0;

    // ---- The room service.
    // The runtime's service source, made on first use.
    std::shared_ptr<RoomServiceSource> service();
    // Queues a reply until no work is due; answers at once when the runtime is stopping.
    void enqueueReply(std::function<void()> reply);
    void answerWaitingReplies();

    // Work on the runtime's queue.
    RuntimeQueue& queue() { return *queue_; }

private:
    struct Stopped {
        mutable std::mutex mutex;
        mutable std::condition_variable left;
        bool entered = false;
        bool done = false;
    };

    static std::shared_ptr<RoomRuntime> boot(const fp::Domain& domain);
    static void prepareProcess();
    void removeLeftoverTemporaryFiles();
    void wire();
    void observe();

    void scheduleTick();
    void tick();
    void clearStaleUnreachable();
    // Whether a stop began; `force` stops whatever the folder's state.
    bool stopIfIdle(bool force = false);
    void didStop();

    void reloadConfig();
    void commandArrived();
    void scheduleSignal();
    void signalWorkingSet();

    static void evictItem(std::int64_t id, fp::Manager& manager);
    static void requestDownload(std::int64_t id, fp::Manager& manager, std::stop_token stop);

    void scheduleMaterializedRead(double after);
    void readMaterializedIfQuiet();
    void finishMaterializedRead(const std::optional<std::set<std::int64_t>>& ids, double started);

    const std::string id_;
    std::shared_ptr<fp::Manager> manager_;
    std::shared_ptr<Replica> replica_;
    std::shared_ptr<RoomEngine> engine_;
    RoomLayout layout_;
    std::shared_ptr<RoomStore> store_;
    // The record's log is copied into it off the threads that commit, from boot to didStop.
    std::optional<WalCheckpointer> checkpointer_;
    std::unique_ptr<FileLock> servingLock_; // Rooms/<id>/fs.lock, from boot to didStop
    int users_ = 0;                         // registry lock
    bool isStopping_ = false;               // registry lock
    Stopped stopped_;
    std::vector<std::function<void()>> waiting_; // lock_
    std::once_flag serviceMade_;
    std::shared_ptr<RoomServiceSource> service_;

    mutable std::mutex lock_;
    RoomConfig room_{"", "", MountKind::fileProvider, "", {}}; // lock_
    std::shared_ptr<const PolicyEvaluator> evaluator_;    // lock_; replaced whole, so items share it
    bool signalPending_ = false;                          // lock_
    bool materializedPending_ = false;                    // lock_
    std::optional<double> unreachableSince_;              // lock_, uptime seconds
    double materializedCost_ = 0;                         // lock_
    double lastCreated_ = -std::numeric_limits<double>::infinity(); // lock_, uptime seconds
    std::optional<double> materializedWaitingSince_;      // lock_

    std::unique_ptr<NotificationObserver> configObserver_;
    std::unique_ptr<NotificationObserver> commandObserver_;
    std::unique_ptr<RuntimeQueue> queue_;
    std::thread stopper_; // awaits the engine's stop, then didStop
};

} // namespace vornhale
