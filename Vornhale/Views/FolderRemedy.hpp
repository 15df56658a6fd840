#pragma once

#include <string>

#include <QWidget>

#include "Vornhale/Model/FolderState.hpp"
#include "Vornhale/UI/ModelBridge.hpp"

namespace vornhale::views {

// The one-button fix beside a folder's trouble: "Mount" for a volume folder that failed, is not
// mounted or found FUSE unusable, "Switch On" for a File Provider folder switched off; nothing,
// taking no room, for every other state.
class FolderRemedy : public QWidget {
public:
    FolderRemedy(ui::ModelBridge& bridge, const RoomConfig& room, const FolderState& state, QWidget* parent = nullptr);
    // The button's text, or empty when the state has no fix here.
    static QString actionText(MountKind kind, const FolderState& state);
    QWidget* button() const { return button_; }

private:
    QWidget* button_ = nullptr;
};

} // namespace vornhale::views
