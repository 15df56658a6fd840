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

// `folder rm <folder> [--to <path>]`: with the application running the folder is marked as
// stopping and its work followed from outside; without it the folder is given back here.
void removeFolder(AppModel& model, const std::vector<std::string>& words,
                  const std::map<std::string, std::string>& options);

// Marks the folder as stopping (unless it is already) and follows the running application's
// work every 0.5 s until the folder is no longer kept; throws when that cannot end well.
void followStop(AppModel& model, const RoomConfig& room, const std::optional<std::filesystem::path>& destination);

} // namespace vornhale::CommandLineInterface
