// Stopping keeping a folder: the stop's mark, bringing its files back through its engine,
// and finishing: the folder put back, then a notice or a trouble that says what to do.
#include <chrono>
#include <condition_variable>
#include <limits>
#include <sys/stat.h>

#include "Vornhale/Model/AppModel.hpp"
#include "Vornhale/Model/DemoSeam.hpp"
#include "Vornhale/Model/FileProviderDomains.hpp"
#include "Vornhale/Model/FolderPlaces.hpp"
#include "Vornhale/Model/RemoveStoredCopies.hpp"
#include "Vornhale/Model/ModelError.hpp"
#include "Vornhale/Model/Navigation.hpp"
#include "Vornhale/Model/PutBack.hpp"
#include "Vornhale/Model/RoomError.hpp"
#include "core/config/RoomLayout.hpp"
#include "core/config/VornhalePaths.hpp"
#include "core/engine/EngineError.hpp"
#include "platform/Bookmark.hpp"
#include "platform/Files.hpp"
#include "platform/Log.hpp"

namespace vornhale {

namespace {

const Logger& leavingLog() {
    static const Logger logger("app.kelvo.vornhale", "leaving");
    return logger;
}

// The shortest time between two fetch commands to the same folder's engine, kept by
// askToBringBack.
constexpr auto fetchInterval = std::chrono::seconds(30);
// How much younger than the stop's mark a status must be before advanceLeaving believes its
// totals.
constexpr auto statusAfterStop = std::chrono::seconds(2);
// Used where the obstacle is expected to go by itself: open files, or another holder of the
// folder's lock.
constexpr auto busyRetry = std::chrono::seconds(15);
constexpr auto troubleRetry = std::chrono::seconds(60);
// The wait before listing again when the listing is empty but the engine's totals still show freed
// bytes.
constexpr auto emptyListingPause = std::chrono::seconds(5);

std::optional<Bytes> bookmarkOf(const fs::path& destination) {
    try {
        return Bookmark::create(destination, Bookmark::Scope::securityScoped).encode();
    } catch (const std::exception& e) {
        // The stop goes on without one; finishing asks for a destination if it needs one.
        leavingLog().info("no bookmark of {}: {}", destination.string(), e.what());
        return std::nullopt;
    }
}

// Cuts dots and spaces from both ends, so a path taken from the end of a sentence loses its full
// stop: "/Volumes/Work/Photos." becomes "/Volumes/Work/Photos". Text of nothing but dots and
// spaces gives an empty string.
std::string trimmedPath(const std::string& text) {
    const auto first = text.find_first_not_of(". ");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(". ");
    return text.substr(first, last - first + 1);
}

} // namespace

// Sets the mark and saves it; the work itself is done by later calls of advanceLeaving, which look
// for this mark. An unknown id changes nothing. The freed bytes come from the last status, or are
// 0 when there is none.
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

// Accepted only while the folder is leaving. Erasing the trouble is what sets things going again:
// one that asks for a destination has no retry time, so advanceLeaving would pass the folder over
// for as long as it stood.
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

// Starts nothing itself: with the trouble gone, the next advanceLeaving takes the folder up again
// without waiting for a retry time.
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
    // A bring-back task still running sees this through isStillLeaving and ends; it is not joined
    // here.
    room->leaving.reset();
    notify(ModelProperty::config);
    if (leavingTrouble_.erase(id) != 0) notify(ModelProperty::leavingTrouble);
    // Without this, a new stop soon after would have to wait out the interval of the old request.
    leavingFetches_.erase(id);
    if (leavingCounts_.erase(id) != 0) notify(ModelProperty::leavingCounts);
    save();
}

// Moves the leaving folders on by one step and returns, so it has to be called again and again. It
// holds main_ while calling finishLeaving and others that lock main_ too, so that mutex must be
// recursive.
void AppModel::advanceLeaving() {
    std::lock_guard main(main_);
    if (DemoSeam::active() || config_.paused) return;
    const Date at = now();
    // A copy, so the loop does not depend on config_.rooms staying as it is while the steps run.
    const auto rooms = config_.rooms;
    for (const auto& room : rooms) {
        if (!room.leaving || finishing_.count(room.id) != 0) continue;
        if (const auto trouble = leavingTrouble_.find(room.id); trouble != leavingTrouble_.end()) {
            // A trouble without a retry time stands until the user acts. One set at 12:00:00 with
            // troubleRetry holds the folder back until 12:01:00, and is then erased so that the
            // step is tried afresh.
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
        // These folders are brought back by a task of the model's own, so they need no running
        // engine or fresh status at this point.
        if (room.kind == MountKind::fileProvider) {
            advanceFileProviderLeaving(room);
            continue;
        }
        const auto status = statuses_.find(room.id);
        const auto time = statusTimes_.find(room.id);
        if (!runningAt(room.id) || status == statuses_.end() || time == statusTimes_.end()) continue;
        // An older status may describe the folder as it was before the stop. With a stop at
        // 10:00:00, one from 10:00:02 is still refused and one from 10:00:03 is accepted.
        if (!(time->second > room.leaving->since + statusAfterStop)) continue;
        const RoomTotals& totals = status->second.totals;
        // Both totals must be zero before finishing, as either one alone can show that something
        // is still freed. While a download is under way no further request is sent.
        if (totals.freedFiles != 0 || totals.freedBytes != 0) {
            const bool downloading = std::any_of(status->second.transfers.begin(), status->second.transfers.end(),
                                                 [](const Transfer& t) { return t.direction == Transfer::Direction::down; });
            if (!downloading) askToBringBack(room, at);
        } else {
            finishLeaving(room);
        }
    }
}

// Ties the downloaded figure to the engine process that reported it, and returns true if the base
// changed. With base {410, 5000}, a later status from pid 410 changes nothing, but one from pid
// 512 with 0 downloaded makes the base {512, 0}. Callers hold main_.
bool AppModel::rebase(LeavingCount& count, const std::string& id) const {
    const auto status = statuses_.find(id);
    if (status == statuses_.end() || !status->second.downloaded) return false;
    if (count.base && count.base->pid == status->second.pid) return false;
    count.base = LeavingCount::Base{status->second.pid, *status->second.downloaded};
    return true;
}

// Takes main_ itself because the bring-back task calls it from its own thread.
void AppModel::setLeavingTrouble(const std::string& id, LeavingTrouble trouble) {
    std::lock_guard main(main_);
    auto troubles = leavingTrouble_;
    troubles[id] = std::move(trouble);
    assign(leavingTrouble_, std::move(troubles), ModelProperty::leavingTrouble);
}

// Either goes on with a retirement already begun or sees to it that one bring-back task is
// running. Repeated calls are harmless while that task lives.
void AppModel::advanceFileProviderLeaving(const RoomConfig& room) {
    std::lock_guard main(main_);
    if (auto count = leavingCounts_.find(room.id); count != leavingCounts_.end()) {
        if (rebase(count->second, room.id)) notify(ModelProperty::leavingCounts);
    }
    // A retirement begun goes on where it stopped, whatever a bring-back task still does.
    std::error_code error;
    if (putBackExists(room.id) || fs::exists(RoomLayout(VornhalePaths::roomURL(room.id)).retiring(), error)) {
        finishLeaving(room);
        return;
    }
    if (bringingBack(room.id)) return;
    // Erasing joins the thread while main_ is held. This cannot deadlock with a task waiting for
    // main_, because bringingBack has just seen the ended flag, which the task sets as its last
    // step.
    leavingTasks_.erase(room.id); // an ended one, joined
    auto ended = std::make_shared<std::atomic<bool>>(false);
    leavingTasks_[room.id] = LeavingTask{ended, std::jthread([this, room, ended](std::stop_token stop) {
                                             // An exception leaving a thread's function would end
                                             // the whole program. Caught here, it still lets the
                                             // flag below be set, so a later pass can start a new
                                             // task.
                                             try {
                                                 bringBack(room, stop);
                                             } catch (const std::exception& e) {
                                                 leavingLog().error("{}: bringing back failed: {}", room.name, e.what());
                                             }
                                             ended->store(true);
                                         })};
}

// An ended task keeps its entry until the next one replaces it, so finding the entry is not enough
// and the flag decides.
bool AppModel::bringingBack(const std::string& id) const {
    std::lock_guard main(main_);
    const auto task = leavingTasks_.find(id);
    return task != leavingTasks_.end() && !task->second.ended->load();
}

bool AppModel::isStillLeaving(const std::string& id) const {
    std::lock_guard main(main_);
    // A pause counts as no longer leaving, which makes a running bring-back stop. The mark stays
    // in config_, so the work starts again after the pause.
    if (config_.paused) return false;
    const auto room = config_.room(id);
    return room && room->leaving;
}

// Adds a finished file's size to the count: after files of 300 and 700 bytes, whole has grown by
// 1000. If the count is already gone, as after a cancel, the report is dropped.
void AppModel::noteBroughtBack(const fs::path& file, const std::string& id, const std::map<fs::path, std::int64_t>& sizes) {
    std::lock_guard main(main_);
    const auto count = leavingCounts_.find(id);
    if (count == leavingCounts_.end()) return;
    auto counts = leavingCounts_;
    auto& changed = counts[id];
    if (const auto size = sizes.find(file); size != sizes.end()) changed.whole += size->second;
    rebase(changed, id);
    assign(leavingCounts_, std::move(counts), ModelProperty::leavingCounts);
}

// Works in rounds of listing, downloading and listing again, until a listing comes back empty. A
// download is judged by what the next listing still shows, not by its own word. main_ is taken
// only for short stretches, so the model stays usable during the slow calls.
void AppModel::bringBack(const RoomConfig& room, std::stop_token stop) {
    leavingLog().info("bringing back {}", room.name);
    const auto stillLeaving = [&] { return !stop.stop_requested() && isStillLeaving(room.id); };
    // Starting from the largest value lets the first round pass the progress check below.
    std::int64_t previousTotal = std::numeric_limits<std::int64_t>::max();
    std::int64_t previousCount = std::numeric_limits<std::int64_t>::max();
    while (stillLeaving()) {
        const auto listing = FileProviderDomains::cloudOnlyFiles(room);
        leavingLog().info("{}: {} files only in the cloud", room.name,
                          listing ? static_cast<long>(listing->files.size()) : -1L);
        // A listing that failed must not be taken for an empty one, since an empty one leads to
        // finishing.
        if (!listing) {
            setLeavingTrouble(room.id, LeavingTrouble{"The folder cannot be reached right now. Trying again in a minute.",
                                                      false, now() + troubleRetry});
            return;
        }
        std::int64_t total = 0;
        for (const auto& file : listing->files) total += file.second;
        const auto count = static_cast<std::int64_t>(listing->files.size());
        std::optional<RoomStatus> status;
        {
            std::lock_guard main(main_);
            // Every round counts afresh: the total is what is still to come, and nothing of it has
            // arrived yet.
            LeavingCount fresh{total, 0, std::nullopt};
            rebase(fresh, room.id);
            auto counts = leavingCounts_;
            counts[room.id] = fresh;
            assign(leavingCounts_, std::move(counts), ModelProperty::leavingCounts);
            if (const auto found = statuses_.find(room.id); found != statuses_.end()) status = found->second;
        }
        if (count == 0) {
            // The listing and the engine's record disagree, so finishing now could leave files
            // behind. The engine is asked instead and the listing repeated; askToBringBack holds
            // back requests that come too soon, so the short pause does not flood it.
            if (status && status->totals.freedBytes != 0) {
                leavingLog().info("{}: nothing found, but the record says some is freed", room.name);
                askToBringBack(room, now());
                std::mutex idle;
                std::condition_variable_any woken;
                std::unique_lock guard(idle);
                // The condition is always false, so only the time running out or a stop request
                // ends the wait.
                woken.wait_for(guard, stop, emptyListingPause, [] { return false; });
                continue;
            }
            {
                // One hold of main_ covers both steps, so no other thread sees the count gone
                // before finishing is marked.
                std::lock_guard main(main_);
                if (leavingCounts_.erase(room.id) != 0) notify(ModelProperty::leavingCounts);
                finishLeaving(room);
            }
            return;
        }
        // Fewer bytes or fewer files is progress enough. Going from 3 files with 900 bytes to 2
        // files with 900 goes on, but 3 files with 900 again ends the task with a trouble. Without
        // this check, files that cannot be fetched would keep the loop turning for good.
        if (!(total < previousTotal || count < previousCount)) {
            setLeavingTrouble(room.id, LeavingTrouble{"Some files could not be brought back. Check that their storage is "
                                                      "reachable. Trying again in a minute.",
                                                      false, now() + troubleRetry});
            return;
        }
        try {
            // Done before the download, so a refusal ends the task with nothing of this round
            // fetched. The exception's text is what the trouble shows.
            FileProviderDomains::ensureRoom({FileProviderDomains::Dataless{listing->root, total}}, listing->root);
        } catch (const std::exception& e) {
            setLeavingTrouble(room.id, LeavingTrouble{e.what(), false, now() + troubleRetry});
            return;
        }
        std::map<fs::path, std::int64_t> sizes;
        std::vector<fs::path> urls;
        for (const auto& [url, size] : listing->files) {
            sizes.emplace(url, size);
            urls.push_back(url);
        }
        // The callback refers to sizes in this round's scope, so it must not be called after
        // download has returned. A false result sets no trouble, which lets a later pass begin
        // again at once.
        const bool handled = FileProviderDomains::download(
            urls, stillLeaving, [&](const fs::path& file) { noteBroughtBack(file, room.id, sizes); });
        if (!handled) {
            leavingLog().info("{}: stopped", room.name);
            return;
        }
        previousTotal = total;
        previousCount = count;
    }
}

// Sends a fetch command unless an earlier one is still waiting as a file or was sent less than
// fetchInterval ago. A command taken after 3 seconds can be followed by another 30 seconds after
// it was sent.
void AppModel::askToBringBack(const RoomConfig& room, Date at) {
    std::lock_guard main(main_);
    if (const auto last = leavingFetches_.find(room.id); last != leavingFetches_.end()) {
        std::error_code error;
        if (fs::exists(last->second.file, error)) return; // the engine has not taken it yet
        if (at - last->second.sent < fetchInterval) return;
    }
    const RoomCommand command(RoomCommand::Operation::fetch, "", std::string(RoomCommand::leavingDetail));
    // The request is noted only if it was really sent; after a failure the next call may try at
    // once.
    if (const auto file = send(command, room.id)) {
        leavingFetches_[room.id] = LeavingFetch{*file, at};
        leavingLog().info("{}: asked to bring the files back", room.name);
    }
}

void AppModel::finishLeaving(const RoomConfig& room) {
    std::lock_guard main(main_);
    // The insert is also the guard: a second call while the folder is finishing finds the id there
    // and does nothing. endFinishing takes it out again.
    if (!finishing_.insert(room.id).second) return;
    notify(ModelProperty::finishing);
    leavingFetches_.erase(room.id);
    // The room is captured by value, because the caller's reference may be gone before the task
    // runs.
    startTask([this, room] { runFinishing(room); });
}

// Runs putBack and turns whatever it throws into a trouble, sorted by whether time, the user or a
// new destination can help. Success or not, endFinishing closes the step.
void AppModel::runFinishing(const RoomConfig& room) {
    const auto destination = leavingDestination(room);
    LastWord word;
    std::optional<LeavingTrouble> trouble;
    try {
        putBack(room.id, destination, [&](const ProgressStep& step) { reportFinishingStep(step, word, room); });
        Navigation::Notice notice{"\u201c" + room.name + "\u201d is an ordinary folder again.", fs::path(room.path)};
        const auto last = word.get();
        // The place is read out of the last progress text, from its first slash to its end. "The
        // folder's files are now in /Volumes/Work/Photos." gives "/Volumes/Work/Photos", and if
        // that is not the folder's old path, the text itself becomes the notice. Steps reported
        // last must therefore keep the path at the end, with no slash before it.
        if (last && last->find('/') != std::string::npos) {
            const auto path = trimmedPath(last->substr(last->find('/')));
            if (path != room.path) notice = Navigation::Notice{*last, fs::path(path)};
        }
        leavingLog().info("{}: given back", room.name);
        Navigation::shared().setNotice(notice);
    } catch (const RoomError& e) {
        leavingLog().error("{}: finishing failed: {}", room.name, e.message());
        switch (e.kind()) {
        // The true flag marks a trouble that a destination can solve. With no retry time it waits
        // for the user, as the default case does.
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
    // The trouble is stored and the finishing mark removed under one hold of main_. Between the
    // two, advanceLeaving could otherwise find the folder free and without a trouble, and start
    // finishing again at once.
    std::lock_guard main(main_);
    if (trouble) {
        auto troubles = leavingTrouble_;
        troubles[room.id] = *trouble;
        assign(leavingTrouble_, std::move(troubles), ModelProperty::leavingTrouble);
    }
    endFinishing(room.id);
}

// Keeps the text twice: in word, where runFinishing looks for the final place, and in
// leavingProgress_ for those watching the folder.
void AppModel::reportFinishingStep(const ProgressStep& step, LastWord& word, const RoomConfig& room) {
    word.set(step.text);
    std::lock_guard main(main_);
    auto progress = leavingProgress_;
    progress[room.id] = step;
    assign(leavingProgress_, std::move(progress), ModelProperty::leavingProgress);
}

// From here on, advanceLeaving and cancelStopKeeping may act on the folder again, if it is still
// in config_.
void AppModel::endFinishing(const std::string& id) {
    std::lock_guard main(main_);
    if (finishing_.erase(id) != 0) notify(ModelProperty::finishing);
    if (leavingProgress_.erase(id) != 0) notify(ModelProperty::leavingProgress);
}

// Goes in two halves, first placing the files outside and then removing what is stored, with the
// put-back record between them. A repeated call finds the record and skips the first half.
void AppModel::giveBackFileProviderFolder(const RoomConfig& room, const AppConfig& config,
                                          const std::optional<fs::path>& destination, const Progress& progress) {
    const auto report = [&](const ProgressStep& step) {
        if (progress) progress(step);
    };
    holdParentAccess(room, false);
    const RoomLayout layout(VornhalePaths::roomURL(room.id));
    std::optional<fs::path> placed;
    if (putBackExists(room.id)) {
        // An earlier call placed the files and was cut short while the copies went: the
        // retirement would rebuild the folder from copies that are no longer whole.
        std::error_code unread;
        // The record may be empty, when there was no place to note. The removal then goes on all
        // the same, but no place is reported.
        const auto recorded = fs::is_regular_file(layout.putBack(), unread) ? files::readText(layout.putBack()) : "";
        if (!recorded.empty()) placed = fs::path(recorded);
    } else {
        placed = placeRetiredFiles(room, config, destination, progress);
        // Written before any copy goes, and durable: from here the files are only outside.
        files::writeFileAtomic(layout.putBack(), placed ? placed->string() : std::string());
    }
    removeStoredCopies(room.id, config.providers, progress);
    std::error_code ignored;
    // Comes after the stored copies: if removing those throws, the record has not been deleted
    // here and the next attempt still skips the placing.
    fs::remove_all(layout.root, ignored);
    if (placed) {
        // runFinishing takes the path out of this sentence, so its wording matters there.
        report(ProgressStep("The folder's files are now in " + placed->string() + "."));
        leavingLog().info("{}: files put back at {}", room.name, placed->string());
    }
}

// Returns where the files now lie, or nothing when the retirement left no folder to place. It
// throws rather than return a place inside the container, since the caller removes the stored
// copies next.
std::optional<fs::path> AppModel::placeRetiredFiles(const RoomConfig& room, const AppConfig& config,
                                                    const std::optional<fs::path>& destination,
                                                    const Progress& progress) {
    const auto kept = FileProviderDomains::retire(room, config, progress);
    std::optional<fs::path> placed;
    if (!kept) {
        struct stat st {};
        // With nothing to place, a symbolic link at the folder's path is replaced by an empty real
        // folder. lstat looks at the link itself, so a real folder there is left alone.
        if (::lstat(room.path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::unlink(room.path.c_str()) == 0)
            ::mkdir(room.path.c_str(), 0777);
    } else {
        // The files go out of the container before anything of it goes: until then the
        // rebuilt folder there and the stored copies are the only ones.
        const fs::path own(room.path);
        // A folder left in the container bears a name of the system's ("Vornhale-<name>",
        // "files"); in a destination it goes under the folder's own.
        std::string name = kept->filename().string();
        if (insideContainer(*kept)) {
            // The folder's name may hold characters that do not fit a single path component:
            // "Work/2024: drafts" becomes "Work-2024- drafts".
            name = room.name;
            for (auto& c : name)
                if (c == '/' || c == ':') c = '-';
        }
        // Also the place named in the error below. With destination "/Volumes/Work" and name
        // "Photos" it is "/Volumes/Work/Photos"; without a destination it is the folder's old
        // path.
        const fs::path tried = destination ? *destination / name : own;
        if (destination) {
            // A destination not made yet is made for the files, as a mounted folder's is.
            std::error_code unmade;
            fs::create_directories(*destination, unmade);
            if (unmade)
                leavingLog().error("{}: {} could not be made: {}", room.name, destination->string(), unmade.message());
            placed = restoreFolder(tried, *kept);
        }
        // The old path is the second choice when the destination fails, and the first when there
        // is none. After that the files stay where the retirement left them, which is acceptable
        // only outside the container.
        if (!placed) placed = restoreFolder(own, *kept);
        if (!placed) placed = kept;
        if (insideContainer(*placed)) {
            leavingLog().error("{}: its files stay in {}: {} is taken", room.name, placed->string(), tried.string());
            // Thrown before the put-back record is written, so no stored copy has been removed and
            // the next attempt places the files again.
            throw RoomError::needsDestination("The folder's files could not be put back at " + tried.string() +
                                              ". Choose where they should go; until then they are safe in Vornhale's "
                                              "own storage.");
        }
    }
    return placed;
}

// Checks and copies what it needs under main_, does the long work without it, and takes it again
// to drop the folder. The folder's file lock is held across all of this. On failure the folder
// stays in config_, so finishing can be tried again.
void AppModel::putBack(const std::string& id, const std::optional<fs::path>& destination, const Progress& progress) {
    std::optional<RoomConfig> room;
    std::vector<ProviderEntry> providers;
    AppConfig whole;
    std::unique_ptr<FileLock> lock;
    {
        std::lock_guard main(main_);
        if (config_.paused) throw EngineError::networkPaused();
        room = config_.room(id);
        if (!room) throw ModelError::unknownFolder();
        const auto directory = VornhalePaths::roomURL(id);
        lock = FileLock::acquire(directory, false, false);
        std::error_code error;
        // No lock on a directory that exists means another holder has it. If the directory is
        // gone, the work goes on without a lock, which is why each later release tests for one.
        if (!lock && fs::exists(directory, error)) throw RoomError::beingRemoved();
        providers = config_.providers;
        whole = config_;
        if (room->kind == MountKind::fskit) setMountState(id, MountState::mounting());
    }
    if (room->kind == MountKind::fileProvider) {
        try {
            giveBackFileProviderFolder(*room, whole, destination, progress);
        } catch (...) {
            // Released by hand before the exception goes on, so the next attempt can take the lock
            // again.
            if (lock) lock->release();
            throw;
        }
    } else {
        try {
            vornhale::putBack(*room, providers, destination, progress);
        } catch (...) {
            // Takes back the mounting state set above, which would otherwise stay after the failed
            // attempt.
            setMountState(id, std::nullopt);
            if (lock) lock->release();
            // Usable again between attempts; a folder whose files are already out stays unmounted.
            mountFolder(id);
            throw;
        }
    }
    std::lock_guard main(main_);
    // Reached only when the files have been given back. The leaving mark goes with the entry, so
    // advanceLeaving no longer finds the folder; what is kept by its id is cleared after it.
    std::erase_if(config_.rooms, [&](const RoomConfig& r) { return r.id == id; });
    notify(ModelProperty::config);
    if (statuses_.erase(id) != 0) notify(ModelProperty::statuses);
    uploadRuns_.erase(id);
    statusTimes_.erase(id);
    if (mounts_.erase(id) != 0) notify(ModelProperty::mounts);
    if (locations_.erase(id) != 0) notify(ModelProperty::locations);
    if (live_.erase(id) != 0) notify(ModelProperty::live);
    save();
    // Let go last, after the configuration without the folder has been handed to save.
    if (lock) lock->release();
}

} // namespace vornhale
