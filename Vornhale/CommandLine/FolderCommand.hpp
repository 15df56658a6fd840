#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/config/AppConfig.hpp"

namespace vornhale {
class AppModel;
}

namespace vornhale::CommandLineInterface {

// `vornhale folder <subcommand> ...`: the raw words after "folder".
void folder(AppModel& model, const std::vector<std::string>& words);

// The kept folder named by its name, id or path (a leading "~" expanded).
RoomConfig lookUpFolder(AppModel& model, const std::optional<std::string>& word);
// The storage named by its name or id.
ProviderEntry lookUpStorage(AppModel& model, const std::optional<std::string>& word);
// lookUpFolder(), refused while the folder is being given back.
RoomConfig changeableFolder(AppModel& model, const std::optional<std::string>& word);

// Returns when this process may write in the folder at `location`, else fails saying why.
void ensureAccess(AppModel& model, const std::filesystem::path& location, const std::string& reason);
// The location through which this process may write in the parent folder of `path`.
std::filesystem::path parentAccess(AppModel& model, const std::string& path);
// Asks the user to let this process into `location`; fails when nobody can be asked.
std::filesystem::path askForAccess(AppModel& model, const std::filesystem::path& location, const std::string& reason);

// Puts the changed folder in place of the one with its id and saves.
void saveFolder(AppModel& model, const RoomConfig& changed);

const std::map<std::string, PlacementStrategy>& placementWords();
std::string placementWord(PlacementStrategy strategy);

} // namespace vornhale::CommandLineInterface
