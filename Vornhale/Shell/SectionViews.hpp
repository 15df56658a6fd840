#pragma once

#include <functional>
#include <optional>
#include <string>

#include "Vornhale/Model/AppModel.hpp"
#include "Vornhale/Model/Navigation.hpp"

class QWidget;

namespace vornhale::shell {

// What the main window shows in its content area and sheets, made by the views' libraries and
// registered by the program. A missing maker leaves the content area's Canvas bare, or the
// sheet unshown.
struct SectionViews {
    std::function<QWidget*(AppModel& model, Navigation& navigation)> foldersList;
    std::function<QWidget*(AppModel& model, Navigation& navigation, const RoomConfig& room)> folderPage;
    std::function<QWidget*(AppModel& model, Navigation& navigation)> storageList;
    std::function<QWidget*(AppModel& model, Navigation& navigation, const ProviderEntry& entry)> storagePage;
    std::function<QWidget*(AppModel& model, Navigation& navigation)> activity;
    // The keep-a-folder sheet, with the folder proposed to it.
    std::function<QWidget*(AppModel& model, Navigation& navigation, const std::optional<std::string>& path)>
        newFolderSheet;
    // The sheet that adds a storage, opening on its catalogue of kinds.
    std::function<QWidget*(AppModel& model, Navigation& navigation)> storageSheet;
};

} // namespace vornhale::shell
