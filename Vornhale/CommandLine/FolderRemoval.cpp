/*
 * Stops keeping a folder, either by following the running application while it does the work or by
 * giving the folder back in this process. The destination is resolved, checked and made accessible
 * before that choice, so both ways start from the same checks. When following, the two processes
 * meet in the stored configuration: the folder is marked as leaving, then the configuration is
 * reloaded each round until the folder is gone from it. A cancelled stop or a closed application
 * ends the wait with a Failure.
 */
#include "Vornhale/CommandLine/FolderRemoval.hpp"

#include <chrono>
#include <limits>

#include "Vornhale/CommandLine/CommandLineInterface.hpp"
#include "Vornhale/CommandLine/FolderCommand.hpp"
#include "Vornhale/CommandLine/PutBackFromCommandLine.hpp"
#include "Vornhale/CommandLine/StatusLine.hpp"
#include "Vornhale/CommandLine/TerminalOutput.hpp"
#include "Vornhale/CommandLine/TransferCommand.hpp"
#include "Vornhale/Model/AppModel.hpp"
#include "Vornhale/Model/FolderPlaces.hpp"
#include "Vornhale/Model/PutBack.hpp"
#include "core/config/FileLock.hpp"
#include "core/config/VornhalePaths.hpp"
#include "core/engine/EngineError.hpp"

namespace vornhale::CommandLineInterface {

namespace {

// How long the bytes left may stand still before followStop() says so: at one round every 500 ms,
// about 60 rounds.
constexpr auto stallWarning = std::chrono::seconds(30);

bool applicationRuns() { return FileLock::isHeld(VornhalePaths::appLockURL()); }

// A destination not made yet is made when the files go there; what must be reachable is
// the nearest folder of it that exists.
fs::path existingPart(fs::path place) {
    // Errors count as "not there", so the climb goes on past them. With only "/mnt/disk" present,
    // "/mnt/disk/new/a" gives "/mnt/disk". The has_relative_path() test ends the loop at "/",
    // which is its own parent.
    std::error_code error;
    while (!fs::exists(place, error) && place.has_relative_path()) place = place.parent_path();
    return place;
}

} // namespace

void removeFolder(AppModel& model, const std::vector<std::string>& words,
                  const std::map<std::string, std::string>& options) {
    if (words.size() > 1) throw Failure("Usage: vornhale folder rm <folder> [--to <path>]", true);
    const RoomConfig room = lookUpFolder(model, words.empty() ? std::nullopt : std::optional(words[0]));
    std::optional<fs::path> destination;
    if (const auto to = options.find("--to"); to != options.end()) {
        // Taken as the absolute place it names here, like the place of folder add.
        if (to->second.empty()) throw Failure("--to needs a folder.", true);
        destination = fs::path(absolutePlace(VornhalePaths::expand(to->second)));
        // The folder's directory there goes once the files are out, and the files with it.
        if (insideContainer(*destination))
            throw Failure(destination->string() +
                              " is inside Vornhale's own storage. Give another folder for them with --to <path>.",
                          false);
        // Comes before the folder is marked or given back, so a refusal leaves it kept.
        ensureAccess(model, existingPart(*destination), "put the files of \u201c" + room.name + "\u201d there");
    }
    if (applicationRuns()) {
        followStop(model, room, destination);
        return;
    }
    giveBackWithoutApplication(model, room, destination);
}

void followStop(AppModel& model, const RoomConfig& room, const std::optional<fs::path>& destination) {
    // Only a pause that is already on refuses the command; one that begins during the wait just
    // changes the line shown.
    if (model.config().paused) throw EngineError::networkPaused();
    // A folder already leaving is not marked again, so repeating the command without --to simply
    // picks up the wait.
    if (!room.leaving) {
        // The stop's mark holds the destination as a bookmark, which only a folder that exists
        // gives; without one the application would put the files at their own place.
        if (destination) {
            std::error_code error;
            fs::create_directories(*destination, error);
            if (error) throw Failure("Could not make " + destination->string() + ": " + error.message() + ".", false);
        }
        model.stopKeeping(room.id, destination);
    } else if (destination) {
        throw Failure("Vornhale is already stopping keeping " + room.name + ". Choose another place for its files in the app.",
                      false);
    }
    // Without a stored mark the first round would find the folder not leaving and report a
    // cancelled stop.
    if (model.lastError()) return;

    StatusLine line;
    // No real count equals this, so the first round always registers as movement.
    std::int64_t lastLeft = std::numeric_limits<std::int64_t>::max();
    auto lastMovement = std::chrono::steady_clock::now();
    bool warned = false;
    for (;;) {
        waitAwhile(std::chrono::milliseconds(500));
        // The application works in another process, so its progress shows only after a fresh load.
        model.loadConfig();
        model.refresh();
        const AppConfig config = model.config();
        const auto now = config.room(room.id);
        // Tested before the application's lock: if the application finishes and closes within one
        // round, that is still a success and not an interrupted stop.
        if (!now) {
            line.finish(false);
            print(shown(room.name) + " is no longer kept. Its files are in " +
                  shown(destination ? destination->string() : room.path) + ".");
            return;
        }
        if (!now->leaving) {
            line.finish(false);
            throw Failure(room.name + " is still kept: stopping was cancelled in the app.", false);
        }
        if (!applicationRuns()) {
            line.finish(false);
            throw Failure("Vornhale was closed before it was done. It goes on when you open it, or with the same command.",
                          false);
        }
        const std::int64_t left = model.bytesLeftToBringBack(*now);
        // A pause keeps setting the clock anew, so paused time never counts as a stall and the
        // full 30 seconds start over after resuming.
        if (left != lastLeft || config.paused) {
            lastMovement = std::chrono::steady_clock::now();
            warned = false;
        }
        if (config.paused)
            line.show("Paused: resume to go on.", "paused");
        else if (left < 1)
            line.show("Putting the folder back\u2026", "putting");
        else
            line.show("Bringing files back: " + byteText(left) + " left", "back");
        // Warns once per standstill; the next change in the count arms it again. It also covers
        // the last stage: if the count reaches 0 at 10 s and the folder is still kept just after
        // 40 s, the warning appears.
        if (!warned && std::chrono::steady_clock::now() - lastMovement > stallWarning) {
            line.finish(true);
            print("Nothing has moved for a while. If something is in the way, the folder's page in Vornhale says what.");
            warned = true;
        }
        lastLeft = left;
    }
}

} // namespace vornhale::CommandLineInterface
