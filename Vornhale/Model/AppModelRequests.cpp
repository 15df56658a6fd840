// Folder requests: an upload, free or download asked of a folder's engine through its inbox,
// followed through the folder's status until it is answered or given up.
#include <chrono>
#include <system_error>

#include "Vornhale/Model/AppModel.hpp"
#include "Vornhale/Model/DemoSeam.hpp"

namespace vornhale {

namespace {

using Action = FolderRequest::Action;

// A command still in the inbox of a folder that does not run is given up after this long.
constexpr auto inboxPatience = std::chrono::seconds(30);
// A taken upload or download that shows no transfer is answered after this long.
constexpr auto transferPatience = std::chrono::seconds(10);
// A taken command whose folder stopped without a newer status is given up after this long.
constexpr auto answerPatience = std::chrono::seconds(30);
// How long the made-up world takes for a request, as an engine would.
constexpr std::chrono::duration<double> demoWork{1.2};

bool covers(const std::string& pending, const std::string& path) {
    return pending.empty() || pending == path ||
           (path.size() > pending.size() && path.compare(0, pending.size(), pending) == 0 && path[pending.size()] == '/');
}

RoomCommand::Operation operationOf(Action action) {
    switch (action) {
    case Action::upload: return RoomCommand::Operation::uploadNow;
    case Action::free: return RoomCommand::Operation::free;
    case Action::download: return RoomCommand::Operation::fetch;
    }
    return RoomCommand::Operation::uploadNow;
}

} // namespace

ActionPhase AppModel::actionPhase(Action action, const RoomConfig& room, const std::string& path) const {
    std::lock_guard main(main_);
    if (const auto pending = requests_.find(room.id); pending != requests_.end())
        for (const auto& request : pending->second)
            if (request.action == action && covers(request.path, path)) return ActionPhase::working();

    const auto found = statuses_.find(room.id);
    const RoomStatus* status = found != statuses_.end() ? &found->second : nullptr;

    if (action == Action::upload) {
        const bool anyOn = std::any_of(room.providerIDs.begin(), room.providerIDs.end(), [&](const std::string& id) {
            const auto entry = config_.provider(id);
            return entry && entry->enabled;
        });
        if (!anyOn) return ActionPhase::unavailable("None of this folder\u2019s storage is switched on.");
    }
    // A folder switched off says so first, whatever its last status had left to do.
    if (room.kind == MountKind::fileProvider && health_.switchedOff().count(room.id))
        if (const auto reason = folderUnavailableReason(room)) return ActionPhase::unavailable(*reason);
    if (path.empty() && status) {
        const RoomTotals& totals = status->totals;
        const bool done = action == Action::upload   ? totals.pendingFiles == 0
                          : action == Action::download ? totals.freedBytes == 0
                                                       : totals.syncedBytes == 0 && totals.freedBytes > 0;
        if (done) return ActionPhase::done();
    }
    if (const auto reason = folderUnavailableReason(room)) return ActionPhase::unavailable(*reason);
    if (!path.empty() || action != Action::free) return ActionPhase::ready();
    if (!status || status->totals.syncedBytes < 1)
        return ActionPhase::unavailable(
            "Nothing is uploaded yet. Files give up their space once they have a copy in storage.");
    const auto left = unfreed_.find(room.id);
    if (left != unfreed_.end() && left->second >= status->totals.syncedBytes)
        return ActionPhase::unavailable("What is left can\u2019t be freed right now: those files are open or in use.");
    return ActionPhase::ready();
}

std::optional<std::string> AppModel::folderUnavailableReason(const RoomConfig& room) const {
    std::lock_guard main(main_);
    const FolderState folder = state(room);
    if (folder.is<FolderState::Leaving>()) return "Vornhale is stopping keeping this folder.";
    if (folder.is<FolderState::Failed>()) return "This folder isn\u2019t working right now.";
    if (folder.is<FolderState::NetworkPaused>()) return "Network operations are paused. Resume them first.";
    if (folder.is<FolderState::Starting>() || folder.is<FolderState::Mounting>()) {
        // An engine still reading the folder for the first time takes requests all the same:
        // it carries them out once it has read it.
        const auto status = statuses_.find(room.id);
        const bool reading = status != statuses_.end() && status->second.starting && runningAt(room.id);
        if (!reading) return "This folder is starting.";
    }
    if (folder.is<FolderState::NotMounted>()) return "This folder isn\u2019t mounted.";
    if (folder.is<FolderState::ExtensionOff>()) return "This folder can\u2019t run while FUSE is not available.";
    if (folder.is<FolderState::SwitchedOff>())
        return "This folder can\u2019t run while its File Provider is switched off.";
    return std::nullopt;
}

bool AppModel::nothingMoreToFree(const RoomConfig& room) const {
    std::lock_guard main(main_);
    const auto status = statuses_.find(room.id);
    if (status == statuses_.end()) return true;
    const auto first = status->second.totals.firstFreeBytes;
    if (!first || *first == 0) return true;
    const auto left = unfreedFirst_.find(room.id);
    return left != unfreedFirst_.end() && left->second >= *first;
}

void AppModel::request(Action action, const std::string& id, const std::string& path, std::optional<bool> all) {
    std::lock_guard main(main_);
    const auto room = config_.room(id);
    if (!room) return;
    if (!actionPhase(action, *room, path).is<ActionPhase::Ready>()) return; // the caller shows the phase

    FolderRequest request;
    request.id = Uuid::random();
    request.action = action;
    request.path = path;
    const auto status = statuses_.find(room->id);
    if (status != statuses_.end()) request.before = status->second.totals;
    request.sent = now();
    if (action == Action::free) request.all = all ? *all : path.empty() && nothingMoreToFree(*room);

    if (DemoSeam::active()) {
        // No engine: the made-up world carries it out after a while, and the request ends
        // with it; nothing reaches an inbox.
        requests_[room->id].push_back(request);
        notify(ModelProperty::requests);
        startTask([this, request, id = room->id] {
            waitFor(demoWork); // a wait that only imitates work is not cut short
            if (DemoSeam* demo = DemoSeam::installed()) demo->carryOut(request, id, *this);
            std::lock_guard main(main_);
            if (const auto folder = requests_.find(id); folder != requests_.end()) {
                const auto before = folder->second.size();
                std::erase_if(folder->second, [&](const FolderRequest& r) { return r.id == request.id; });
                const bool changed = folder->second.size() != before;
                if (folder->second.empty()) requests_.erase(folder);
                if (changed) notify(ModelProperty::requests);
            }
            if (const auto kept = config_.room(id)) noteUnfreed(request, *kept);
        });
        return;
    }

    const RoomCommand command(operationOf(action), path,
                              request.all ? std::optional<std::string>(RoomCommand::allDetail) : std::nullopt);
    const auto file = send(command, room->id);
    if (!file) return; // the failure is in lastError
    request.file = *file;
    requests_[room->id].push_back(std::move(request));
    notify(ModelProperty::requests);
}

std::optional<FolderRequest> AppModel::settled(FolderRequest request, const RoomConfig& room,
                                               const std::optional<RoomStatus>& status, Date now) {
    if (request.file && !request.handled) {
        std::error_code ec;
        if (fs::exists(*request.file, ec)) {
            if (runningAt(room.id)) return request; // a running folder takes its commands in its own time
            if (now - request.sent <= inboxPatience) return request;
            fs::remove(*request.file, ec); // a failure to delete changes nothing the user can do
            setLastError(room.name + " didn\u2019t respond, so nothing was done. Try again once the folder is running.");
            return std::nullopt;
        }
        request.handled = now;
    }
    if (!request.handled) return request;

    const auto seenTime = statusTimes_.find(room.id);
    const std::optional<Date> seen =
        seenTime != statusTimes_.end() ? std::optional(seenTime->second)
                                       : status ? std::optional(status->updatedAt) : std::nullopt;
    const bool answered = seen && *seen > *request.handled;
    // Once the folder no longer runs and has said nothing for a while since it took the command
    // (or since its last word, which may show work under way), no answer will come, and a wait
    // for this request would never end.
    const Date lastWord = answered ? *seen : *request.handled;
    const bool stopped = !runningAt(room.id) && now - lastWord > answerPatience;
    const auto giveUp = [&] {
        setLastError(room.name + " stopped before it answered. Try again once the folder is running.");
        return std::nullopt;
    };
    if (!answered) {
        if (stopped) return giveUp();
        return request;
    }

    if (request.action == Action::free) {
        noteUnfreed(request, room);
        return std::nullopt;
    }
    const auto direction = request.action == Action::upload ? Transfer::Direction::up : Transfer::Direction::down;
    const bool working = std::any_of(status->transfers.begin(), status->transfers.end(),
                                     [&](const Transfer& transfer) { return transfer.direction == direction; });
    const bool sawBefore = request.sawTransfers;
    if (working) request.sawTransfers = true;
    const std::int64_t left =
        request.action == Action::upload ? status->totals.pendingFiles : status->totals.freedBytes;
    const bool ended = left <= 0 || (!working && (sawBefore || now - *request.handled >= transferPatience));
    if (!ended) {
        if (stopped) return giveUp();
        return request;
    }
    noteUnfreed(request, room);
    return std::nullopt;
}

void AppModel::settleRequests() {
    std::lock_guard main(main_);
    const Date moment = now();
    for (auto folder = requests_.begin(); folder != requests_.end();) {
        const auto room = config_.room(folder->first);
        if (!room) {
            folder = requests_.erase(folder); // a folder that left takes its requests with it
            notify(ModelProperty::requests);
            continue;
        }
        const auto found = statuses_.find(room->id);
        const auto status = found != statuses_.end() ? std::optional(found->second) : std::nullopt;
        std::vector<FolderRequest> pending;
        for (const auto& request : folder->second)
            if (auto kept = settled(request, *room, status, moment)) pending.push_back(std::move(*kept));
        if (pending == folder->second) {
            ++folder;
            continue;
        }
        if (pending.empty())
            folder = requests_.erase(folder);
        else
            (folder++)->second = std::move(pending);
        notify(ModelProperty::requests);
    }

    const auto forget = [&](std::map<std::string, std::int64_t>& notes, ModelProperty property, auto current) {
        for (auto note = notes.begin(); note != notes.end();) {
            const auto status = statuses_.find(note->first);
            const std::int64_t reported = status != statuses_.end() ? current(status->second.totals) : 0;
            if (note->second < reported) {
                note = notes.erase(note);
                notify(property);
            } else {
                ++note;
            }
        }
    };
    forget(unfreed_, ModelProperty::unfreed, [](const RoomTotals& totals) { return totals.syncedBytes; });
    forget(unfreedFirst_, ModelProperty::unfreedFirst,
           [](const RoomTotals& totals) { return totals.firstFreeBytes.value_or(0); });
}

void AppModel::noteUnfreed(const FolderRequest& request, const RoomConfig& room) {
    std::lock_guard main(main_);
    if (request.action != Action::free || !request.path.empty()) return;
    const auto status = statuses_.find(room.id);
    if (status == statuses_.end()) return;
    const RoomTotals totals = status->second.totals;
    if (!request.all) {
        if (totals.firstFreeBytes && *totals.firstFreeBytes > 0) {
            unfreedFirst_[room.id] = *totals.firstFreeBytes;
            notify(ModelProperty::unfreedFirst);
        }
        return;
    }
    if (totals.syncedBytes <= 0) return;
    unfreed_[room.id] = totals.syncedBytes;
    notify(ModelProperty::unfreed);
    const bool freedNothing = request.before ? request.before->freedBytes >= totals.freedBytes : totals.freedBytes <= 0;
    if (freedNothing && !config_.paused)
        setLastError(room.name + " couldn\u2019t free any space right now: its uploaded files are open or in use.");
}

} // namespace vornhale
