#pragma once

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

const std::map<std::string, PlacementStrategy>& placementWords();
std::string placementWord(PlacementStrategy strategy);

} // namespace vornhale::CommandLineInterface
