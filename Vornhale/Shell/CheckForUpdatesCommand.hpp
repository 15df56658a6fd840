#pragma once

#include <QAction>

namespace vornhale::shell {

class Updater;

// "Check for Updates…", enabled only while the updater says a check can start.
class CheckForUpdatesCommand : public QAction {
public:
    explicit CheckForUpdatesCommand(Updater& updater, QObject* parent = nullptr);
};

} // namespace vornhale::shell
