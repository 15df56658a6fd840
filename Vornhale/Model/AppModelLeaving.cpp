// Stopping keeping a folder: the stop's mark, bringing its files back through its engine,
// and finishing: the folder put back, then a notice or a trouble that says what to do.
#include <chrono>

#include "Vornhale/Model/AppModel.hpp"
#include "Vornhale/Model/DemoSeam.hpp"
#include "Vornhale/Model/ModelError.hpp"
#include "Vornhale/Model/Navigation.hpp"
#include "Vornhale/Model/PutBack.hpp"
#include "Vornhale/Model/RoomError.hpp"
#include "core/config/RoomLayout.hpp"
#include "core/config/VornhalePaths.hpp"
#include "core/engine/EngineError.hpp"
#include "platform/Bookmark.hpp"
#include "platform/Log.hpp"

namespace vornhale {

namespace {

const Logger& leavingLog() {
    static const Logger logger("app.kelvo.vornhale", "leaving");
    return logger;
}

constexpr auto fetchInterval = std::chrono::seconds(30);
constexpr auto statusAfterStop = std::chrono::seconds(2);
constexpr auto busyRetry = std::chrono::seconds(15);

std::optional<Bytes> bookmarkOf(const fs::path& destination) {
    try {
        return Bookmark::create(destination, Bookmark::Scope::securityScoped).encode();
    } catch (const std::exception& e) {
        // The stop goes on without one; finishing asks for a destination if it needs one.
        leavingLog().info("no bookmark of {}: {}", destination.string(), e.what());
        return std::nullopt;
    }
}

std::string trimmedPath(const std::string& text) {
    const auto first = text.find_first_not_of(". ");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(". ");
    return text.substr(first, last - first + 1);
}

} // namespace

void AppModel::stopKeeping(const std::string& id, const std::optional<fs::path>& destination) {
    std::lock_guard main(main_);
    const auto room = std::find_if(config_.rooms.begin(), config_.rooms.end(),
                                   [&](const RoomConfig& r) { return r.id == id; });
    if (room == config_.rooms.end()) return;
    const auto status = statuses_.find(id);
    const std::int64_t freed = status != statuses_.end() ? status->second.totals.freedBytes : 0;
    room->leaving = Leaving(now(), freed, destination ? bookmarkOf(*destination) : std::nullopt);
    notify(ModelProperty::config);
    if (leavingTrouble_.erase(id) != 0) notify(ModelProperty::leavingTrouble);
    save();
}

void AppModel::setLeavingDestination(const std::string& id, const fs::path& destination) {
    std::lock_guard main(main_);
    const auto room = std::find_if(config_.rooms.begin(), config_.rooms.end(),
                                   [&](const RoomConfig& r) { return r.id == id; });
    if (room == config_.rooms.end() || !room->leaving) return;
    room->leaving->destination = bookmarkOf(destination);
    notify(ModelProperty::config);
    if (leavingTrouble_.erase(id) != 0) notify(ModelProperty::leavingTrouble);
    save();
}

void AppModel::retryLeaving(const std::string& id) {
    std::lock_guard main(main_);
    if (leavingTrouble_.erase(id) != 0) notify(ModelProperty::leavingTrouble);
}

void AppModel::cancelStopKeeping(const std::string& id) {
    std::lock_guard main(main_);
    const auto room = std::find_if(config_.rooms.begin(), config_.rooms.end(),
                                   [&](const RoomConfig& r) { return r.id == id; });
    if (room == config_.rooms.end()) return;
    if (finishing_.count(id) != 0) return; // a finishing step cannot be called back
    room->leaving.reset();
    notify(ModelProperty::config);
    if (leavingTrouble_.erase(id) != 0) notify(ModelProperty::leavingTrouble);
    leavingFetches_.erase(id);
    if (leavingCounts_.erase(id) != 0) notify(ModelProperty::leavingCounts);
    save();
}

void AppModel::advanceLeaving() {
    std::lock_guard main(main_);
    if (DemoSeam::active() || config_.paused) return;
    const Date at = now();
    const auto rooms = config_.rooms;
    for (const auto& room : rooms) {
        if (!room.leaving || finishing_.count(room.id) != 0) continue;
        if (const auto trouble = leavingTrouble_.find(room.id); trouble != leavingTrouble_.end()) {
            if (!trouble->second.retryAt || *trouble->second.retryAt > at) continue;
            leavingTrouble_.erase(trouble);
            notify(ModelProperty::leavingTrouble);
        }
        // Leftovers of a finishing cut short go straight back to finishing; so does a tree
        // already at its place, whose volume can no longer be mounted.
        if (room.kind == MountKind::fskit && filesArePutBack(room, leavingDestination(room))) {
            finishLeaving(room);
            continue;
        }
        if (room.kind != MountKind::fskit) continue; // File Provider folders come with their domains
        const auto status = statuses_.find(room.id);
        const auto time = statusTimes_.find(room.id);
        if (!runningAt(room.id) || status == statuses_.end() || time == statusTimes_.end()) continue;
        if (!(time->second > room.leaving->since + statusAfterStop)) continue;
        const RoomTotals& totals = status->second.totals;
        if (totals.freedFiles != 0 || totals.freedBytes != 0) {
            const bool downloading = std::any_of(status->second.transfers.begin(), status->second.transfers.end(),
                                                 [](const Transfer& t) { return t.direction == Transfer::Direction::down; });
            if (!downloading) askToBringBack(room, at);
        } else {
            finishLeaving(room);
        }
    }
}

void AppModel::askToBringBack(const RoomConfig& room, Date at) {
    std::lock_guard main(main_);
    if (const auto last = leavingFetches_.find(room.id); last != leavingFetches_.end()) {
        std::error_code error;
        if (fs::exists(last->second.file, error)) return; // the engine has not taken it yet
        if (at - last->second.sent < fetchInterval) return;
    }
    const RoomCommand command(RoomCommand::Operation::fetch, "", std::string(RoomCommand::leavingDetail));
    if (const auto file = send(command, room.id)) {
        leavingFetches_[room.id] = LeavingFetch{*file, at};
        leavingLog().info("{}: asked to bring the files back", room.name);
    }
}

void AppModel::finishLeaving(const RoomConfig& room) {
    std::lock_guard main(main_);
    if (!finishing_.insert(room.id).second) return;
    notify(ModelProperty::finishing);
    leavingFetches_.erase(room.id);
    startTask([this, room] { runFinishing(room); });
}

void AppModel::runFinishing(const RoomConfig& room) {
    const auto destination = leavingDestination(room);
    LastWord word;
    std::optional<LeavingTrouble> trouble;
    try {
        putBack(room.id, destination, [&](const ProgressStep& step) { reportFinishingStep(step, word, room); });
        Navigation::Notice notice{"\u201c" + room.name + "\u201d is an ordinary folder again.", fs::path(room.path)};
        const auto last = word.get();
        if (last && last->find('/') != std::string::npos) {
            const auto path = trimmedPath(last->substr(last->find('/')));
            if (path != room.path) notice = Navigation::Notice{*last, fs::path(path)};
        }
        leavingLog().info("{}: given back", room.name);
        Navigation::shared().setNotice(notice);
    } catch (const RoomError& e) {
        leavingLog().error("{}: finishing failed: {}", room.name, e.message());
        switch (e.kind()) {
        case RoomError::Kind::needsDestination: trouble = LeavingTrouble{e.message(), true, std::nullopt}; break;
        case RoomError::Kind::busy:
            trouble = LeavingTrouble{"Files in \u201c" + room.name + "\u201d are open. Close them and it finishes by itself.",
                                     false, now() + busyRetry};
            break;
        case RoomError::Kind::beingRemoved: trouble = LeavingTrouble{e.message(), false, now() + busyRetry}; break;
        default: trouble = LeavingTrouble{e.message(), false, std::nullopt}; break;
        }
    } catch (const std::exception& e) {
        leavingLog().error("{}: finishing failed: {}", room.name, e.what());
        trouble = LeavingTrouble{e.what(), false, std::nullopt};
    }
    std::lock_guard main(main_);
    if (trouble) {
        auto troubles = leavingTrouble_;
        troubles[room.id] = *trouble;
        assign(leavingTrouble_, std::move(troubles), ModelProperty::leavingTrouble);
    }
    endFinishing(room.id);
}

void AppModel::reportFinishingStep(const ProgressStep& step, LastWord& word, const RoomConfig& room) {
    word.set(step.text);
    std::lock_guard main(main_);
    auto progress = leavingProgress_;
    progress[room.id] = step;
    assign(leavingProgress_, std::move(progress), ModelProperty::leavingProgress);
}

void AppModel::endFinishing(const std::string& id) {
    std::lock_guard main(main_);
    if (finishing_.erase(id) != 0) notify(ModelProperty::finishing);
    if (leavingProgress_.erase(id) != 0) notify(ModelProperty::leavingProgress);
}

void AppModel::putBack(const std::string& id, const std::optional<fs::path>& destination, const Progress& progress) {
    std::optional<RoomConfig> room;
    std::vector<ProviderEntry> providers;
    std::unique_ptr<FileLock> lock;
    {
        std::lock_guard main(main_);
        if (config_.paused) throw EngineError::networkPaused();
        room = config_.room(id);
        if (!room) throw ModelError::unknownFolder();
        const auto directory = VornhalePaths::roomURL(id);
        lock = FileLock::acquire(directory, false, false);
        std::error_code error;
        if (!lock && fs::exists(directory, error)) throw RoomError::beingRemoved();
        if (room->kind != MountKind::fskit)
            throw RoomError::unsuitable("File Provider folders cannot be given back in this build yet.");
        providers = config_.providers;
        setMountState(id, MountState::mounting());
    }
    try {
        vornhale::putBack(*room, providers, destination, progress);
    } catch (...) {
        setMountState(id, std::nullopt);
        if (lock) lock->release();
        // Usable again between attempts; a folder whose files are already out stays unmounted.
        mountFolder(id);
        throw;
    }
    std::lock_guard main(main_);
    std::erase_if(config_.rooms, [&](const RoomConfig& r) { return r.id == id; });
    notify(ModelProperty::config);
    if (statuses_.erase(id) != 0) notify(ModelProperty::statuses);
    uploadRuns_.erase(id);
    statusTimes_.erase(id);
    if (mounts_.erase(id) != 0) notify(ModelProperty::mounts);
    if (locations_.erase(id) != 0) notify(ModelProperty::locations);
    if (live_.erase(id) != 0) notify(ModelProperty::live);
    save();
    if (lock) lock->release();
}

} // namespace vornhale
