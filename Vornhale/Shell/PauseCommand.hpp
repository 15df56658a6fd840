#pragma once

#include <QAction>

#include "Vornhale/UI/ModelBridge.hpp"

namespace vornhale::shell {

// "Pause Network Operations", or "Resume Network Operations" while paused, Ctrl+Alt+P: the
// opposite of the model's paused flag, whichever control set it.
class PauseCommand : public QAction {
public:
    explicit PauseCommand(ui::ModelBridge& bridge, QObject* parent = nullptr);

private:
    void follow();
    ui::ModelBridge& bridge_;
};

} // namespace vornhale::shell
