#pragma once

#include <functional>
#include <map>

#include <QObject>

#include "Vornhale/UI/ModelBridge.hpp"

class QAction;
class QMenu;

namespace vornhale::shell {

class MainWindow;
class Updater;

// The application's menus on the main window's menu bar (a desktop's global menu takes them
// where one is registered): "Vornhale" (updates, settings, quit), "File" (a new folder, a
// storage, the pause) and "View" (the three sections). An item that shows something opens
// the main window first.
class AppCommands : public QObject {
public:
    AppCommands(ui::ModelBridge& bridge, Updater& updater, std::function<void()> openMainWindow,
                std::function<void()> openSettings, QObject* parent = nullptr);
    ~AppCommands() override;

    // The menus on the window's bar; the window grows by the bar's height, so that its client
    // area keeps its size and minimum.
    void install(MainWindow& window);

    QMenu* applicationMenu() const { return application_; }
    QMenu* fileMenu() const { return file_; }
    QMenu* viewMenu() const { return view_; }
    QAction* checkForUpdates() const { return check_; }
    QAction* settings() const { return settings_; }
    QAction* quit() const { return quit_; }
    QAction* newFolder() const { return newFolder_; }
    QAction* addStorage() const { return addStorage_; }
    QAction* pause() const { return pause_; }
    QAction* section(Navigation::Section section) const { return sections_.at(section); }

private:
    ui::ModelBridge& bridge_;
    std::function<void()> openMainWindow_;
    QMenu* application_;
    QMenu* file_;
    QMenu* view_;
    QAction* check_;
    QAction* settings_;
    QAction* quit_;
    QAction* newFolder_;
    QAction* addStorage_;
    QAction* pause_;
    std::map<Navigation::Section, QAction*> sections_;
};

} // namespace vornhale::shell
