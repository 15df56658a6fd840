#pragma once

#include <string>

#include "core/config/AppConfig.hpp"
#include "core/record/RoomEvent.hpp"

namespace vornhale::views {

// One row of the activity history: a kept folder with one of its events. Event ids are unique
// within one folder only, so the row's identity joins the folder's id and the event's.
struct ActivityEntry {
    RoomConfig room;
    RoomEvent event;

    std::string id() const { return room.id + "/" + std::to_string(event.id); }
    bool operator==(const ActivityEntry&) const = default;
};

} // namespace vornhale::views
