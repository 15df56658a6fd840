#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Vornhale/Demo/DemoRandom.hpp"
#include "Vornhale/Model/AppModel.hpp"
#include "Vornhale/Model/DemoSeam.hpp"
#include "Vornhale/Model/SuggestionScan.hpp"
#include "core/config/Cleanup.hpp"
#include "core/record/FileRecord.hpp"
#include "core/record/IndexedDirectoryEntry.hpp"
#include "core/record/RoomEvent.hpp"
#include "core/record/RuleUsages.hpp"

namespace vornhale {

// Demo mode: a made-up world of storages, kept folders, statuses, events and moving
// transfers that fills the model instead of the container's files. The model's main thread
// guards it: every member is read and changed only while the main thread of the model it
// was started with is held (its own operations take it themselves).
class Demo {
public:
    enum class Variant { plain = 0, attention = 1, newUser = 2 };

    struct QueuedUpload {
        std::string name;
        std::int64_t size = 0;
        std::string providerID;
        bool operator==(const QueuedUpload&) const = default;
    };

    // The process's one Demo, made on first use; it lives to the end of the process, since
    // its clock may still be waiting for the main thread while the process ends.
    static Demo& shared();

    bool isActive = false;
    bool opensAtLogin = true;
    std::set<std::string> switchedOff;
    std::set<std::string> previousBuild;
    std::map<std::string, std::vector<FileRecord>> files;
    std::map<std::string, std::vector<RoomEvent>> events; // newest first
    std::map<std::string, std::vector<CleanupItem>> cleanup;
    std::map<std::string, std::vector<Transfer>> transfers;
    std::map<std::string, std::vector<QueuedUpload>> queue;
    std::int64_t nextEventID = 1000; // the last id given; never reset

    // Switches demo mode on and builds the world afresh into `model`. With `ticking` a clock
    // of one second keeps it moving; an earlier clock is retired first, so one acts at most.
    void start(Variant variant, AppModel& model, bool ticking);

    // ---- The clock and its bookkeeping.

    // Stamps every status as fresh, counts imports up and moves the transfers on.
    void refreshStatuses(AppModel& model);
    void advanceTransfers(const std::string& id, RoomStatus& status, Date now);
    void finish(const Transfer& transfer, const std::string& id, RoomStatus& status, Date now);
    // Gives the event the next id and puts it first in the folder's history.
    void record(RoomEvent event, const std::string& id);
    std::vector<std::pair<RoomConfig, RoomEvent>> recentEvents(const AppModel& model, std::int64_t limit) const;
    // Made-up worth-keeping suggestions under the real home folder, carrying `dismissed` over;
    // counted back from the model's now (the system's before any start).
    SuggestionScan suggestions(const std::vector<std::string>& dismissed) const;
    static SuggestionScan suggestions(const std::vector<std::string>& dismissed, Date now);
    // The made-up folder's entries directly under `path`, in no particular order.
    std::vector<IndexedDirectoryEntry> directoryEntries(const std::string& id, const std::string& path) const;
    // Acting ticks of the clock so far, and whether a clock runs now.
    std::uint64_t ticks() const { return ticks_; }
    bool isTicking() const { return ticking_; }

    // ---- The stability report's three states of the world: 0 busy, 1 later, 2 quiet.
    void stabilityStep(int step, AppModel& model);

    // ---- Sample data, made relative to `now`.
    static std::vector<FileRecord> projectsFiles(Date now);
    static std::vector<FileRecord> footageFiles(Date now);
    static std::vector<FileRecord> archiveFiles(Date now);
    static std::map<std::string, std::vector<RoomEvent>> eventHistory(Date now, bool attention);
    static std::vector<CleanupItem> projectsCleanupItems(Date now);
    static RuleUsages sampleRuleUsages(const std::string& id, const RoomPolicy& policy,
                                       const std::vector<CleanupItem>& items);

    DemoRandom& random() { return random_; }

private:
    class Seam : public DemoSeam {
    public:
        explicit Seam(Demo& demo) : demo_(demo) {}
        bool isActive() const override;
        bool runsPreviousBuild(const std::string& id) const override;
        std::vector<IndexedDirectoryEntry> directoryEntries(const std::string& id,
                                                            const std::string& path) const override;
        SuggestionScan suggestions(const std::vector<std::string>& dismissed) const override;

    private:
        Demo& demo_;
    };

    Demo();
    void startClock(AppModel& model);
    Transfer madeTransfer(Transfer::Direction direction, std::string name, std::string providerID,
                          std::int64_t total, std::int64_t done, Date startedAt);
    void buildWorld(Variant variant, AppModel& model, Date now);

    DemoRandom random_;
    Seam seam_{*this};
    AppModel* model_ = nullptr; // the model last started; its main thread guards this object
    std::uint64_t generation_ = 0; // the acting clock's; a retired clock sees another and stops
    std::stop_source clockStop_{std::nostopstate}; // the acting clock's
    std::uint64_t ticks_ = 0;
    bool ticking_ = false;
};

} // namespace vornhale
