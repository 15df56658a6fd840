#include "Vornhale/CommandLine/FolderCommand.hpp"

#include "Vornhale/CommandLine/CommandLineInterface.hpp"
#include "Vornhale/CommandLine/StatusReport.hpp"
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
    } else if (subcommand == "add" || subcommand == "set" || subcommand == "rm" || subcommand == "remove") {
        throw Failure("vornhale folder " + subcommand + " is not in this build yet. See: vornhale help", false);
    } else {
        throw Failure("Usage: vornhale folder [show|add|set|rm]", true);
    }
}

RoomConfig lookUpFolder(AppModel& model, const std::optional<std::string>& word) {
    if (!word) throw Failure("Name a folder.", true);
    const std::string expanded = VornhalePaths::expand(*word);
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

const std::map<std::string, PlacementStrategy>& placementWords() {
    static const std::map<std::string, PlacementStrategy> words = {
        {"balanced", PlacementStrategy::balanced},
        {"in-order", PlacementStrategy::inOrder},
    };
    return words;
}

std::string placementWord(PlacementStrategy strategy) {
    for (const auto& [word, value] : placementWords()) {
        if (value == strategy) return word;
    }
    return toString(strategy);
}

} // namespace vornhale::CommandLineInterface
