// The folders overview of 200 kept folders in an 880 × 600 window, laid out and painted at
// device pixel ratio 2, against a QTableWidget showing the same rows' name, path, status and
// caption texts, in one run (goal: at most twice its time); and how many rows repaint when one
// folder's status changes (goal: that row and the summary). Prints figures; never passes or fails.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>

#include <QApplication>
#include <QHeaderView>
#include <QImage>
#include <QLayout>
#include <QTableWidget>

#include "BenchWindow.hpp"
#include "Vornhale/Model/AppModel.hpp"
#include "Vornhale/Model/FolderActivity.hpp"
#include "Vornhale/Model/FolderUsage.hpp"
#include "Vornhale/Model/Navigation.hpp"
#include "Vornhale/UI/ModelBridge.hpp"
#include "Vornhale/UI/TextFormatting.hpp"
#include "Vornhale/Views/FolderRow.hpp"
#include "Vornhale/Views/FoldersView.hpp"
#include "Vornhale/Views/FreedSummary.hpp"
#include "core/config/ConfigStore.hpp"
#include "core/config/RoomLayout.hpp"
#include "core/config/VornhalePaths.hpp"
#include "core/engine/RoomStatus.hpp"
#include "platform/Files.hpp"
#include "platform/Iso8601.hpp"

using namespace vornhale;
namespace fs = std::filesystem;

namespace {

constexpr int folders = 200;

// Writes the status file of one folder under Rooms/<id>. Only the local byte count differs between
// calls, so a second call for the same id yields a status that differs in that figure and perhaps
// in its time. The caller has made the folder's directory beforehand.
void writeStatus(const fs::path& container, const std::string& id, std::int64_t local) {
    RoomStatus status;
    status.roomID = id;
    // Cut to whole seconds, so two writes within one second carry the same time; the byte count is
    // what tells them apart.
    status.updatedAt = iso8601::wholeSeconds(dateNow());
    status.diskTotal = 500'000'000'000;
    status.diskFree = 200'000'000'000;
    status.totals.localBytes = local;
    status.totals.syncedBytes = 3'000'000;
    status.totals.freedBytes = 9'000'000;
    files::writeFileAtomic(RoomLayout(container / "Rooms" / id).status(), status.encode());
}

} // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Qt picks its platform plugin while this is constructed, so the environment variable has to
    // be set first. It is set without overwriting, so a value given by the caller wins.
    QApplication application(argc, argv);
    // The process id in the name keeps runs at the same time out of each other's files.
    const fs::path root = fs::temp_directory_path() / ("vornhale-views-bench-" + std::to_string(::getpid()));
    const fs::path container = root / "container";
    fs::create_directories(container / "Rooms");
    // Set before the model exists, so that it loads the configuration saved below.
    VornhalePaths::setContainerOverride(container);
    AppConfig config;
    ProviderConfig disk;
    disk.id = "disk";
    disk.kind = ProviderKind::localFolder;
    disk.name = "Disk";
    disk.settings = {{"path", (root / "storage").string()}};
    config.providers.push_back(ProviderEntry(disk, ProviderBilling::included));
    for (int i = 0; i < folders; ++i) {
        const std::string id = "R" + std::to_string(i);
        config.rooms.push_back(RoomConfig(id, "Folder " + std::to_string(i), MountKind::fileProvider,
                                          (root / ("folder-" + std::to_string(i))).string(), {"disk"}));
        fs::create_directories(RoomLayout(container / "Rooms" / id).root);
        // Local sizes run from 1,000,000 to 1,000,199 bytes, so no two folders have the same one.
        writeStatus(container, id, 1'000'000 + i);
    }
    ConfigStore::save(config, container / "config.json");
    {
        // The enclosing block destroys the view, the bridge and the model, in that order, before
        // the override is lifted and the files are removed.
        AppModel model;
        model.loadConfig();
        model.refresh();
        Navigation navigation;
        ui::ModelBridge bridge(model, navigation);

        // The view is built inside the measured work, as the table is below, while the loaded
        // model is shared by both.
        const double ours = bench::bestOf([&] {
            views::FoldersView view(bridge);
            bench::paintWindow(view);
        });
        const double table = bench::bestOf([&] {
            QTableWidget widget(folders, 4);
            widget.horizontalHeader()->setStretchLastSection(true);
            for (int row = 0; row < folders; ++row) {
                const RoomConfig& room = config.rooms[row];
                // The table takes ownership of its items and deletes them with itself.
                widget.setItem(row, 0, new QTableWidgetItem(QString::fromStdString(room.name)));
                widget.setItem(row, 1, new QTableWidgetItem(QString::fromStdString(ui::abbreviatedPath(room.path))));
                widget.setItem(row, 2, new QTableWidgetItem(QString::fromStdString(activity(model, room).state.statusText())));
                widget.setItem(row, 3, new QTableWidgetItem(views::FolderRow::captionText(usage(model, room))));
            }
            bench::paintWindow(widget);
        });
        const double ratio = ours / table;
        std::printf("%-44s ours %8.4f s  QTableWidget %8.4f s  ratio %5.2f  (goal <= 2.0) %s\n",
                    "overview of 200 folders, laid out and painted", ours, table, ratio, ratio <= 2 ? "met" : "NOT MET");

        // One folder's status changes while the window shows: count what paints again.
        views::FoldersView shown(bridge);
        shown.resize(880, 600);
        shown.show();
        // Handling one event can post others, such as a layout request that leads to a paint.
        // Several turns let the first paints finish before the counts are taken.
        for (int turn = 0; turn < 5; ++turn) application.processEvents();
        std::map<std::string, int> before;
        // Keyed by folder id rather than by row pointer, so the comparison does not depend on the
        // same row objects surviving the refresh.
        for (views::FolderRow* row : shown.builtRows()) before[row->folderID()] = row->paints();
        const int summaryBefore = shown.summary()->paints();
        // R2 goes from 1,000,002 local bytes to 7,777,777.
        writeStatus(container, "R2", 7'777'777);
        model.refresh();
        for (int turn = 0; turn < 5; ++turn) application.processEvents();
        int repainted = 0;
        for (views::FolderRow* row : shown.builtRows())
            if (row->paints() != before[row->folderID()]) ++repainted;
        const bool summary = shown.summary()->paints() != summaryBefore;
        // Exactly one row must have repainted: none at all misses the goal just as two do.
        std::printf("%-44s %d of %zu rows shown, summary %s  (goal: 1 row and the summary) %s\n",
                    "rows repainted after one status change", repainted, shown.builtRows().size(),
                    summary ? "repainted" : "not repainted", repainted == 1 && summary ? "met" : "NOT MET");
    }
    VornhalePaths::setContainerOverride(std::nullopt);
    fs::remove_all(root);
}
