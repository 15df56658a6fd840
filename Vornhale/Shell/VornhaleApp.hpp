#pragma once

#include <memory>

#include <QIcon>

#include "Vornhale/Shell/LaunchHooks.hpp"

class QApplication;
class QSettings;

namespace vornhale {
class NotificationObserver;
}

namespace vornhale::shell {

class MainWindow;

// The window application: its defaults and launch mode, one instance per container, the main
// window shown at launch, and the start of the model or of demo mode.
class VornhaleApp {
public:
    // Posted by a second launch; the running application then acts as if reopened.
    static constexpr const char* reopenNotification = "app.kelvo.vornhale.reopen";
    static constexpr int defaultToolTipDelay = 350;

    // The application's start; gives the process's exit code.
    static int main(int argc, char** argv, const LaunchHooks& hooks);

    // The tooltip delay in milliseconds: the stored "NSInitialToolTipDelay", else 350.
    static int toolTipDelay(const QSettings& settings);
    // The application's names, settings file ($XDG_CONFIG_HOME/vornhale/Vornhale.conf), tooltip
    // delay, window icon, and that it goes on with no window open.
    static void applyDefaults(QApplication& application);
    // The logo in AccentColor on Cream.
    static QIcon windowIcon();

    // A launch with no display to show on: the message, and false.
    static bool hasDisplay();

    VornhaleApp(MainWindow& window, const LaunchMode& mode);
    ~VornhaleApp();

    // Once the event loop runs: demo mode or the model, and the reopen notification observed.
    void didFinishLaunching();
    // Reopened while running: a visible window comes to the front; with none, the main window
    // opens when the menu-bar item has given its action.
    void handleReopen();

private:
    MainWindow& window_;
    LaunchMode mode_;
    std::unique_ptr<NotificationObserver> reopen_;
};

} // namespace vornhale::shell
