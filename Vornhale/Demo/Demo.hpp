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

class Logger;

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

    // ---- What the user does to the world (DemoActivity.cpp). Each takes the main thread of
    // `model` itself; an id that names no made-up folder changes nothing.

    // Starts the first queued upload that is not moving yet, and rotates the queue.
    void upload(const std::string& id, AppModel& model);
    // Frees the synced files under `path` (empty: the whole folder) that a Free Up frees,
    // every one with `all`; the whole folder's figures move too.
    void free(const std::string& id, const std::string& path, bool all, AppModel& model);
    // Brings the freed files under `path` back at once.
    void download(const std::string& id, const std::string& path, AppModel& model);
    // Gives the folder back through five made-up steps, 6 s of waits on the model's wait
    // clock, and returns once it is gone. Blocking; call it without holding the main thread.
    void stopKeeping(const std::string& id, AppModel& model);
    // The folder's cleanup items, less those its own rules govern.
    std::vector<CleanupItem> cleanupItems(const std::string& id) const;
    // The rule editor's counts, after a short wait. Blocking, as stopKeeping().
    RuleUsages ruleUsages(const std::string& id) const;

    // ---- The model's demo-aware operations that land here (DemoOperations.cpp).

    // Adds a made-up kept folder after a short wait and gives its new id. Blocking, as
    // stopKeeping(); never fails.
    std::string keepFolder(const std::string& name, MountKind kind, const std::string& path,
                           const std::vector<std::string>& providerIDs, AppModel& model);
    // A made-up storage test: 1.8 s that `stop` ends with OperationCancelled, then the
    // probe's speeds moved by up to a tenth and measured now; nothing is saved.
    void testStorage(const std::string& id, AppModel& model, std::stop_token stop = {});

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
        void forgetPreviousBuild(const std::string& id) override;
        void carryOut(const FolderRequest& request, const std::string& id, AppModel& model) override;
        void testStorage(const std::string& id, AppModel& model, std::stop_token stop) override;
        std::vector<CleanupItem> cleanupItems(const std::string& id) const override;
        bool isSwitchedOff(const std::string& id) const override;

    private:
        Demo& demo_;
    };

    Demo();
    void startClock(AppModel& model);
    Transfer madeTransfer(Transfer::Direction direction, std::string name, std::string providerID,
                          std::int64_t total, std::int64_t done, Date startedAt);
    void buildWorld(Variant variant, AppModel& model, Date now);
    // A status as the status file's reader makes it of the folder's figures.
    static RoomStatus madeStatus(const std::string& id, Date now, RoomTotals figures,
                                 std::map<std::string, ProviderStatus> providers);
    // The log of what the made-up world could not do.
    static const Logger& log();
    // The model the world fills, else the process's.
    AppModel& world() const { return model_ != nullptr ? *model_ : AppModel::shared(); }
    // The folder's policy in the world's configuration, else the default one.
    RoomPolicy policyOf(const std::string& id) const;

    DemoRandom random_;
    Seam seam_{*this};
    AppModel* model_ = nullptr; // the model last started; its main thread guards this object
    std::uint64_t generation_ = 0; // the acting clock's; a retired clock sees another and stops
    std::stop_source clockStop_{std::nostopstate}; // the acting clock's
    std::uint64_t ticks_ = 0;
    bool ticking_ = false;
};

} // namespace vornhale
