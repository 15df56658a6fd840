#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/config/AppConfig.hpp"

namespace vornhale {
class AppModel;
}

namespace vornhale::CommandLineInterface {

// `upload`, `free`, `free-all` and `fetch`: the request goes to the folder's engine through
// the model, then, unless "--no-wait", the command follows it until the model settles it and
// says what changed on this computer.
void transfer(AppModel& model, const std::string& command, const std::vector<std::string>& words,
              const std::set<std::string>& flags);

// (synced, freed) bytes under `path` of the folder ("" for all of it), read from its database
// opened read-only; a database that cannot be read counts as (0, 0).
std::pair<std::int64_t, std::int64_t> syncedAndFreedBytes(AppModel& model, const RoomConfig& room,
                                                         const std::string& path);

// Asks the folder's running engine to upload now and waits, at most 10 s, for a status newer
// than the moment it took the command.
void nudgeUpload(AppModel& model, const RoomConfig& room, bool wake);
// One pass of the model's waker over the one folder, for a command that waits on it while
// the application is not running.
void wakeFolder(AppModel& model, const std::string& id);

// Lets time pass without holding the model's main thread, so that its configuration reloads
// go on meanwhile.
void waitAwhile(std::chrono::milliseconds duration);

} // namespace vornhale::CommandLineInterface
