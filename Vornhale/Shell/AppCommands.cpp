#include "Vornhale/Shell/AppCommands.hpp"

#include <QCoreApplication>
#include <QMenu>
#include <QMenuBar>

#include "Vornhale/Shell/CheckForUpdatesCommand.hpp"
#include "Vornhale/Shell/MainWindow.hpp"
#include "Vornhale/Shell/PauseCommand.hpp"
#include "Vornhale/UI/Palette.hpp"

namespace vornhale::shell {

namespace {

// The client area the window is made with, and its smallest.
constexpr QSize clientSize(880, 600);
constexpr QSize smallestClient(780, 520);

} // namespace

AppCommands::AppCommands(ui::ModelBridge& bridge, Updater& updater, std::function<void()> openMainWindow,
                         std::function<void()> openSettings, QObject* parent)
    : QObject(parent), bridge_(bridge), openMainWindow_(std::move(openMainWindow)) {
    application_ = new QMenu("Vornhale");
    file_ = new QMenu("File");
    view_ = new QMenu("View");

    check_ = new CheckForUpdatesCommand(updater, this);
    settings_ = new QAction("Settings…", this);
    settings_->setShortcut(QKeySequence(Qt::ControlModifier | Qt::Key_Comma));
    connect(settings_, &QAction::triggered, this, [openSettings = std::move(openSettings)] {
        if (openSettings) openSettings();
    });
    quit_ = new QAction("Quit Vornhale", this);
    quit_->setShortcut(QKeySequence(Qt::ControlModifier | Qt::Key_Q));
    connect(quit_, &QAction::triggered, this, [] { QCoreApplication::quit(); });
    application_->addAction(check_);
    application_->addAction(settings_);
    application_->addSeparator();
    application_->addAction(quit_);

    const auto presenting = [this](const char* title, QKeySequence keys, Navigation::Sheet sheet) {
        auto* action = new QAction(title, this);
        action->setShortcut(keys);
        connect(action, &QAction::triggered, this, [this, sheet] {
            if (openMainWindow_) openMainWindow_();
            // With no storage a new folder is turned into adding one.
            bridge_.navigation().present(sheet, bridge_.model());
        });
        return action;
    };
    newFolder_ = presenting("New Folder…", QKeySequence(Qt::ControlModifier | Qt::Key_N), Navigation::Sheet::newFolder);
    addStorage_ = presenting("Add Storage…", QKeySequence(Qt::ControlModifier | Qt::ShiftModifier | Qt::Key_N),
                             Navigation::Sheet::addStorage);
    pause_ = new PauseCommand(bridge_, this);
    file_->addAction(newFolder_);
    file_->addAction(addStorage_);
    file_->addSeparator();
    file_->addAction(pause_);

    int position = 0;
    for (const Navigation::Section section : Navigation::allSections()) {
        auto* action = new QAction(QString::fromStdString(Navigation::title(section)), this);
        action->setShortcut(QKeySequence(Qt::ControlModifier | Qt::Key(Qt::Key_1 + position++)));
        connect(action, &QAction::triggered, this, [this, section] {
            if (openMainWindow_) openMainWindow_();
            // The section only: a page open in it stays open.
            if (bridge_.navigation().section() != section) bridge_.navigation().setSection(section);
        });
        sections_[section] = action;
        view_->addAction(action);
    }
    view_->addSeparator();
}

AppCommands::~AppCommands() {
    // A menu going takes its entry off the bar.
    delete application_;
    delete file_;
    delete view_;
}

void AppCommands::install(MainWindow& window) {
    QMenuBar* bar = window.menuBar();
    bar->addMenu(application_);
    bar->addMenu(file_);
    bar->addMenu(view_);
    // Stock widgets, drawn in the theme's colours of the appearance the window follows, as the
    // rest of the window is: the platform's own grey stands out on a dark Canvas.
    ui::useThemePalette(*bar);
    for (QMenu* menu : {application_, file_, view_}) ui::useThemePalette(*menu);
    // A global menu takes the bar out of the window.
    const int barHeight = bar->isNativeMenuBar() ? 0 : bar->sizeHint().height();
    window.setMinimumSize(smallestClient.width(), smallestClient.height() + barHeight);
    window.resize(clientSize.width(), clientSize.height() + barHeight);
}

} // namespace vornhale::shell
