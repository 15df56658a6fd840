/*
 * Edits one entry in a copy of the whole configuration and hands the copy back, all within one
 * hold of the model's main-thread lock.
 */
#include "Vornhale/Views/FolderPageEdit.hpp"

#include <algorithm>
#include <mutex>

#include "Vornhale/Model/DemoSeam.hpp"

namespace vornhale::views {

std::optional<RoomConfig> editFolder(AppModel& model, const std::string& id,
                                     const std::function<void(RoomConfig&)>& change) {
    std::lock_guard main(model.mainThread());
    AppConfig config = model.config();
    const auto entry =
        std::find_if(config.rooms.begin(), config.rooms.end(), [&](const RoomConfig& room) { return room.id == id; });
    if (entry == config.rooms.end()) return std::nullopt;
    change(*entry);
    // Copied out first, because the move below leaves the iterator unusable.
    const RoomConfig stored = *entry;
    model.setConfig(std::move(config));
    if (!DemoSeam::active()) model.save();
    return stored;
}

} // namespace vornhale::views
