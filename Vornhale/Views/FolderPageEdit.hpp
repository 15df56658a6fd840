#pragma once

#include <functional>
#include <optional>
#include <string>

#include "Vornhale/Model/AppModel.hpp"

namespace vornhale::views {

// The one way the folder page and its settings change a folder: the change is made on the
// model's entry as it stands now (so that what another writer stored meanwhile stays), put back
// as one change of the configuration and saved, except in demo mode, whose world lives in memory
// only. A folder no longer configured is left alone: nothing changes and nothing is saved.
// Gives the stored entry, or none. A failed save leaves its text in the model's last error.
std::optional<RoomConfig> editFolder(AppModel& model, const std::string& id,
                                     const std::function<void(RoomConfig&)>& change);

} // namespace vornhale::views
