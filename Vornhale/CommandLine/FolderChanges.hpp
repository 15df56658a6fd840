#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Vornhale/Model/MountState.hpp"

namespace vornhale {
class AppModel;
}

namespace vornhale::CommandLineInterface {

// `vornhale folder add <name> <path> [--storage a,b] [--file-provider] [--adopt]`.
void addFolder(AppModel& model, const std::vector<std::string>& words, const std::set<std::string>& flags,
               const std::map<std::string, std::string>& options);
// `vornhale folder set <folder> key=value…`.
void setFolder(AppModel& model, const std::vector<std::string>& words,
               const std::vector<std::pair<std::string, std::string>>& assignments);

// The words for a volume's state after "<name>: " or "it is ".
std::string mountStateText(const MountState& state);

// `vornhale mount|unmount|remount <folder>`.
void mount(AppModel& model, const std::string& command, const std::vector<std::string>& words);

} // namespace vornhale::CommandLineInterface
