/*
 * Keeps a menu action enabled just while the updater can check, reading that at the start and
 * after each change, and starts a check when triggered.
 */
#include "Vornhale/Shell/CheckForUpdatesCommand.hpp"

#include "Vornhale/Shell/Updater.hpp"

namespace vornhale::shell {

CheckForUpdatesCommand::CheckForUpdatesCommand(Updater& updater, QObject* parent)
    : QAction("Check for Updates…", parent) {
    setMenuRole(QAction::ApplicationSpecificRole);
    setEnabled(updater.canCheck());
    connect(&updater, &Updater::changed, this, [this, &updater] { setEnabled(updater.canCheck()); });
    connect(this, &QAction::triggered, &updater, [&updater] { updater.checkForUpdates(); });
}

} // namespace vornhale::shell
