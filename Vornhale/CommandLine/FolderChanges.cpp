/*
 * Carries out the commands that add a folder, change its settings, and mount, unmount or remount
 * it. Each one checks its words first, then looks up the folder or storage they name, and only
 * then asks the model to act. Adding passes everything to the model in one call and reports its
 * progress, while changing settings edits a copy that is saved once at the end. After adding or
 * mounting, the state is read back from the model, so a volume that did not come up can end the
 * command as a Failure.
 */
#include "Vornhale/CommandLine/FolderChanges.hpp"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "Vornhale/CommandLine/CommandLineInterface.hpp"
#include "Vornhale/CommandLine/FolderCommand.hpp"
#include "Vornhale/CommandLine/StatusReport.hpp"
#include "Vornhale/CommandLine/TerminalOutput.hpp"
#include "Vornhale/Model/FileProviderDomains.hpp"
#include "Vornhale/Model/AppModel.hpp"
#include "Vornhale/Model/FolderPlaces.hpp"
#include "Vornhale/Model/ModelError.hpp"
#include "Vornhale/Model/RoomError.hpp"
#include "core/config/VornhalePaths.hpp"

namespace vornhale::CommandLineInterface {

namespace fs = std::filesystem;

namespace {

const char* const addUsage = "Usage: vornhale folder add <name> <path> [--storage a,b] [--file-provider] [--adopt]";
const char* const setUsage = "Usage: vornhale folder set <folder> key=value\u2026  (keys: name storage placement free-after)";

// Splits at commas and drops empty pieces: "a,,b," gives "a" and "b", and an empty value gives no
// pieces at all, which is how "storage=" clears the list. Spaces are kept as part of a piece.
std::vector<std::string> commaPieces(const std::string& value) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= value.size()) {
        const auto end = std::min(value.find(',', start), value.size());
        if (end > start) pieces.push_back(value.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

// Only spaces and tabs at the two ends go. A text of nothing else gives "", which setFolder()
// refuses as a name.
std::string trimmedSpaces(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string lastComponent(const std::string& path) {
    fs::path place(path);
    // A path ending in a slash has no filename, so "/a/b/" is first reduced to "/a/b" and then
    // gives "b".
    if (!place.has_filename()) place = place.parent_path();
    return place.filename().string();
}

// A days count as typed for free-after: the whole word a finite number above 0, at most 100 years.
std::optional<double> days(const std::string& word) {
    std::string_view text = word;
    // from_chars takes no leading plus sign, so one is removed here; a second one, as in "++5",
    // still fails.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end has to be reached: "14d" parses as 14 but stops before the "d" and is refused.
    // Fractions such as "0.5" pass.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // from_chars also accepts "inf" and "nan", hence the finite test. The upper bound itself,
    // 36500 (100 times 365), is allowed.
    if (!std::isfinite(value) || value <= 0 || value > 36500) return std::nullopt;
    return value;
}

bool permissionDenied(const std::exception& error) {
    // The cast gives null for exceptions that carry no error code. Filesystem errors derive from
    // std::system_error and so are recognised too.
    const auto* system = dynamic_cast<const std::system_error*>(&error);
    return system != nullptr && (system->code() == std::errc::permission_denied ||
                                 system->code() == std::errc::operation_not_permitted ||
                                 system->code() == std::errc::read_only_file_system);
}

} // namespace

// States without a test of their own end as "not mounted". A failure's message passes through
// shown() before it becomes part of the text.
std::string mountStateText(const MountState& state) {
    if (state.is<MountState::Mounted>()) return "mounted";
    if (state.is<MountState::Mounting>()) return "mounting";
    if (state.is<MountState::ExtensionDisabled>()) return "not mounted: FUSE is not available";
    if (const auto* failed = std::get_if<MountState::Failed>(&state.value)) return "failed: " + shown(failed->message);
    return "not mounted";
}

// Checks the name, settles storage and place, gets access, and only then lets the model create the
// folder, so a refusal before that call leaves the configuration without the new folder.
void addFolder(AppModel& model, const std::vector<std::string>& words, const std::set<std::string>& flags,
               const std::map<std::string, std::string>& options) {
    if (words.size() != 2) throw Failure(addUsage, true);
    const std::string& name = words[0];
    const AppConfig config = model.config();
    for (const auto& room : config.rooms) {
        // The comparison is exact, so names that differ only in case count as different.
        if (room.name == name) throw Failure("There is a folder named " + name + " already.", false);
    }
    std::vector<std::string> names;
    // Without --storage the folder gets every storage that is enabled. With it, the names given
    // are looked up whether or not they are enabled.
    if (const auto storage = options.find("--storage"); storage != options.end()) {
        names = commaPieces(storage->second);
    } else {
        for (const auto& entry : config.providers) {
            if (entry.enabled) names.push_back(entry.config.name);
        }
    }
    std::vector<std::string> ids;
    for (const auto& piece : names) ids.push_back(lookUpStorage(model, piece).config.id);
    // Reached when no storage is enabled, but also when --storage held nothing but commas.
    if (ids.empty()) throw ModelError::noStorage();

    const bool fileProvider = flags.count("--file-provider") != 0;
    // A relative place means another folder to every process with another working directory
    // (the mount at the next start, the give-back): it is kept as the absolute place it names here.
    std::string path = words[1];
    if (!path.empty() && path.front() != '/' && path.front() != '~') path = absolutePlace(path);
    // Used for the access checks alone; the model is given `path`, in which a leading "~" is still
    // unexpanded.
    const std::string expanded = VornhalePaths::expand(path);
    std::optional<fs::path> access;
    if (!fileProvider) {
        std::error_code unknown;
        // symlink_status() does not follow a link, so a link whose target is gone still counts as
        // existing. With the error code overload a failed look throws nothing and falls to the
        // branch for a place yet to be made.
        if (!expanded.empty() && fs::exists(fs::symlink_status(expanded, unknown))) {
            ensureAccess(model, expanded, "keep it");
        } else if (!expanded.empty()) {
            // A place that does not exist yet has to be created, so the access needed is to the
            // directory above it.
            ensureAccess(model, fs::path(absolutePlace(expanded)).parent_path(),
                         "make \u201c" + lastComponent(expanded) + "\u201d there");
        }
    } else {
        // Only a File Provider folder passes an access place on to the model; for the other kind
        // it stays empty.
        access = parentAccess(model, expanded);
    }

    StatusLine line;
    std::string id;
    try {
        // The callback holds `line` by reference and shows each step while the model works.
        id = model.keepFolderFromCommandLine(name, fileProvider ? MountKind::fileProvider : MountKind::fskit, path, ids,
                                             flags.count("--adopt") != 0, access,
                                             [&](const ProgressStep& step) { line.show(step.statusText()); });
    } catch (const RoomError& error) {
        // The status line is finished before anything is thrown, so the error is not written while
        // it is still open.
        line.finish(true);
        // Here the hand-over is a flag of this command.
        if (error.kind() == RoomError::Kind::notEmpty)
            throw Failure(
                error.payload() + " is not empty. Choose an empty folder, or hand its files over with --adopt.", false);
        // Other kinds are thrown on unchanged; a bare throw keeps the exception's own type for
        // run().
        throw;
    } catch (const std::exception& error) {
        line.finish(true);
        if (permissionDenied(error)) throw Failure(std::string(error.what()) + " Try adding this folder in the app.", false);
        throw;
    }
    line.finish(false);
    // Read again because the `config` above was taken before the folder existed.
    const auto room = model.config().room(id);
    if (!room) return;
    if (room->kind == MountKind::fskit) {
        const auto mounts = model.mounts();
        const auto mount = mounts.find(id);
        // A folder without an entry among the mounts is not treated as a failure here; only an
        // entry in a state other than mounted is.
        if (mount != mounts.end() && !mount->second.is<MountState::Mounted>()) {
            // The folder stays kept although the command fails, so the message offers a mount and
            // not another add. Quoting the name lets the line be pasted into a shell as it stands.
            throw Failure("Keeping " + room->name + ", but it is " + mountStateText(mount->second) +
                              ". Try again with: vornhale mount " + shellQuoted(room->name),
                          false);
        }
    }
    print("Keeping " + shown(room->name) + ": " + placeText(model, *room));
}

// Applies the assignments in order to a copy. Since saving comes after the loop, one bad key or
// value leaves the whole folder unchanged, and when a key is repeated the last one counts.
void setFolder(AppModel& model, const std::vector<std::string>& words,
               const std::vector<std::pair<std::string, std::string>>& assignments) {
    if (words.size() > 1 || assignments.empty()) throw Failure(setUsage, true);
    const RoomConfig stored = changeableFolder(model, words.empty() ? std::nullopt : std::optional(words[0]));
    const AppConfig config = model.config();
    RoomConfig copy = stored;
    for (const auto& [key, value] : assignments) {
        if (key == "name") {
            const std::string name = trimmedSpaces(value);
            if (name.empty()) throw Failure("A folder needs a name.", true);
            for (const auto& room : config.rooms) {
                // The folder's own entry is left out, so giving it the name it already has is no
                // clash.
                if (room.id != copy.id && room.name == name)
                    throw Failure("There is a folder named " + name + " already.", false);
            }
            copy.name = name;
        } else if (key == "storage") {
            std::vector<std::string> ids;
            for (const auto& piece : commaPieces(value)) {
                const std::string id = lookUpStorage(model, piece).config.id;
                // Compared by id after the lookup, so the same storage is caught even if two
                // different words led to it.
                if (std::find(ids.begin(), ids.end(), id) != ids.end())
                    throw Failure("storage names each storage once.", true);
                ids.push_back(id);
            }
            copy.providerIDs = ids;
        } else if (key == "placement") {
            const auto& placements = placementWords();
            const auto found = placements.find(value);
            if (found == placements.end()) throw Failure("placement is balanced or in-order.", true);
            copy.placement = found->second;
        } else if (key == "free-after") {
            if (value == "never") {
                // The number of days is left as it was; only the switch goes off.
                copy.policy.frees = false;
            } else {
                const auto count = days(value);
                if (!count) throw Failure("free-after is a number of days, such as 14, or never.", true);
                copy.policy.frees = true;
                copy.policy.keepRecentDays = *count;
            }
        } else {
            throw Failure("There is no folder setting " + key + ". " + setUsage, true);
        }
    }
    // Compares the results, not the words: "name= x " on a folder already called "x" changes
    // nothing, and nothing is saved.
    if (copy == stored) {
        print("Nothing changed.");
        return;
    }
    saveFolder(model, copy);
    // Runs after the save, so a failure here cannot undo the rename, and only when the system's
    // own display has a name to update.
    if (copy.kind == MountKind::fileProvider && copy.name != stored.name) {
        try {
            FileProviderDomains::add(copy); // the system shows the new name
        } catch (const std::exception&) {
            // The old name stays shown; the folder is renamed all the same.
        }
    }
    // Said only when the list goes from some storage to none, not when it was empty before.
    if (!stored.providerIDs.empty() && copy.providerIDs.empty())
        print(shown(copy.name) + " now uses no storage: nothing more is uploaded and no space is freed.");
    // The id still finds the folder after a rename, when the word typed by the user may not.
    showFolder(model, {copy.id});
}

// One function serves three commands. dispatch() passes only "mount", "unmount" or "remount", so
// the last branch below can take the third without a test.
void mount(AppModel& model, const std::string& command, const std::vector<std::string>& words) {
    if (words.size() > 1) throw Failure("Usage: vornhale " + command + " <folder>", true);
    const RoomConfig room = lookUpFolder(model, words.empty() ? std::nullopt : std::optional(words[0]));
    // Has to come before any call on the model, since such a folder has no volume of ours to mount
    // or unmount.
    if (room.kind == MountKind::fileProvider) {
        throw Failure(room.name + " is a File Provider folder: the system shows it, there is nothing to " + command + ".",
                      false);
    }
    if (command == "mount") model.mountFolder(room.id);
    else if (command == "unmount") model.unmountFolder(room.id);
    else model.remount(room.id);
    // Read after the action, so the text tells the state reached. No entry for the folder counts
    // as unmounted, the normal result of "unmount".
    const auto mounts = model.mounts();
    const auto entry = mounts.find(room.id);
    const MountState state = entry == mounts.end() ? MountState::unmounted() : entry->second;
    if (state.is<MountState::ExtensionDisabled>())
        throw Failure(room.name + ": " + RoomError::extensionDisabled().message(), false);
    const std::string line = room.name + ": " + mountStateText(state);
    // Only a failed mount, or the missing extension above, gives a failing exit code; "mounting"
    // and "not mounted" are printed as plain results.
    if (state.is<MountState::Failed>()) throw Failure(line, false);
    print(shown(room.name) + ": " + mountStateText(state));
}

} // namespace vornhale::CommandLineInterface
