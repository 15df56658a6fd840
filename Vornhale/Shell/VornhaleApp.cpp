#include "Vornhale/Shell/VornhaleApp.hpp"

#include <cstdio>
#include <cstdlib>

#include <QApplication>
#include <QMetaObject>
#include <QPainter>
#include <QPointer>
#include <QProxyStyle>
#include <QSettings>
#include <QTimer>

#include "Vornhale/CommandLine/FolderChooser.hpp"
#include "Vornhale/Demo/Demo.hpp"
#include "Vornhale/Shell/AppCommands.hpp"
#include "Vornhale/Shell/MainWindow.hpp"
#include "Vornhale/Shell/MenuBarItem.hpp"
#include "Vornhale/Shell/SettingsView.hpp"
#include "Vornhale/Shell/Updater.hpp"
#include "Vornhale/UI/Appearance.hpp"
#include "Vornhale/UI/ControlPainting.hpp"
#include "Vornhale/UI/MenuBarLabel.hpp"
#include "Vornhale/UI/TuvellShape.hpp"
#include "core/config/FileLock.hpp"
#include "core/config/VornhalePaths.hpp"
#include "platform/Log.hpp"
#include "platform/Notifications.hpp"

namespace vornhale::shell {

namespace {

const Logger& log() {
    static const Logger logger("app.kelvo.vornhale", "app");
    return logger;
}

// The platform's style with the application's tooltip delay.
class ToolTipDelayStyle : public QProxyStyle {
public:
    explicit ToolTipDelayStyle(int delay) : delay_(delay) {}
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returned) const override {
        if (hint == SH_ToolTip_WakeUpDelay) return delay_;
        return QProxyStyle::styleHint(hint, option, widget, returned);
    }

private:
    int delay_;
};

// The stage keeps standard error for its one line on failure: the toolkit's own remarks (a
// missing runtime folder, size hints the offscreen platform ignores) go to the log instead.
void toolkitToLog(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtDebugMsg || type == QtInfoMsg) log().debug("toolkit: {}", message.toStdString());
    else log().notice("toolkit: {}", message.toStdString());
}

bool set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
}

} // namespace

int VornhaleApp::toolTipDelay(const QSettings& settings) {
    bool number = false;
    const int stored = settings.value("NSInitialToolTipDelay").toInt(&number);
    return number ? stored : defaultToolTipDelay;
}

QIcon VornhaleApp::windowIcon() {
    QIcon icon;
    for (const int side : {32, 64, 128, 256}) {
        QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
        image.fill(ui::Cream().light);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        const double inset = side * 0.18;
        painter.fillPath(ui::TuvellShape::path(QRectF(inset, inset, side - 2 * inset, side - 2 * inset)),
                         ui::AccentColor().light);
        painter.end();
        icon.addPixmap(QPixmap::fromImage(image));
    }
    return icon;
}

void VornhaleApp::applyDefaults(QApplication& application) {
    QCoreApplication::setOrganizationName("vornhale");
    QCoreApplication::setApplicationName("Vornhale");
    QGuiApplication::setDesktopFileName("app.kelvo.vornhale");
    application.setQuitOnLastWindowClosed(false);
    const QSettings settings;
    application.setStyle(new ToolTipDelayStyle(toolTipDelay(settings)));
    application.setWindowIcon(windowIcon());
}

bool VornhaleApp::hasDisplay() {
    return set("DISPLAY") || set("WAYLAND_DISPLAY") || set("QT_QPA_PLATFORM");
}

int VornhaleApp::main(int argc, char** argv, const LaunchHooks& hooks) {
    const LaunchMode& mode = LaunchMode::current();
    if (mode.isStage()) {
        // The stage renders off screen and shows nothing, whatever display there is.
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        qInstallMessageHandler(toolkitToLog);
        if (!hooks.stage) {
            std::fputs("vornhale: This build has no snapshot stage.\n", stderr);
            return 1;
        }
    } else if (mode.kind == LaunchMode::Kind::normal && FileLock::isHeld(VornhalePaths::appLockURL())) {
        // One application per container: the running one comes forward instead.
        try {
            Notifications(VornhalePaths::notifyURL()).post(reopenNotification);
        } catch (const std::exception& e) {
            log().error("the running application could not be asked to reopen: {}", e.what());
            return 1;
        }
        return 0;
    }
    if (!hasDisplay()) {
        std::fputs("vornhale: No display to show Vornhale on. Use the vornhale command here.\n", stderr);
        return 1;
    }
    static int qtArgc = argc;
    QApplication application(qtArgc, argv);
    applyDefaults(application);
    // Before any window, tray icon, model or updater; the process then ends through the
    // program's own exit.
    if (mode.isStage()) return hooks.stage(mode, hooks.views);
    // The desktop's light or dark look, asked of its portal before any window and followed by
    // every window from then on; it outlives them all.
    ui::SystemAppearance appearance;

    // The settings window is made on its first opening and kept, so it opens where it was.
    std::unique_ptr<SettingsView> settings;
    MainWindow* main = nullptr;
    const auto openSettings = [&settings, &main] {
        if (!settings) settings = std::make_unique<SettingsView>(main->bridge(), Updater::shared());
        settings->show();
        settings->raise();
        settings->activateWindow();
    };
    MainWindow window(AppModel::shared(), Navigation::shared(), hooks.views, openSettings);
    main = &window;
    const auto openMain = [&window] { window.open(); };
    AppCommands commands(window.bridge(), Updater::shared(), openMain, openSettings);
    commands.install(window);
    MenuBarItem item(window.bridge(), openMain);
    VornhaleApp app(window, mode);
    window.open();
    item.show();
    QTimer::singleShot(0, &application, [&app] { app.didFinishLaunching(); });
    const int code = application.exec();
    // They read the main window's bridge, so they go first.
    item.closePanel();
    settings.reset();
    return code;
}

VornhaleApp::VornhaleApp(MainWindow& window, const LaunchMode& mode) : window_(window), mode_(mode) {}

VornhaleApp::~VornhaleApp() = default;

void VornhaleApp::didFinishLaunching() {
    AppModel& model = window_.bridge().model();
    if (mode_.kind == LaunchMode::Kind::demo) {
        Demo::shared().start(mode_.variant, model, true);
        Updater::shared().start();
        return;
    }
    if (mode_.kind != LaunchMode::Kind::normal) return;
    // The worth-keeping panels are the desktop portal's chooser, as the command line's.
    model.setFolderPanel([](const fs::path& start, const std::string& acceptLabel, const std::string& message) {
        return CommandLineInterface::chooseFolder(start, message, acceptLabel);
    });
    model.start();
    Updater::shared().start();
    // Only the instance that holds app.lock is the one a second launch reaches.
    if (!model.holdsAppLock()) return;
    QPointer<QApplication> application(qobject_cast<QApplication*>(QCoreApplication::instance()));
    reopen_ = Notifications(VornhalePaths::notifyURL()).observe({reopenNotification}, [this, application](const std::string&) {
        if (application) QMetaObject::invokeMethod(application, [this] { handleReopen(); }, Qt::QueuedConnection);
    });
}

void VornhaleApp::handleReopen() {
    bool anyVisible = false;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        // The menu-bar panel stands for the item, not for a window of the application.
        if (!window->isVisible() || window->objectName() == "panel-window") continue;
        anyVisible = true;
        window->raise();
        window->activateWindow();
    }
    if (anyVisible) return;
    if (const auto& open = ui::openMainWindow()) open();
}

} // namespace vornhale::shell
