#pragma once

#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/config/AppConfig.hpp"
#include "core/config/Cleanup.hpp"
#include "platform/WaitClock.hpp"
#include "platform/Iso8601.hpp"
#include "platform/Log.hpp"

namespace vornhale {

class AppModel;

// Deletes the regenerable folders (dependencies, build products, caches) of kept folders
// that clean up, once they have gone unused for the folder's keeping window, and tells each
// folder's engine what went. Each folder is looked at most once every 600 s of `clock`, a
// steady clock that a change of the wall clock does not move; the window itself goes by the
// model's clock, as every age the window shows. The model owns one and runs it on every tick.
class CleanupKeeper {
public:
    static constexpr double spacing = 600;

    explicit CleanupKeeper(std::shared_ptr<WaitClock> clock = WaitClock::system()) : clock_(std::move(clock)) {}
    // Stops the runs under way before their next removal and waits for them.
    ~CleanupKeeper();
    CleanupKeeper(const CleanupKeeper&) = delete;
    CleanupKeeper& operator=(const CleanupKeeper&) = delete;

    // Decides and starts the runs that are due and returns at once; also stops the runs of
    // folders now being given back or gone. Called after each refresh of the model.
    void run(AppModel& model);
    // Waits until no run is under way (a run's end takes the model's lock: do not hold it).
    void waitForRuns();

    // Deletes the folder's items due at `now` at `location` and gives them in the order they
    // went. `stop` is looked at before each removal. Touches neither the keeper nor a model.
    static std::vector<CleanupItem> clean(const std::string& roomID, const std::filesystem::path& location,
                                          const RoomPolicy& policy, const Cleanup::IndexLookup& gitIndex, Date now,
                                          const Logger& log, std::stop_token stop = {});

    // When each folder's last run started, in seconds of the keeper's clock.
    std::map<std::string, double> looked() const;
    std::set<std::string> running() const;

private:
    struct Run {
        std::string id;
        bool ended = false;
        std::jthread thread;
    };

    void reapEnded();

    std::shared_ptr<WaitClock> clock_;
    mutable std::mutex lock_;
    std::map<std::string, double> looked_;
    std::set<std::string> running_;
    std::list<Run> runs_;
    Logger log_{"app.kelvo.vornhale", "cleanup"};
};

} // namespace vornhale
