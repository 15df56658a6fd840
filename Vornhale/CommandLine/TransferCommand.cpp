/*
 * Carries out the upload, fetch and free commands for one folder, from checking the words to
 * printing what changed. The transfer function resolves the folder and path, asks the model which
 * phase the action is in, and files a request only when there is something to do. It then polls,
 * refreshing the model at each step, until the request is settled, and compares the freed bytes
 * read before and after to word the result. Where the application is not running, the same polling
 * also wakes a File Provider folder's host, so waiting is part of getting the work done.
 */
#include "Vornhale/CommandLine/TransferCommand.hpp"

#include <limits>
#include <thread>

#include "Vornhale/CommandLine/CommandLineInterface.hpp"
#include "Vornhale/CommandLine/FolderCommand.hpp"
#include "Vornhale/CommandLine/StatusLine.hpp"
#include "Vornhale/CommandLine/StatusReport.hpp"
#include "Vornhale/CommandLine/TerminalOutput.hpp"
#include "Vornhale/Model/AppModel.hpp"
#include "Vornhale/Model/DirectoryIndexReader.hpp"
#include "Vornhale/Model/FileProviderWaker.hpp"
#include "core/config/FileLock.hpp"
#include "core/config/RoomLayout.hpp"
#include "core/config/VornhalePaths.hpp"

namespace vornhale::CommandLineInterface {

namespace {

using Action = FolderRequest::Action;

constexpr std::int64_t smallFile = 512 * 1024;
// The pause between two looks at the model, both while following a request and while waiting for
// the counts to settle.
constexpr auto tick = std::chrono::milliseconds(500);

// The parent of "a/b/c" is "a/b". A path without a slash lies at the top of the folder, whose own
// path is the empty string.
std::string parentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string filesText(std::int64_t count) {
    return count == 1 ? std::string("1 file") : groupedCount(count) + " files";
}

// A folder without a status gets the earliest date, so a test for a status newer than some moment
// fails instead of needing a case of its own.
Date statusTime(AppModel& model, const std::string& id) {
    const auto times = model.statusTimes();
    const auto found = times.find(id);
    return found != times.end() ? found->second : Date::min();
}

std::optional<RoomStatus> statusOf(AppModel& model, const std::string& id) {
    const auto statuses = model.statuses();
    const auto found = statuses.find(id);
    if (found == statuses.end()) return std::nullopt;
    return found->second;
}

// Whether `path` names a directory; a name that is nowhere fails saying so. Listed as the file
// browser lists it, so the system's folders at the top are nowhere here either.
bool namesDirectory(const RoomConfig& room, const std::string& path) {
    // The index is asked for the parent's entries and the name is sought among them, so a file and
    // a directory are told apart by the entry itself.
    const auto entries = DirectoryIndexReader::shared().directoryEntries(room.id, parentOf(path));
    const std::string name = nameOf(path);
    for (const auto& entry : entries)
        if (entry.name == name) return entry.isDirectory;
    throw Failure("There is nothing at " + path + " in " + room.name + ".", false);
}

// Words the status line from the transfers that run in the action's direction. The key names only
// the stage, "waiting" or "moving", and stays the same while the figures change.
std::string progressLine(AppModel& model, const RoomConfig& room, Action action, const FolderRequest& request,
                         std::string& key) {
    std::vector<Transfer> moving;
    // Transfers are read only while the engine runs; a status left by a stopped one may still list
    // some that no longer move.
    if (model.isRunning(room.id)) {
        if (const auto status = statusOf(model, room.id)) {
            const auto direction = action == Action::upload ? Transfer::Direction::up : Transfer::Direction::down;
            for (const auto& transfer : status->transfers)
                if (transfer.direction == direction) moving.push_back(transfer);
        }
    }
    if (moving.empty()) {
        key = "waiting";
        return request.handled ? std::string("Working\u2026") : "Waiting for " + room.name + "\u2026";
    }
    // Sums over all matching transfers: 3 of 10 bytes and 5 of 20 read as 2 files, 8 of 30.
    std::int64_t done = 0;
    std::int64_t total = 0;
    for (const auto& transfer : moving) {
        done += transfer.done;
        total += transfer.total;
    }
    key = "moving";
    return std::string(action == Action::upload ? "\u2191" : "\u2193") + " " +
           filesText(static_cast<std::int64_t>(moving.size())) + ": " + byteText(done) + " of " + byteText(total);
}

// Returns a copy of the request, or nothing once the model no longer lists it, which follow takes
// as settled.
std::optional<FolderRequest> findRequest(AppModel& model, const std::string& id, const Uuid& requestID) {
    const auto requests = model.requests();
    const auto folder = requests.find(id);
    if (folder == requests.end()) return std::nullopt;
    for (const auto& request : folder->second)
        if (request.id == requestID) return request;
    return std::nullopt;
}

// Follows the request until the model settles it (the model gives up on an engine that stopped
// answering, which bounds this wait), or a fetch of one path sees the path brought back.
void follow(AppModel& model, const RoomConfig& room, Action action, const std::string& path, const Uuid& requestID,
            StatusLine& line, bool wake) {
    for (;;) {
        // Waiting comes first, then the refresh, so that the request, the status and the progress
        // text below all come from the newest state.
        waitAwhile(tick);
        model.refresh();
        if (wake) wakeFolder(model, room.id);
        const auto request = findRequest(model, room.id, requestID);
        if (!request) return;
        // The early end needs a status written after the request was handled, since an older one
        // says nothing about its outcome. The record is read last, only when the cheaper tests
        // have passed.
        if (action == Action::download && !path.empty() && request->handled &&
            statusTime(model, room.id) > *request->handled && syncedAndFreedBytes(model, room, path).second == 0)
            return;
        std::string key;
        const std::string text = progressLine(model, room, action, *request, key);
        line.show(text, key);
    }
}

// A File Provider folder's counts settle a while after its engine answers; read them until
// they stand still.
std::pair<std::int64_t, std::int64_t> settledReadings(AppModel& model, const RoomConfig& room, const std::string& path,
                                                      std::pair<std::int64_t, std::int64_t> previous) {
    int stable = 0;
    // At most 20 readings half a second apart, so about ten seconds. Any change sets the run of
    // equal readings back to zero.
    for (int reading = 1; reading <= 20; ++reading) {
        waitAwhile(tick);
        model.refresh();
        const auto now = syncedAndFreedBytes(model, room, path);
        stable = now == previous ? stable + 1 : 0;
        previous = now;
        // Four equal readings in a row are needed, so the loop ends after about two seconds at the
        // earliest. Standing still is not enough: the engine's reported total must also match the
        // freed bytes recorded for the whole folder. The last reading skips the test because the
        // loop ends anyway.
        if (reading < 20 && stable > 3) {
            const auto status = statusOf(model, room.id);
            if (status && status->totals.freedBytes == syncedAndFreedBytes(model, room, "").second) break;
        }
    }
    return previous;
}

// The delta is the freed bytes after minus before, so freeing makes it positive and fetching
// negative. An upload ignores it and reports from the pending counts in the folder's status.
void printResult(AppModel& model, const RoomConfig& room, Action action, bool all, std::int64_t delta,
                 std::int64_t syncedAfter, std::int64_t freedAfter) {
    switch (action) {
    case Action::upload: {
        const auto status = statusOf(model, room.id);
        const std::int64_t files = status ? status->totals.pendingFiles : 0;
        const std::int64_t bytes = status ? status->totals.pendingBytes : 0;
        if (files != 0) {
            print(filesText(files) + " (" + byteText(bytes) +
                  ") still waiting to upload. A file goes once nothing has written to it for 60 seconds.");
        } else {
            print("Uploaded everything that was waiting.");
        }
        return;
    }
    case Action::free:
        print(delta < 1 ? std::string("No space was freed.") : "Freed " + byteText(delta) + " on this computer.");
        // Shown only when small files were left out of the request; with all set, the advice to
        // use free-all would not apply.
        if (!all && syncedAfter > 0)
            print(byteText(syncedAfter) +
                  " that is uploaded stays: small files, which vornhale free-all frees too, and what is in use or kept by rules.");
        return;
    case Action::download:
        print(delta < 0 ? "Brought " + byteText(-delta) + " back to this computer."
                        : std::string("Nothing was brought back."));
        if (freedAfter > 0) print(byteText(freedAfter) + " is still only in the cloud.");
        return;
    }
}

} // namespace

void waitAwhile(std::chrono::milliseconds duration) {
    // The steady clock keeps the wait the same length when the system time is changed.
    const auto deadline = std::chrono::steady_clock::now() + duration;
    // The model's main thread is not held here, so a configuration reload runs on meanwhile.
    while (std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_until(deadline);
}

// Returns the synced bytes first and the freed bytes second. The whole folder is answered from the
// store's totals, while a path is added up row by row.
std::pair<std::int64_t, std::int64_t> syncedAndFreedBytes(AppModel& model, const RoomConfig& room,
                                                         const std::string& path) {
    try {
        if (path.empty()) {
            RoomStore store(RoomLayout(VornhalePaths::roomURL(room.id)).database(), true);
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
            const RoomTotals totals = store.totals(seconds, smallFile, {});
            return {totals.syncedBytes, totals.freedBytes};
        }
        const auto store = model.openStore(room.id);
        if (!store) return {0, 0};
        std::vector<FileRecord> rows = store->files(path, std::numeric_limits<std::int64_t>::max());
        // No rows under the path can mean that it names a file. For "docs/a.txt" the listing of
        // "docs" is then read and the one row with exactly that path is kept.
        if (rows.empty()) {
            for (auto& row : store->files(parentOf(path), std::numeric_limits<std::int64_t>::max()))
                if (row.path == path) rows.push_back(std::move(row));
        }
        std::pair<std::int64_t, std::int64_t> bytes{0, 0};
        for (const auto& row : rows) {
            // Rows in other states count on neither side, so the two sums need not add up to the
            // size of everything under the path.
            if (row.state == FileState::synced) bytes.first += row.size;
            if (row.state == FileState::evicted) bytes.second += row.size;
        }
        return bytes;
    } catch (const std::exception&) {
        return {0, 0}; // a record that cannot be read counts nothing, and the command goes on
    }
}

void wakeFolder(AppModel& model, const std::string& id) {
    // The lock is held through the call, so the configuration, the statuses and the time handed
    // over are gathered under one hold. A folder no longer in the configuration leaves the list
    // empty.
    std::lock_guard main(model.mainThread());
    const AppConfig config = model.config();
    std::vector<RoomConfig> rooms;
    if (const auto room = config.room(id)) rooms.push_back(*room);
    model.waker().wakeIfDue(rooms, config.paused, model.statuses(), model.statusTimes(), model.now());
}

// Asks the engine to upload now and waits up to ten seconds for a status that reflects it. Running
// out of time is not an error; the caller goes on with what the model knows.
void nudgeUpload(AppModel& model, const RoomConfig& room, bool wake) {
    // Any other kind of folder needs a running engine to take the command; without one the wait
    // would be for nothing.
    if (room.kind != MountKind::fileProvider && !model.isRunning(room.id)) return;
    const auto file = model.send(RoomCommand(RoomCommand::Operation::uploadNow, ""), room.id);
    if (!file) return;
    const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(10);
    std::optional<Date> taken;
    while (std::chrono::system_clock::now() < deadline) {
        waitAwhile(std::chrono::milliseconds(200));
        model.refresh();
        if (wake) wakeFolder(model, room.id);
        std::error_code ec;
        // Two stages: the command file disappears once it has been taken, and then a status newer
        // than that moment must arrive. A status from before it could still describe the old
        // state.
        if (!taken) {
            if (!fs::exists(*file, ec)) taken = model.now();
        } else if (statusTime(model, room.id) > *taken) {
            return;
        }
    }
}

void transfer(AppModel& model, const std::string& command, const std::vector<std::string>& words,
              const std::set<std::string>& flags) {
    const Action action = command == "upload" ? Action::upload : command == "fetch" ? Action::download : Action::free;
    // An upload covers the whole folder and takes no path, so one word is its limit; the other
    // commands allow a folder and a path.
    if (words.size() > (action == Action::upload ? 1u : 2u)) {
        throw Failure(action == Action::upload ? std::string("Usage: vornhale upload <folder> [--no-wait]")
                                               : "Usage: vornhale " + command + " <folder> [path] [--no-wait]",
                      true);
    }
    const RoomConfig room = lookUpFolder(model, words.empty() ? std::nullopt : std::optional(words[0]));
    const std::string path = pathInside(model, words.size() > 1 ? std::optional(words[1]) : std::nullopt, room);
    bool all = command == "free-all";
    // Naming a single file sets all, so its size does not matter when freeing. The directory test
    // stands first so that it runs for free-all too and a path that does not exist fails there.
    if (!path.empty()) all = !namesDirectory(room, path) || all;
    const bool noWait = flags.count("--no-wait") != 0;
    // Without the application nobody else wakes the folder's host: this command does while it waits.
    const bool wakeNeeded = room.kind == MountKind::fileProvider && !FileLock::isHeld(VornhalePaths::appLockURL());
    // Refused before anything is requested, because with no application and no waiting command
    // nothing would wake the host to do the work.
    if (wakeNeeded && noWait) {
        throw Failure(room.name +
                          " does this only while Vornhale is open or this command waits: open the app, or leave out --no-wait.",
                      false);
    }
    model.folderHealth().refresh(model);

    ActionPhase phase = model.actionPhase(action, room, path);
    // Done is not believed at once for an upload: the engine is asked to look and report, and the
    // phase is worked out again from the refreshed model.
    if (action == Action::upload && phase.is<ActionPhase::Done>()) {
        nudgeUpload(model, room, wakeNeeded);
        phase = model.actionPhase(action, room, path);
    }
    // Working and Done end the command with a message, and Unavailable fails with its reason. Any
    // other phase goes on to the request.
    if (phase.is<ActionPhase::Working>()) {
        print(room.name + " is doing that already.");
        return;
    }
    if (phase.is<ActionPhase::Done>()) {
        print(action == Action::upload   ? "Nothing in " + room.name + " is waiting to upload."
              : action == Action::free ? "Everything uploaded in " + room.name + " is freed already."
                                       : "Everything in " + room.name + " is on this computer already.");
        return;
    }
    if (phase.is<ActionPhase::Unavailable>()) throw Failure(phase.reason(), false);

    // A plain free of the whole folder leaves small files alone, so a count of zero means a
    // request could free nothing. When the status has no such count, the request is made all the
    // same.
    if (action == Action::free && !all && path.empty()) {
        const auto status = statusOf(model, room.id);
        if (status && status->totals.firstFreeBytes && *status->totals.firstFreeBytes == 0) {
            print("Only small files, and what its rules keep on this computer, are left to free in " + room.name +
                  ". vornhale free-all frees the small ones too.");
            return;
        }
    }
    // Must be read before the request is filed; read later, it could already include bytes freed
    // by it and make the result too small.
    const std::int64_t freedBefore = syncedAndFreedBytes(model, room, path).second;
    model.request(action, room.id, path, all);
    if (model.lastError()) return;
    const auto requests = model.requests();
    const auto folder = requests.find(room.id);
    if (folder == requests.end() || folder->second.empty()) return;
    // The request just made is taken to be the last in the folder's list, and its id is what
    // follow looks for.
    const Uuid requestID = folder->second.back().id;
    if (noWait) {
        print("Asked. " + room.name + " does it in the background.");
        return;
    }

    StatusLine line;
    follow(model, room, action, path, requestID, line, wakeNeeded);
    auto [syncedAfter, freedAfter] = syncedAndFreedBytes(model, room, path);
    // Only freeing and fetching are reported from these counts, so an upload does not wait for
    // them to settle.
    if (room.kind == MountKind::fileProvider && action != Action::upload)
        std::tie(syncedAfter, freedAfter) = settledReadings(model, room, path, {syncedAfter, freedAfter});
    // The status line stays up while the counts settle and must be finished before the result is
    // printed.
    line.finish(false);
    // With 100 bytes freed before and 700 after, the delta is 600; a fetch that brings them back
    // gives -600.
    const std::int64_t delta = freedAfter - freedBefore;
    // What the engine did outweighs a word the model left about the rest.
    if (action == Action::free && delta > 0) model.setLastError(std::nullopt);
    if (model.lastError()) return;
    printResult(model, room, action, all, delta, syncedAfter, freedAfter);
}

} // namespace vornhale::CommandLineInterface
