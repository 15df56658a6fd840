// The overview of one storage used by 100 running folders, in an 880 × 600 window, laid out and
// painted at device pixel ratio 2, against a QTableWidget showing the same folder names and
// byte texts in the same window, in one run (goal: at most twice its time). Prints figures;
// never passes or fails.
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <QApplication>
#include <QHeaderView>
#include <QTableWidget>

#include "BenchWindow.hpp"
#include "Vornhale/Model/AppModel.hpp"
#include "Vornhale/Model/Navigation.hpp"
#include "Vornhale/UI/ModelBridge.hpp"
#include "Vornhale/UI/StorageSummary.hpp"
#include "Vornhale/Views/StoragePage.hpp"
#include "core/config/ConfigStore.hpp"
#include "core/config/RoomLayout.hpp"
#include "core/config/VornhalePaths.hpp"
#include "core/engine/RoomStatus.hpp"
#include "platform/Files.hpp"
#include "platform/Iso8601.hpp"

using namespace vornhale;
namespace fs = std::filesystem;

namespace {

// A scratch container is written first: a config with one storage and 100 rooms, and a status file
// for each room. AppModel then loads it, and both the page and the table are built from that one
// model, so they show the same data. The container override comes before the saving and loading,
// since loadConfig is given no path, and it is taken back before the folder is removed.
constexpr int folders = 100;

} // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Qt needs the application object before any widget, and reads the platform variable while
    // making it. A platform the caller has already set is kept.
    QApplication application(argc, argv);
    // The process id keeps two runs at the same time out of each other's folder.
    const fs::path root = fs::temp_directory_path() / ("vornhale-storage-page-bench-" + std::to_string(::getpid()));
    const fs::path container = root / "container";
    fs::create_directories(container / "Rooms");
    VornhalePaths::setContainerOverride(container);
    AppConfig config;
    ProviderConfig storage;
    storage.id = "S";
    storage.kind = ProviderKind::localFolder;
    storage.name = "Backup disk";
    storage.settings = {{"path", (root / "storage").string()}};
    ProviderEntry entry(storage, ProviderBilling::included);
    entry.probe = ProviderProbe(ProviderQuota(2'000'000'000'000, std::nullopt, 800'000'000'000), ProviderCapabilities{},
                                5e6, 9e6, 0.04, dateNow());
    config.providers.push_back(entry);
    for (int i = 0; i < folders; ++i) {
        const std::string id = "R" + std::to_string(i);
        config.rooms.push_back(RoomConfig(id, "Folder " + std::to_string(i), MountKind::fileProvider,
                                          (root / ("folder-" + id)).string(), {"S"}));
        const RoomLayout layout(container / "Rooms" / id);
        fs::create_directories(layout.root);
        RoomStatus status;
        status.roomID = id;
        status.updatedAt = iso8601::wholeSeconds(dateNow());
        ProviderStatus reported;
        // Each folder reports another size, from 4,000,000,000 bytes for R0 to 5,683,000,000 for
        // R99. The product is int arithmetic, which holds up to i = 126; more folders need a wider
        // type.
        reported.storedBytes = 4'000'000'000 + i * 17'000'000;
        reported.free = 700'000'000'000;
        // The key has to be the storage's id: the table looks it up with at(), which throws when
        // it is absent.
        status.providers["S"] = reported;
        files::writeFileAtomic(layout.status(), status.encode());
    }
    ConfigStore::save(config, container / "config.json");
    {
        // The block ends the lives of the bridge, the navigation and the model before the
        // container is deleted.
        AppModel model;
        model.loadConfig();
        model.refresh();
        Navigation navigation;
        ui::ModelBridge bridge(model, navigation);
        // A copy, so the page's entry doesn't hang on the model's. The pointer can be followed
        // because S was saved in the config above.
        const ProviderEntry shown = *model.config().provider("S");

        const double ours = bench::bestOf([&] {
            // Made inside the timed body: building the page counts, not just painting it.
            views::StoragePage page(bridge, shown);
            bench::paintWindow(page);
        });
        const double table = bench::bestOf([&] {
            QTableWidget widget(folders, 2);
            widget.horizontalHeader()->setStretchLastSection(true);
            // Read inside the timed body too, so the table also pays for fetching its data.
            const AppConfig read = model.config();
            const auto statuses = model.statuses();
            for (int row = 0; row < folders; ++row) {
                const RoomConfig& room = read.rooms[static_cast<std::size_t>(row)];
                // The widget takes ownership of its items and deletes them with itself.
                widget.setItem(row, 0, new QTableWidgetItem(QString::fromStdString(room.name)));
                widget.setItem(row, 1, new QTableWidgetItem(ui::storageBytesText(
                                           statuses.at(room.id).providers.at("S").storedBytes)));
            }
            bench::paintWindow(widget);
        });
        // Below 1 the page is the faster one: 0.03 s against 0.02 s gives 1.50, which meets the
        // goal.
        const double ratio = ours / table;
        std::printf("%-50s ours %8.4f s  QTableWidget %8.4f s  ratio %5.2f  (goal <= 2.0) %s\n",
                    "storage page of a storage used by 100 folders", ours, table, ratio, ratio <= 2 ? "met" : "NOT MET");
    }
    VornhalePaths::setContainerOverride(std::nullopt);
    fs::remove_all(root);
}
