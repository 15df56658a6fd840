/*
 * Toggles the model's paused flag from an action with a shortcut and words the action after the
 * flag's current value.
 */
#include "Vornhale/Shell/PauseCommand.hpp"

namespace vornhale::shell {

PauseCommand::PauseCommand(ui::ModelBridge& bridge, QObject* parent) : QAction(parent), bridge_(bridge) {
    setShortcut(QKeySequence(Qt::ControlModifier | Qt::AltModifier | Qt::Key_P));
    connect(this, &QAction::triggered, this, [this] {
        AppModel& model = bridge_.model();
        // Held over both the read and the write, so no other holder of the lock can change the
        // flag in between.
        std::lock_guard hold(model.mainThread());
        model.setPaused(!model.config().paused);
    });
    connect(&bridge_, &ui::ModelBridge::modelChanged, this, [this](ModelProperty property) {
        if (property == ModelProperty::config) follow();
    });
    follow();
}

void PauseCommand::follow() {
    setText(bridge_.model().config().paused ? "Resume Network Operations" : "Pause Network Operations");
}

} // namespace vornhale::shell
