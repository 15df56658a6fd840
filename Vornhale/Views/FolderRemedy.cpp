#include "Vornhale/Views/FolderRemedy.hpp"

#include <QHBoxLayout>

#include "Vornhale/UI/AppButton.hpp"

namespace vornhale::views {

using namespace ui;

FolderRemedy::FolderRemedy(ModelBridge& bridge, const RoomConfig& room, const FolderState& state, QWidget* parent)
    : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    const QString text = actionText(room.kind, state);
    if (text.isEmpty()) {
        hide();
        return;
    }
    auto* button = new AppButton(text, {.kind = AppButtonStyle::Kind::secondary, .compact = true, .fades = true}, this);
    button_ = button;
    row->addWidget(button);
    AppModel& model = bridge.model();
    const std::string id = room.id;
    if (state.is<FolderState::SwitchedOff>()) {
        const RoomConfig folder = room;
        connect(button, &QAbstractButton::clicked, this,
                [&model, folder] { model.startTask([&model, folder] { model.switchOn(folder); }); });
        return;
    }
    // The mount's outcome reaches the page through the folder's state; nothing waits for it here.
    connect(button, &QAbstractButton::clicked, this, [&model, id] { model.startTask([&model, id] { model.mountFolder(id); }); });
}

QString FolderRemedy::actionText(MountKind kind, const FolderState& state) {
    if (state.is<FolderState::SwitchedOff>()) return QStringLiteral("Switch On");
    // Once fuse3 is installed, or /dev/fuse may be opened, mounting again is what is left to do.
    if ((state.is<FolderState::Failed>() || state.is<FolderState::NotMounted>() ||
         state.is<FolderState::ExtensionOff>()) &&
        kind == MountKind::fskit)
        return QStringLiteral("Mount");
    return {};
}

} // namespace vornhale::views
