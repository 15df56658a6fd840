// The folder page, switching from one kept folder to another whose root level holds 10,000
// indexed files, in a 1100 × 800 window at device pixel ratio 2: the old page goes, the window's
// navigation selects the other folder, its page is built and its file browser reads the root
// level from the state database on the reader's thread, orders it and paints the rows in view;
// timed until painted. Against building a QStandardItemModel of the same 10,000 entries' name,
// size and availability texts and a QTreeView over it in the same window, painted, in turns in
// one run; goal at most 2x. Prints figures; never passes or fails.
//
//   bench_FolderPageBench     (works in $TMPDIR or /tmp)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QHeaderView>
#include <QImage>
#include <QStandardItemModel>
#include <QTreeView>

#include "Vornhale/Model/AppModel.hpp"
#include "Vornhale/Model/DirectoryIndexReader.hpp"
#include "Vornhale/Model/Navigation.hpp"
#include "Vornhale/UI/ModelBridge.hpp"
#include "Vornhale/Views/FileBrowser.hpp"
#include "Vornhale/Views/FolderPage.hpp"
#include "bench/BenchCommand.hpp"
#include "bench/BenchFolder.hpp"
#include "bench/BenchRecords.hpp"
#include "core/config/ConfigStore.hpp"
#include "core/config/VornhalePaths.hpp"
#include "core/record/RoomStore.hpp"
#include "platform/Formatters.hpp"

using namespace vornhale;
namespace fs = std::filesystem;

namespace {

constexpr int fileCount = 10'000;
constexpr int rounds = 9;
constexpr int width = 1100;
constexpr int height = 800;

double median(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

void paint(QWidget& widget) {
    QImage image(width * 2, height * 2, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(2);
    image.fill(Qt::transparent);
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
}

void index(const fs::path& dir, const std::string& id) {
    bench::inOneTransaction(dir / "Rooms" / id / "state.sqlite", [](RoomStore& store) {
        for (int i = 0; i < fileCount; ++i) {
            FileRecord record;
            record.id = std::uint64_t(i + 1);
            record.path = "file " + std::to_string(i) + ".dat";
            record.size = 1000 + i;
            record.state = static_cast<FileState>(i % 3);
            store.save(record);
        }
    });
}

} // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    return bench::inBenchFolder({"vornhale-bench-folder-page", "folder page bench"}, [&](const fs::path& dir) {
        VornhalePaths::setContainerOverride(dir);
        AppConfig config;
        for (const char* id : {"A", "B"}) {
            config.rooms.push_back(RoomConfig(id, std::string("Folder ") + id, MountKind::fileProvider,
                                              (dir / id).string(), {}));
            index(dir, id);
        }
        ConfigStore::save(config, dir / "config.json");

        AppModel model;
        model.loadConfig();
        Navigation navigation;
        ui::ModelBridge bridge(model, navigation);
        QWidget window;
        window.resize(width, height);
        window.show();
        QCoreApplication::processEvents();

        std::vector<double> ours;
        std::vector<double> theirs;
        std::size_t shown = 0;
        const std::string ids[] = {"A", "B"};
        std::vector<double> builds;
        std::unique_ptr<views::FolderPage> page;
        const auto open = [&](const std::string& id) {
            page.reset();
            navigation.openFolder(id);
            builds.push_back(bench::timed([&] {
                page = std::make_unique<views::FolderPage>(bridge, *model.config().room(id), &window);
                page->setGeometry(window.rect());
                page->show();
            }));
            views::FileBrowser* browser = page->fileBrowser();
            while (!browser->levels().count("") || browser->isReading()) QCoreApplication::processEvents();
            QCoreApplication::processEvents();
            paint(window);
            shown = browser->rows().size();
        };
        open("A");
        // Taken in turns, so both meet the same state of the machine and of the page cache.
        for (int round = 0; round < rounds; ++round) {
            ours.push_back(bench::timed([&] { open(ids[(round + 1) % 2]); }));
            // The same entries, as the browser read them, for the tree to show.
            const auto level = page->fileBrowser()->levels().at("");
            page.reset();
            QCoreApplication::processEvents();
            theirs.push_back(bench::timed([&] {
                QStandardItemModel items(fileCount, 3);
                for (int row = 0; row < fileCount; ++row) {
                    const IndexedDirectoryEntry& entry = level[std::size_t(row)];
                    items.setItem(row, 0, new QStandardItem(QString::fromStdString(entry.name)));
                    items.setItem(row, 1,
                                  new QStandardItem(QString::fromStdString(byteCountFormatter().string(entry.size))));
                    items.setItem(row, 2, new QStandardItem(views::FileBrowser::availabilityText(
                                              views::FileBrowser::availability(entry.places))));
                }
                QTreeView tree(&window);
                tree.setModel(&items);
                tree.setUniformRowHeights(true);
                tree.setGeometry(window.rect());
                tree.show();
                QCoreApplication::processEvents();
                paint(window);
            }));
            open(ids[(round + 1) % 2]);
        }
        if (shown != std::size_t(fileCount)) {
            std::printf("switching could not be measured (%zu rows shown)\n", shown);
            return 1;
        }
        const double switching = median(ours);
        const double reference = median(theirs);
        std::printf("%-58s ours %8.4f s  QTreeView %8.4f s  ratio %5.2f  (goal <= 2.0) %s\n",
                    "switching to a folder of 10,000 entries until painted", switching, reference,
                    switching / reference, switching / reference <= 2 ? "met" : "NOT MET");
        // Where the time goes, for where to look: the page's own parts, and the reader's call
        // (query, order, close).
        std::printf("%-58s %8.4f s\n", "  of which building and showing the page", median(builds));
        std::printf("%-58s %8.4f s\n", "  of which the directory index reader's call",
                    bench::timed([&] { DirectoryIndexReader::shared().directoryEntries("A", ""); }));
        page.reset();
        VornhalePaths::setContainerOverride(std::nullopt);
        return 0;
    });
}
