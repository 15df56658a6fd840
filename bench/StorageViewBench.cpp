// The storage list of 200 storages, used by 100 running folders, in an 880 × 600 window, laid
// out and painted at device pixel ratio 2, against a QTableWidget showing the same rows' name,
// condition and space texts, in one run (goal: at most twice its time). Prints figures; never
// passes or fails.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include <QApplication>
#include <QHeaderView>
#include <QImage>
#include <QLayout>
#include <QTableWidget>

#include "BenchWindow.hpp"
#include "Vornhale/Model/AppModel.hpp"
#include "Vornhale/Model/Navigation.hpp"
#include "Vornhale/UI/ModelBridge.hpp"
#include "Vornhale/UI/StorageSummary.hpp"
#include "Vornhale/Views/StorageView.hpp"
#include "core/config/ConfigStore.hpp"
#include "core/config/RoomLayout.hpp"
#include "core/config/VornhalePaths.hpp"
#include "core/engine/RoomStatus.hpp"
#include "platform/Files.hpp"
#include "platform/Iso8601.hpp"

using namespace vornhale;
namespace fs = std::filesystem;

namespace {

// The run writes a container with a config and one status file for each folder, loads it through
// AppModel, and times the list and the table over that model. The data is spread by remainders of
// the index, so the rows differ in kind, in condition and in whether they have a probe, and yet
// are the same in every run. The counts depend on each other: 100 folders with four storages each
// make 400 uses, two for each of the 200 storages.
constexpr int storages = 200;
constexpr int folders = 100;

std::string storageID(int index) { return "S" + std::to_string(index); }

} // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Has to come after the platform variable is set and before the first widget is made.
    QApplication application(argc, argv);
    const fs::path root = fs::temp_directory_path() / ("vornhale-storage-bench-" + std::to_string(::getpid()));
    const fs::path container = root / "container";
    fs::create_directories(container / "Rooms");
    // Set before the model exists, because loadConfig and refresh are told no folder.
    VornhalePaths::setContainerOverride(container);
    AppConfig config;
    const ProviderKind kinds[] = {ProviderKind::s3,          ProviderKind::webdav,   ProviderKind::sftp,
                                  ProviderKind::googleDrive, ProviderKind::oneDrive, ProviderKind::localFolder};
    for (int i = 0; i < storages; ++i) {
        ProviderConfig storage;
        storage.id = storageID(i);
        // The kinds repeat every six storages: S8 is kinds[2], sftp. The 6 must stay the length of
        // the array.
        storage.kind = kinds[i % 6];
        storage.name = "Storage " + std::to_string(i);
        storage.settings = {{"path", (root / storage.id).string()}};
        ProviderEntry entry(storage, ProviderBilling::included);
        // Storages 0, 3, 6 and so on to 198 stay without a probe, 67 of the 200, so the list also
        // has rows with no measured quota or speed.
        if (i % 3 != 0)
            entry.probe = ProviderProbe(ProviderQuota(2'000'000'000'000, std::nullopt, 800'000'000'000),
                                        ProviderCapabilities{}, 5e6, 9e6, 0.04, dateNow());
        config.providers.push_back(entry);
    }
    const ProviderStatus::State states[] = {ProviderStatus::State::ready, ProviderStatus::State::waiting,
                                            ProviderStatus::State::needsAttention, ProviderStatus::State::full};
    for (int i = 0; i < folders; ++i) {
        const std::string id = "R" + std::to_string(i);
        // Each folder uses four storages, so every storage is reported by two folders.
        std::vector<std::string> used;
        // Folder 0 uses S0 to S3 and folder 49 uses S196 to S199; folder 50 starts again at S0.
        for (int k = 0; k < 4; ++k) used.push_back(storageID((i * 4 + k) % storages));
        config.rooms.push_back(RoomConfig(id, "Folder " + std::to_string(i), MountKind::fileProvider,
                                          (root / ("folder-" + std::to_string(i))).string(), used));
        const RoomLayout layout(container / "Rooms" / id);
        fs::create_directories(layout.root);
        RoomStatus status;
        status.roomID = id;
        status.updatedAt = iso8601::wholeSeconds(dateNow());
        for (int k = 0; k < 4; ++k) {
            ProviderStatus reported;
            // Every folder reports all four states once. The two folders that share a storage are
            // 50 apart, which shifts the state by two: S0 is ready for folder 0 and needsAttention
            // for folder 50. Each storage therefore has two reports that disagree, and its row has
            // to be made from both.
            reported.state = states[(i + k) % 4];
            if (reported.state != ProviderStatus::State::ready)
                reported.message = "The storage did not answer in time.";
            reported.storedBytes = 40'000'000'000 + i * 1'000'000;
            reported.freedBytes = 2'000'000;
            reported.free = 700'000'000'000;
            // used[k] is the id the config gave this folder, so the status speaks only of storages
            // the folder really has.
            status.providers[used[k]] = reported;
        }
        files::writeFileAtomic(layout.status(), status.encode());
    }
    ConfigStore::save(config, container / "config.json");
    {
        // Lives in a block of its own so that the model and what refers to it are gone before the
        // container is removed.
        AppModel model;
        model.loadConfig();
        model.refresh();
        Navigation navigation;
        ui::ModelBridge bridge(model, navigation);

        const double ours = bench::bestOf([&] {
            // A new view each time: the building of all its rows belongs to the measured time.
            views::StorageView view(bridge);
            bench::paintWindow(view);
        });
        const double table = bench::bestOf([&] {
            QTableWidget widget(storages, 3);
            widget.horizontalHeader()->setStretchLastSection(true);
            for (int row = 0; row < storages; ++row) {
                // Made within the timed body, so the table's time includes working out the texts
                // and not just showing them. The rows follow config.providers, the same list that
                // was saved for the model.
                const ui::StorageSummary summary(config.providers[row], model);
                // The table owns the items once they are set, so nothing here deletes them.
                widget.setItem(row, 0, new QTableWidgetItem(QString::fromStdString(summary.entry.config.name)));
                widget.setItem(row, 1, new QTableWidgetItem(summary.conditionTitle()));
                widget.setItem(row, 2, new QTableWidgetItem(summary.spaceText()));
            }
            bench::paintWindow(widget);
        });
        // Both times come from the same process and data, so the ratio says more than either
        // figure: 0.05 s against 0.02 s is 2.50 and prints NOT MET.
        const double ratio = ours / table;
        std::printf("%-50s ours %8.4f s  QTableWidget %8.4f s  ratio %5.2f  (goal <= 2.0) %s\n",
                    "storage list of 200 storages, 100 running folders", ours, table, ratio,
                    ratio <= 2 ? "met" : "NOT MET");
    }
    VornhalePaths::setContainerOverride(std::nullopt);
    fs::remove_all(root);
}
