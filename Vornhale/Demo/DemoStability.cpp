// The three states of the world that the stability report renders: busy, later and quiet.
#include <chrono>

#include "Vornhale/Demo/Demo.hpp"

namespace vornhale {

namespace {

// Changes a folder's status in the model; a folder without one is left alone.
template <typename Change> void changeStatus(AppModel& model, const std::string& id, Change change) {
    // statuses() returns a copy, so the change is made there and the whole map goes back through
    // setStatuses(), which notifies observers only if the value differs.
    auto statuses = model.statuses();
    const auto found = statuses.find(id);
    if (found == statuses.end()) return;
    change(found->second);
    model.setStatuses(std::move(statuses));
}

// Edits the status that changeStatus() passes in, so the change reaches the model with it; an
// unknown storage ID changes nothing.
template <typename Change> void changeStorage(RoomStatus& status, const std::string& storageID, Change change) {
    if (const auto found = status.providers.find(storageID); found != status.providers.end()) change(found->second);
}

// Sets only the state and the message; the storage's byte counts and speeds keep their values.
void serverSilent(ProviderStatus& provider) {
    provider.state = ProviderStatus::State::waiting;
    provider.message = "The server did not answer.";
}

} // namespace

void Demo::stabilityStep(int step, AppModel& model) {
    // The lock is recursive, so the model calls below can take it again, while other threads that
    // take it see only the finished step.
    std::lock_guard main(model.mainThread());
    // Held by value and looked up before start(), so it stays valid when step 1 replaces the list
    // it came from or step 2 clears it.
    std::optional<Transfer> remembered;
    if (const auto footage = transfers.find("demo-footage"); footage != transfers.end())
        for (const auto& transfer : footage->second)
            if (transfer.name == "renders/final_v7.mov") {
                remembered = transfer;
                break;
            }

    start(Variant::plain, model, false);
    // Taken from the model's clock, which its options may replace, so the times below are relative
    // to the same clock the model measures ages with.
    const Date now = model.now();

    if (step == 0) {
        auto& footage = transfers["demo-footage"];
        // Overwrites the first entry whatever its name; with nothing remembered or an empty list,
        // the list stays as it is.
        if (remembered && !footage.empty()) footage.front() = *remembered;
    } else if (step == 1) {
        changeStatus(model, "demo-projects", [](RoomStatus& status) {
            // The figures are assigned, not added, so repeating the step gives the same totals.
            status.totals.localBytes = 11200000000;
            status.totals.syncedBytes = 102600000000;
            status.totals.freedBytes = 95788000000;
            status.totals.firstFreeBytes = 92300000000;
            changeStorage(status, "demo-r2", [](ProviderStatus& p) {
                p.storedBytes = 152800000000;
                p.freedBytes = 59488000000;
            });
        });
        changeStatus(model, "demo-footage", [](RoomStatus& status) {
            status.totals.localBytes = 3512000000;
            status.totals.syncedBytes = 58188000000;
            status.totals.freedBytes = 1020000000000;
            status.totals.pendingBytes = 912000000;
            status.totals.pendingFiles = 9;
            status.totals.firstFreeBytes = 57900000000;
            changeStorage(status, "demo-google-drive", [](ProviderStatus& p) {
                p.storedBytes = 991000000000;
                p.freedBytes = 948000000000;
                p.uploadSpeed = 987000;
                p.free = 998700000000;
            });
            changeStorage(status, "demo-nas", [](ProviderStatus& p) { p.downloadSpeed = 1020000000; });
        });
        changeStatus(model, "demo-archive", [](RoomStatus& status) {
            status.totals.pendingFiles = 1;
            status.totals.pendingBytes = 3800000;
        });
        transfers.erase("demo-projects");
        std::vector<Transfer> footage;
        if (remembered) {
            // Moves the remembered transfer on to 97 %: a total of 2000000000 gives 1940000000.
            remembered->done = remembered->total * 97 / 100;
            footage.push_back(*remembered);
        }
        using std::chrono::milliseconds;
        // 125600000 of 3140000000 is 4 %, with a time 1.6 s before now; the next entry has
        // 210120000 of 412000000, or 51 %, and 20.4 s.
        footage.push_back(madeTransfer(Transfer::Direction::up, "day2/cam_a_0043_alternate_angle_long_take.mov", "demo-nas",
                                       3140000000, 125600000, now - milliseconds(1600)));
        footage.push_back(madeTransfer(Transfer::Direction::up, "audio/boom_take_12.wav", "demo-google-drive", 412000000,
                                       210120000, now - milliseconds(20400)));
        // Replaces the whole list, which holds three entries, or two when no transfer was
        // remembered.
        transfers["demo-footage"] = std::move(footage);
        record({0, now, RoomEvent::Kind::fetched, "atlas/assets/hero-reel.psd", "", 612000000}, "demo-projects");
        record({0, now, RoomEvent::Kind::uploaded, "12 small files", "demo-google-drive", 86000000}, "demo-footage");
    } else if (step == 2) {
        transfers.clear();
        changeStatus(model, "demo-projects", [](RoomStatus& status) {
            status.totals.localBytes = 850000000;
            status.totals.syncedBytes = 0;
            changeStorage(status, "demo-nas", serverSilent);
        });
        changeStatus(model, "demo-footage", [](RoomStatus& status) {
            status.totals.pendingBytes = 0;
            status.totals.pendingFiles = 0;
            changeStorage(status, "demo-nas", serverSilent);
        });
    }
    // Runs after the edits of every step; a step other than 0, 1 or 2 gets just start() and this
    // call.
    refreshStatuses(model);
}

} // namespace vornhale
