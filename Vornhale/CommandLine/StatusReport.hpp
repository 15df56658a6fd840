#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Vornhale/CommandLine/TerminalOutput.hpp"
#include "Vornhale/Model/FolderState.hpp"
#include "core/config/AppConfig.hpp"

namespace vornhale {
class AppModel;
}

namespace vornhale::CommandLineInterface {

// `vornhale status`: a row per kept folder with its state and where its bytes are.
void status(AppModel& model, const std::vector<std::string>& words);
// `vornhale folder show <folder>`: one folder's settings and figures.
void showFolder(AppModel& model, const std::vector<std::string>& words);
void printFolder(AppModel& model, const RoomConfig& room);

std::string placeText(AppModel& model, const RoomConfig& room);
std::string daysText(double days);
std::optional<Style> stateStyle(const FolderState& state);
// The grouped decimal text of a count, in the user's locale.
std::string groupedCount(std::int64_t count);

} // namespace vornhale::CommandLineInterface
