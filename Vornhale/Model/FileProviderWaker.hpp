#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/config/AppConfig.hpp"
#include "core/engine/RoomStatus.hpp"
#include "core/record/RoomStore.hpp"
#include "fp/ServiceSource.hpp"
#include "platform/Iso8601.hpp"
#include "platform/Xpc.hpp"

namespace vornhale {

// Wakes the File Provider host of a folder whose work is due: it asks the domain's manager for
// the folder's room service (which starts the host) and calls finishWork, which the folder's
// runtime answers once its engine has no work within the service's horizon. The model's
// process holds one; the window application's refresh and the command line's wait call it.
//
// Passes run on the model's main thread. A wake's service request and connection run on a
// task of the waker; the connection's handlers only post the wake's end, which the next pass
// takes, so nothing of the connection's own thread waits for the main thread.
class FileProviderWaker {
public:
    struct Watch {
        std::shared_ptr<RoomStore> store;
        std::optional<std::string> name;
        Date looked{};    // the distant past in a new watch
        Date connected{};
        std::shared_ptr<XpcConnection> connection;
        std::shared_ptr<fp::Service> service;
        std::uint64_t wake = 0; // the wake the connection belongs to
    };

    FileProviderWaker() = default;
    // Waits for the wakes under way; their connections go with them.
    ~FileProviderWaker();
    FileProviderWaker(const FileProviderWaker&) = delete;
    FileProviderWaker& operator=(const FileProviderWaker&) = delete;

    // One pass over the folders at `now`.
    void wakeIfDue(const std::vector<RoomConfig>& rooms, bool paused, const std::map<std::string, RoomStatus>& statuses,
                   const std::map<std::string, Date>& statusTimes, Date now);
    // Starts a wake of the folder; returns at once.
    void wake(const RoomConfig& room);
    // Ends the folder's wake when it still is the wake `wake`.
    void wakeEnded(const std::string& id, std::uint64_t wake);

    // Waits until the task of every wake started so far has ended: its connection is then
    // recorded, or the wake failed.
    void settle();
    // The folder's watch as the last pass left it.
    std::optional<Watch> watch(const std::string& id) const;

private:
    void takeEnded();
    void reapTasks();

    mutable std::recursive_mutex main_;
    std::map<std::string, Watch> watches_;
    std::uint64_t nextWake_ = 1;

    // Posted by the connections' handlers, taken by the next pass.
    std::mutex endedLock_;
    std::vector<std::pair<std::string, std::uint64_t>> ended_;

    struct Task {
        std::shared_ptr<std::atomic<bool>> done;
        std::thread thread;
    };
    std::vector<Task> tasks_;
};

} // namespace vornhale
