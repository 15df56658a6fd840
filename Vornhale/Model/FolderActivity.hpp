#pragma once

#include <optional>

#include "Vornhale/Model/FolderState.hpp"
#include "core/config/AppConfig.hpp"

namespace vornhale {

class AppModel;

// A folder's state with the fraction a bar or ring shows; no progress when nothing is measured.
struct FolderActivity {
    FolderState state;
    std::optional<double> progress;

    bool operator==(const FolderActivity&) const = default;
};

FolderActivity activity(const AppModel& model, const RoomConfig& room);

} // namespace vornhale
