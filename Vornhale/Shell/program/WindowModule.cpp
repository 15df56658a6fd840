// The window application, loaded by the Vornhale program only when it opens a window: the
// command line it also runs then starts without Qt's libraries, as quickly as vornhale does.
#include "Vornhale/Shell/LaunchMode.hpp"
#include "Vornhale/Shell/Stage.hpp"
#include "Vornhale/Shell/VornhaleApp.hpp"
#include "Vornhale/Views/ActivityView.hpp"
#include "Vornhale/Views/FolderPage.hpp"
#include "Vornhale/Views/FoldersView.hpp"
#include "Vornhale/Views/NewFolderSheet.hpp"
#include "Vornhale/Views/StoragePage.hpp"
#include "Vornhale/Views/StorageSheet.hpp"
#include "Vornhale/Views/StorageView.hpp"

namespace {

// The views and the stage register here as their libraries come.
vornhale::shell::LaunchHooks registered() {
    vornhale::shell::LaunchHooks hooks;
    hooks.views.foldersList = [](vornhale::AppModel& model, vornhale::Navigation& navigation) -> QWidget* {
        return new vornhale::views::FoldersView(model, navigation);
    };
    hooks.views.folderPage = [](vornhale::AppModel& model, vornhale::Navigation& navigation,
                                const vornhale::RoomConfig& room) -> QWidget* {
        return new vornhale::views::FolderPage(model, navigation, room);
    };
    hooks.views.storageList = [](vornhale::AppModel& model, vornhale::Navigation& navigation) -> QWidget* {
        return new vornhale::views::StorageView(model, navigation);
    };
    hooks.views.storagePage = [](vornhale::AppModel& model, vornhale::Navigation& navigation,
                                 const vornhale::ProviderEntry& entry) -> QWidget* {
        return new vornhale::views::StoragePage(model, navigation, entry);
    };
    hooks.views.activity = [](vornhale::AppModel& model, vornhale::Navigation& navigation) -> QWidget* {
        return new vornhale::views::ActivityView(model, navigation);
    };
    hooks.views.storageSheet = [](vornhale::AppModel& model, vornhale::Navigation& navigation) -> QWidget* {
        return new vornhale::views::StorageSheet(model, navigation);
    };
    hooks.views.newFolderSheet = [](vornhale::AppModel& model, vornhale::Navigation& navigation,
                                    const std::optional<std::string>& path) -> QWidget* {
        return new vornhale::views::NewFolderSheet(model, navigation, path);
    };
    hooks.stage = [](const vornhale::shell::LaunchMode& mode, const vornhale::shell::SectionViews& views) {
        return vornhale::shell::Stage::run(mode.location, mode.kind, views);
    };
    return hooks;
}

} // namespace

// The module's one entry, found by name by the program.
extern "C" __attribute__((visibility("default"))) int vornhaleWindowMain(int argc, char** argv) {
    static const vornhale::shell::LaunchHooks hooks = registered();
    // Before the toolkit takes its own options out of argv.
    vornhale::shell::LaunchMode::rememberArguments(argc, argv);
    return vornhale::shell::VornhaleApp::main(argc, argv, hooks);
}
