// Vornhale: the window application, and the command line when started as vornhale or with a
// command word.
#include "Vornhale/Shell/ProgramEntry.hpp"
#include "Vornhale/Views/ActivityView.hpp"
#include "Vornhale/Views/FoldersView.hpp"
#include "Vornhale/Views/StorageView.hpp"

namespace {

// The views and the stage register here as their libraries come.
vornhale::shell::LaunchHooks registered() {
    vornhale::shell::LaunchHooks hooks;
    hooks.views.foldersList = [](vornhale::AppModel& model, vornhale::Navigation& navigation) -> QWidget* {
        return new vornhale::views::FoldersView(model, navigation);
    };
    hooks.views.storageList = [](vornhale::AppModel& model, vornhale::Navigation& navigation) -> QWidget* {
        return new vornhale::views::StorageView(model, navigation);
    };
    hooks.views.activity = [](vornhale::AppModel& model, vornhale::Navigation& navigation) -> QWidget* {
        return new vornhale::views::ActivityView(model, navigation);
    };
    return hooks;
}

} // namespace

int main(int argc, char** argv) {
    static const vornhale::shell::LaunchHooks hooks = registered();
    vornhale::shell::runProgram(argc, argv, hooks);
}
