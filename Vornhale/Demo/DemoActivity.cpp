// What the user does to the made-up world: Upload, Free Up and Download on a folder or one
// path in it, stopping keeping a folder, and the cleanup and rule counts the views ask for.
// Only the world and the model's properties change; nothing is written anywhere.
#include <algorithm>
#include <chrono>
#include <exception>
#include <iterator>

#include "Vornhale/Demo/Demo.hpp"
#include "core/config/PolicyEvaluator.hpp"
#include "platform/Log.hpp"

namespace vornhale {

namespace {

// Carries out the user's actions by changing the Demo's records, events, transfers and queue, and
// the model's properties. An action copies a map out of the model, changes the copy and sets it
// back whole, all under the main thread, so a tick of the clock cannot come between. Free Up and
// Download change single file records first and, for a whole folder only, then move the status
// figures by their own arithmetic. Giving a folder back is the exception in timing: it releases
// the main thread during its waits and takes it anew for each change.
constexpr std::int64_t smallFile = 524288;
// Only the first few files of one action are logged, as an engine sums up a large one.
constexpr int loggedFiles = 4;

// The path names the record itself or a folder above it; the empty path names every record.
bool matches(const std::string& recordPath, const std::string& path) {
    // The slash test keeps "atlas" from matching "atlas-ios/main.swift" while "atlas/main.swift"
    // does match. The size test comes first so that the index stays inside the string. Pass `path`
    // without a trailing slash: "atlas/" would match nothing below it.
    return path.empty() || recordPath == path ||
           (recordPath.size() > path.size() && recordPath.compare(0, path.size(), path) == 0 &&
            recordPath[path.size()] == '/');
}

// Copies just what the evaluator is given to judge a record by here; the other facts keep their
// defaults.
FileFacts factsOf(const FileRecord& record) {
    FileFacts facts;
    facts.path = record.path;
    facts.size = record.size;
    facts.fileClass = record.fileClass;
    return facts;
}

// With `counts` the step runs through percentages appended to `text`, otherwise it shows `text`
// once.
struct LeavingStep {
    const char* text;
    const char* shortText;
    bool counts;
};

// Shown in this order. Three plain steps of 0.9 s and two counting ones of 11 * 0.15 s make 2.7 +
// 3.3 = 6 s in all, so a change here or in the times below changes the total promised in the
// header.
constexpr LeavingStep leavingSteps[] = {
    {"Unmounting the folder\u2026", "Unmounting", false},
    {"Checking the files on this computer", "Checking files", true},
    {"Putting the folder back\u2026", "Putting back", false},
    {"Looking over the copies at Google Drive\u2026", "Removing copies", false},
    {"Removing the copies at Google Drive", "Removing copies", true},
};
constexpr std::chrono::duration<double> stepTime{0.9};
constexpr std::chrono::duration<double> countTime{0.15};
constexpr std::chrono::duration<double> usageTime{0.4};

// Works on its own copy and calls the setter only if something was erased, so an absent id sets
// nothing. `erase` by key returns a count for sets as for maps, so one template serves both.
template <typename Map> void eraseKey(Map map, const std::string& id, void (AppModel::*set)(Map), AppModel& model) {
    if (map.erase(id) != 0) (model.*set)(std::move(map));
}

} // namespace

const Logger& Demo::log() {
    static const Logger logger("app.kelvo.vornhale", "demo");
    return logger;
}

// A started entry stays in the queue, at its end, and is told from a waiting one by its name among
// the transfers. With A, B, C queued and A moving, B starts and the queue becomes A, C, B. With
// nothing queued, or everything moving, nothing changes.
void Demo::upload(const std::string& id, AppModel& model) {
    std::lock_guard main(model.mainThread());
    const auto waiting = queue.find(id);
    if (waiting == queue.end() || waiting->second.empty()) return;
    std::vector<QueuedUpload> rotated = waiting->second;
    const auto moving = transfers.find(id);
    const auto isMoving = [&](const QueuedUpload& entry) {
        return moving != transfers.end() &&
               std::any_of(moving->second.begin(), moving->second.end(),
                           [&](const Transfer& transfer) { return transfer.name == entry.name; });
    };
    const auto next = std::find_if_not(rotated.begin(), rotated.end(), isMoving);
    if (next == rotated.end()) return;
    // Copied before the erase, which would invalidate the iterator.
    const QueuedUpload entry = *next;
    rotated.erase(next);
    rotated.push_back(entry);
    Transfer transfer;
    try {
        transfer = madeTransfer(Transfer::Direction::up, entry.name, entry.providerID, entry.size, 0, model.now());
    } catch (const std::exception& e) {
        log().error("the upload of {} could not be made: {}", entry.name, e.what());
        return;
    }
    // Stored only once the transfer exists, so a failure above leaves the queue in its old order.
    waiting->second = std::move(rotated);
    auto& list = transfers[id];
    list.push_back(std::move(transfer));
    auto statuses = model.statuses();
    // Puts the new transfer into the status at once, without waiting for the next tick. A folder
    // without a status still keeps it in `transfers`.
    if (const auto status = statuses.find(id); status != statuses.end()) {
        status->second.transfers = list;
        model.setStatuses(std::move(statuses));
    }
}

void Demo::free(const std::string& id, const std::string& path, bool all, AppModel& model) {
    std::lock_guard main(model.mainThread());
    auto statuses = model.statuses();
    const auto found = statuses.find(id);
    if (found == statuses.end()) return;
    // Made from a default policy, so the choice rests on the file's facts and not on the folder's
    // own rules. It is consulted only when `all` is false.
    const PolicyEvaluator evaluator(RoomPolicy(), smallFile);
    const Date now = model.now();
    std::vector<FileRecord> records = files[id];
    int logged = 0;
    for (auto& file : records) {
        if (file.state != FileState::synced || !matches(file.path, path)) continue;
        if (!all && !evaluator.freesFirst(factsOf(file))) continue;
        file.state = FileState::evicted;
        // The 0 stands in for the event's id, which `record` assigns. Every changed file raises
        // the counter, but only the first four leave an event.
        if (logged++ < loggedFiles) record(RoomEvent{0, now, RoomEvent::Kind::freed, file.path, "", file.size}, id);
    }
    files[id] = std::move(records);
    if (!path.empty()) return; // one path moves records and events only

    RoomStatus& status = found->second;
    RoomTotals& totals = status.totals;
    std::int64_t movedBytes = 0;
    std::int64_t movedFiles = 0;
    double fraction = 0;
    if (all) {
        movedBytes = totals.syncedBytes;
        movedFiles = totals.syncedFiles;
        fraction = 1;
    } else {
        // Without a first-free figure both the bytes and the fraction stay 0 and no figure moves.
        // The test for synced bytes also prevents a division by zero. For Projects 25.56 of 28.4
        // GB gives 0.9, and 38879 files * 0.9 is cut to 34991.
        movedBytes = totals.firstFreeBytes.value_or(0);
        if (totals.syncedBytes > 0 && totals.firstFreeBytes)
            fraction = static_cast<double>(movedBytes) / static_cast<double>(totals.syncedBytes);
        movedFiles = static_cast<std::int64_t>(static_cast<double>(totals.syncedFiles) * fraction);
    }
    totals.freedBytes += movedBytes;
    totals.syncedBytes -= movedBytes;
    totals.freedFiles += movedFiles;
    totals.syncedFiles -= movedFiles;
    // The bytes counted here have just been freed, so a repeated Free Up moves no more figures
    // while this stays 0.
    totals.firstFreeBytes = 0;
    // Each storage gives up the same share of what it had not freed yet: R2 goes from 60.1 to 60.1
    // + 18.5 * 0.9 = 76.75 GB. With `all` the share is 1 and freed equals stored, which keeps the
    // storages in step with the folder's totals.
    for (auto& [storageID, storage] : status.providers)
        storage.freedBytes += static_cast<std::int64_t>(static_cast<double>(storage.storedBytes - storage.freedBytes) * fraction);
    model.setStatuses(std::move(statuses));
}

// The reverse of Free Up, but without a choice by size or kind: every freed file under `path`
// comes back.
void Demo::download(const std::string& id, const std::string& path, AppModel& model) {
    std::lock_guard main(model.mainThread());
    auto statuses = model.statuses();
    const auto found = statuses.find(id);
    if (found == statuses.end()) return;
    const Date now = model.now();
    std::vector<FileRecord> records = files[id];
    int logged = 0;
    for (auto& file : records) {
        if (file.state != FileState::evicted || !matches(file.path, path)) continue;
        file.state = FileState::synced;
        if (logged++ < loggedFiles) record(RoomEvent{0, now, RoomEvent::Kind::fetched, file.path, "", file.size}, id);
    }
    files[id] = std::move(records);
    if (!path.empty()) return;

    // No transfer: in the made-up world the content is back at once.
    RoomStatus& status = found->second;
    RoomTotals& totals = status.totals;
    // Add before zeroing, as the freed figures are the source of the sums.
    totals.syncedBytes += totals.freedBytes;
    totals.syncedFiles += totals.freedFiles;
    totals.freedBytes = 0;
    totals.freedFiles = 0;
    for (auto& [storageID, storage] : status.providers) storage.freedBytes = 0;
    model.setStatuses(std::move(statuses));
}

// Marks the folder as leaving, plays the steps, then removes it from the model. An id without a
// folder still goes through all the steps.
void Demo::stopKeeping(const std::string& id, AppModel& model) {
    {
        std::lock_guard main(model.mainThread());
        AppConfig config = model.config();
        const auto room = std::find_if(config.rooms.begin(), config.rooms.end(),
                                       [&](const RoomConfig& r) { return r.id == id; });
        if (room != config.rooms.end()) {
            room->leaving = Leaving(model.now(), 0);
            model.setConfig(std::move(config));
        }
        auto finishing = model.finishing();
        finishing.insert(id);
        model.setFinishing(std::move(finishing));
    }
    // Reads and sets the whole map under one lock, so the progress of another folder leaving at
    // the same time is kept. The lock ends with the call, leaving the main thread free during the
    // wait that follows.
    const auto show = [&](ProgressStep step) {
        std::lock_guard main(model.mainThread());
        auto progress = model.leavingProgress();
        progress[id] = std::move(step);
        model.setLeavingProgress(std::move(progress));
    };
    // The waits only imitate work: a cancelled caller still sees every step.
    for (const auto& step : leavingSteps) {
        if (!step.counts) {
            show(ProgressStep(step.text, step.shortText, std::nullopt));
            model.waitFor(stepTime);
            continue;
        }
        // Eleven showings, from 0% to 100%, each followed by a wait, so the full bar is visible
        // too.
        for (int n = 0; n <= 10; ++n) {
            show(ProgressStep(std::string(step.text) + ": " + std::to_string(n * 10) + "%", step.shortText,
                              std::min(n / 10.0, 1.0)));
            model.waitFor(countTime);
        }
    }

    std::lock_guard main(model.mainThread());
    // Read again, because the configuration may have changed during the waits and setting the
    // first copy would undo that.
    AppConfig config = model.config();
    if (std::erase_if(config.rooms, [&](const RoomConfig& r) { return r.id == id; }) != 0)
        model.setConfig(std::move(config));
    eraseKey(model.statuses(), id, &AppModel::setStatuses, model);
    eraseKey(model.mounts(), id, &AppModel::setMounts, model);
    eraseKey(model.locations(), id, &AppModel::setLocations, model);
    transfers.erase(id);
    eraseKey(model.finishing(), id, &AppModel::setFinishing, model);
    eraseKey(model.leavingProgress(), id, &AppModel::setLeavingProgress, model);
}

// Takes no lock itself; its callers already hold the main thread.
RoomPolicy Demo::policyOf(const std::string& id) const {
    const auto room = world().config().room(id);
    return room ? room->policy : RoomPolicy();
}

std::vector<CleanupItem> Demo::cleanupItems(const std::string& id) const {
    std::lock_guard main(world().mainThread());
    const PolicyEvaluator evaluator(policyOf(id), smallFile);
    std::vector<CleanupItem> items;
    // Filters on each call and leaves `cleanup` as it is, so an item comes back once the rule
    // covering it is gone. An unknown id gives an empty list.
    if (const auto found = cleanup.find(id); found != cleanup.end())
        std::copy_if(found->second.begin(), found->second.end(), std::back_inserter(items),
                     [&](const CleanupItem& item) { return !evaluator.hasOwnRule(item.path); });
    return items;
}

RuleUsages Demo::ruleUsages(const std::string& id) const {
    world().waitFor(usageTime); // a wait that only imitates work is not cut short
    std::lock_guard main(world().mainThread());
    // `cleanupItems` takes the main thread again while it is held here, which works only with a
    // lock its holder may re-enter. Holding it throughout makes policy and items belong to the
    // same moment.
    return sampleRuleUsages(id, policyOf(id), cleanupItems(id));
}

} // namespace vornhale
