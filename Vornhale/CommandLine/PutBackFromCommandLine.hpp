#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "Vornhale/CommandLine/StatusLine.hpp"
#include "Vornhale/Model/LastWord.hpp"
#include "core/config/AppConfig.hpp"

namespace vornhale {
class AppModel;
}

namespace vornhale::CommandLineInterface {

// The text that begins the step naming where a given-back folder's files went.
inline constexpr std::string_view placedPrefix = "The folder's files are now in ";

// AppModel::putBack for the command line: every step's text goes to `word`, and those not
// beginning with `prefix` to the status line under their short text. Throws what it throws.
void putBackFromCommandLine(AppModel& model, const std::string& id, const std::optional<std::filesystem::path>& destination,
                            LastWord& word, StatusLine& line, const std::string& prefix = std::string(placedPrefix));

// `folder rm` while the application does not run: the folder given back in this process, its
// steps on a status line, then "<name> is an ordinary folder again." (or the step naming the
// other place its files went) on standard output. A needsDestination failure becomes a
// Failure that asks for --to; any other error is passed on unchanged.
void giveBackWithoutApplication(AppModel& model, const RoomConfig& room,
                                const std::optional<std::filesystem::path>& destination);

} // namespace vornhale::CommandLineInterface
