/*
 * Routes the words after "folder" to the show, add, set and remove commands, and holds look-ups,
 * access checks and saving for work on folders. Folders and storages are handed out as copies of
 * the configuration's entries, so a change to one lasts only once saveFolder() has taken it.
 * Access is tested first and the user is asked only when the test fails; the callers of
 * askForAccess() then run model.prepare(). Refusals are thrown as Failure, with true where the
 * command was worded wrongly and false where the state of things stands in the way.
 */
#include "Vornhale/CommandLine/FolderCommand.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "Vornhale/CommandLine/CommandLineInterface.hpp"
#include "Vornhale/CommandLine/FolderChanges.hpp"
#include "Vornhale/CommandLine/FolderChooser.hpp"
#include "Vornhale/CommandLine/FolderRemoval.hpp"
#include "Vornhale/CommandLine/StatusReport.hpp"
#include "Vornhale/CommandLine/TerminalOutput.hpp"
#include "Vornhale/Model/AppModel.hpp"
#include "core/config/VornhalePaths.hpp"

namespace vornhale::CommandLineInterface {

void folder(AppModel& model, const std::vector<std::string>& words) {
    if (words.empty()) {
        status(model, {});
        return;
    }
    const std::string& subcommand = words.front();
    const std::vector<std::string> rest(words.begin() + 1, words.end());
    if (subcommand == "show") {
        showFolder(model, parse(rest).words);
    } else if (subcommand == "add") {
        // The first list holds words that stand alone, the second those followed by a value, which
        // arrive in parsed.options under their own name.
        const Parsed parsed = parse(rest, {"--file-provider", "--adopt"}, {"--storage"});
        addFolder(model, parsed.words, parsed.flags, parsed.options);
    } else if (subcommand == "set") {
        const Parsed parsed = parse(rest, {}, {}, true);
        setFolder(model, parsed.words, parsed.assignments);
    } else if (subcommand == "rm" || subcommand == "remove") {
        const Parsed parsed = parse(rest, {}, {"--to"});
        removeFolder(model, parsed.words, parsed.options);
    } else {
        throw Failure("Usage: vornhale folder [show|add|set|rm]", true);
    }
}

RoomConfig lookUpFolder(AppModel& model, const std::optional<std::string>& word) {
    if (!word) throw Failure("Name a folder.", true);
    const std::string expanded = VornhalePaths::expand(*word);
    // The first match in configuration order wins, whichever of the three it matched by. Name and
    // id are compared with the word as typed, only the path with its expanded form.
    for (const auto& room : model.config().rooms) {
        if (room.name == *word || room.id == *word || room.path == expanded) return room;
    }
    throw Failure("There is no folder named " + *word + ".", false);
}

ProviderEntry lookUpStorage(AppModel& model, const std::optional<std::string>& word) {
    if (!word) throw Failure("Name a storage.", true);
    for (const auto& entry : model.config().providers) {
        if (entry.config.name == *word || entry.config.id == *word) return entry;
    }
    throw Failure("There is no storage named " + *word + ".", false);
}

RoomConfig changeableFolder(AppModel& model, const std::optional<std::string>& word) {
    RoomConfig room = lookUpFolder(model, word);
    if (room.leaving) {
        throw Failure("Vornhale is stopping keeping " + room.name + "; its settings no longer change anything.", false);
    }
    return room;
}

namespace {

// AT_EACCESS tests the effective user and group, the ones a write would run under. Any failure
// counts as not writable, a missing folder included; askForAccess() tells that case apart.
bool writable(const std::filesystem::path& location) {
    return ::faccessat(AT_FDCWD, location.c_str(), W_OK, AT_EACCESS) == 0;
}

} // namespace

void ensureAccess(AppModel& model, const std::filesystem::path& location, const std::string& reason) {
    if (writable(location)) return;
    askForAccess(model, location, reason);
    model.prepare();
}

std::filesystem::path parentAccess(AppModel& model, const std::string& path) {
    std::filesystem::path place(path);
    // A trailing slash leaves the filename empty, and the parent would then be the folder itself.
    // "/srv/data/photos/" first becomes "/srv/data/photos", which gives the parent "/srv/data" and
    // the link name "photos".
    if (!place.has_filename()) place = place.parent_path();
    const auto parent = place.parent_path();
    if (writable(parent)) return parent;
    const auto allowed =
        askForAccess(model, parent, "put a link to \u201c" + place.filename().string() + "\u201d there");
    model.prepare();
    return allowed;
}

std::filesystem::path askForAccess(AppModel& /*model*/, const std::filesystem::path& location,
                                   const std::string& reason) {
    const std::string path = location.string();
    // A folder that is not there is no matter of being let in.
    std::error_code unknown;
    // With an error_code the test gives false instead of throwing, so a folder that cannot be
    // looked at ends here too.
    if (!std::filesystem::is_directory(location, unknown)) throw Failure("There is no folder at " + path + ".", false);
    // Nobody can be asked without a terminal to answer from and a screen to show the chooser on.
    if (::isatty(STDIN_FILENO) != 1 || !hasGraphicalLogin()) {
        throw Failure("The system does not let Vornhale into " + path +
                          " yet. Run this in a terminal of your desktop session, where Vornhale can ask for it, or add "
                          "the folder in the app.",
                      false);
    }
    print("The desktop asks whether to let Vornhale into " + shown(path) + ": click Allow in its window.");
    // chooseFolder() blocks until the user has answered, so the hint has to be out before it
    // starts.
    flushOutput();
    std::filesystem::path named = location;
    if (!named.has_filename()) named = named.parent_path();
    const auto chosen = chooseFolder(location, "The vornhale command needs \u201c" + named.filename().string() +
                                                   "\u201d to " + reason + ". Click Allow to let it in.");
    if (!chosen) throw Failure("Vornhale was not let into " + path + "; nothing was changed.", false);
    std::error_code unresolved;
    // Compares places rather than spellings: links are resolved and "/srv/x/../data" equals
    // "/srv/data". Where resolving fails, the tidied path stands in for the resolved one.
    const auto same = [&](const std::filesystem::path& place) {
        const auto resolved = std::filesystem::weakly_canonical(place.lexically_normal(), unresolved);
        return unresolved ? place.lexically_normal() : resolved;
    };
    // The chooser only starts at the location; the user can move on and pick another folder, which
    // must not pass as consent for this one.
    if (same(*chosen) != same(location))
        throw Failure("That was " + chosen->string() + ", not " + path + "; nothing was changed.", false);
    return *chosen;
}

void saveFolder(AppModel& model, const RoomConfig& changed) {
    AppConfig config = model.config();
    for (auto& room : config.rooms) {
        if (room.id == changed.id) {
            room = changed;
            break;
        }
    }
    // The whole configuration is set again from the edited copy. When no folder has the id, it is
    // saved as it was.
    model.setConfig(config);
    model.save();
}

const std::map<std::string, PlacementStrategy>& placementWords() {
    static const std::map<std::string, PlacementStrategy> words = {
        {"balanced", PlacementStrategy::balanced},
        {"in-order", PlacementStrategy::inOrder},
    };
    return words;
}

// Searches the map backwards, from value to word, so a new entry in placementWords() serves both
// directions. A strategy without a word there falls back to toString().
std::string placementWord(PlacementStrategy strategy) {
    for (const auto& [word, value] : placementWords()) {
        if (value == strategy) return word;
    }
    return toString(strategy);
}

} // namespace vornhale::CommandLineInterface
