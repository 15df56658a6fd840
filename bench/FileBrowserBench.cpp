// The file browser over a kept folder whose one folder holds 100,000 indexed files, in a
// 900 × 600 window at device pixel ratio 2:
// - opening that folder, its page showing the top already, until its rows are painted (the
//   level read from the state database on the reader's thread, ordered, the rows built and
//   painted), against `sqlite3 -readonly` running the same grouping statement piped to `sort`,
//   in turns in one run; goal at most 2x;
// - scrolling through the level a page at a time, painting each page: rows painted per second
//   against a QTreeView over a QStandardItemModel of the same rows' name, size and
//   availability texts; goal at least 0.5 of its rate.
// Also prints the share of the reader's call alone. Prints figures; never passes or fails.
//
//   bench_FileBrowserBench     (works in $TMPDIR or /tmp)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <QAbstractScrollArea>
#include <QApplication>
#include <QHeaderView>
#include <QImage>
#include <QLayout>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QTreeView>

#include "Vornhale/Model/AppModel.hpp"
#include "Vornhale/Model/DirectoryIndexReader.hpp"
#include "Vornhale/Model/Navigation.hpp"
#include "Vornhale/UI/ModelBridge.hpp"
#include "Vornhale/Views/FileBrowser.hpp"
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

constexpr int fileCount = 100'000;
constexpr int rounds = 7;
constexpr int pages = 300;
constexpr int width = 900;
constexpr int height = 600;

// The store's grouping of the level "big", as it sends it to SQLite with its values bound.
constexpr const char* groupingOfTheLevel =
    "WITH names(relative, size, place) AS (\n"
    "    SELECT substr(path, 5), size, CASE state WHEN 1 THEN 4 WHEN 2 THEN 8 ELSE CASE WHEN due = "
    "9223372036854775807 THEN 1 ELSE 2 END END FROM files WHERE path >= 'big/' AND path < 'big0'\n"
    "    UNION ALL\n"
    "    SELECT substr(l.path, 5), f.size, CASE state WHEN 1 THEN 4 WHEN 2 THEN 8 ELSE CASE WHEN due = "
    "9223372036854775807 THEN 1 ELSE 2 END END\n"
    "    FROM links l JOIN files f ON f.id = l.id WHERE l.path != f.path AND l.path >= 'big/' AND l.path < 'big0'\n"
    "), children(name, is_directory, size, place) AS (\n"
    "    SELECT CASE WHEN instr(relative, '/') = 0 THEN relative ELSE substr(relative, 1, instr(relative, '/') - 1) END,\n"
    "           instr(relative, '/') > 0, size, place FROM names\n"
    ")\n"
    "SELECT name, is_directory, SUM(size), SUM(DISTINCT place) FROM children GROUP BY name, is_directory;\n";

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

// Pages through the list, painting each page; rows painted per second.
double scrollRate(QWidget& widget, QAbstractScrollArea& area, int rowHeight) {
    QScrollBar* bar = area.verticalScrollBar();
    const int rowsPerPage = area.viewport()->height() / rowHeight + 1;
    const double seconds = bench::timed([&] {
        for (int page = 0; page < pages; ++page) {
            bar->setValue(int(std::int64_t(bar->maximum()) * page / (pages - 1)));
            QCoreApplication::processEvents();
            paint(widget);
        }
    });
    return double(rowsPerPage) * pages / seconds;
}

} // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    return bench::inBenchFolder({"vornhale-bench-browser", "file browser bench"}, [&](const fs::path& dir) {
        VornhalePaths::setContainerOverride(dir);
        AppConfig config;
        config.rooms.push_back(RoomConfig("BENCH", "Bench", MountKind::fileProvider, (dir / "kept").string(), {}));
        ConfigStore::save(config, dir / "config.json");
        const fs::path database = dir / "Rooms" / "BENCH" / "state.sqlite";
        bench::inOneTransaction(database, [](RoomStore& store) {
            for (int i = 0; i < fileCount; ++i) {
                FileRecord record;
                record.id = std::uint64_t(i + 1);
                record.path = "big/file " + std::to_string(i) + ".dat";
                record.size = 1000 + i;
                record.state = static_cast<FileState>(i % 3);
                store.save(record);
            }
        });
        const fs::path statement = dir / "grouping.sql";
        std::ofstream(statement) << groupingOfTheLevel;

        AppModel model;
        model.loadConfig();
        Navigation navigation;
        ui::ModelBridge bridge(model, navigation);

        std::vector<double> ours;
        std::vector<double> theirs;
        std::vector<double> reads;
        std::size_t shown = 0;
        // Taken in turns, so both meet the same state of the machine and of the page cache.
        for (int round = 0; round < rounds; ++round) {
            {
                // The folder's page shows its top already; what is timed is opening the folder.
                navigation.setExpandedFolderPaths({});
                views::FileBrowser browser(bridge, "BENCH");
                browser.resize(width, height);
                browser.show();
                while (!browser.levels().count("") || browser.isReading()) QCoreApplication::processEvents();
                QCoreApplication::processEvents();
                ours.push_back(bench::timed([&] {
                    browser.toggle("big", false);
                    while (!browser.levels().count("big") || browser.isReading()) QCoreApplication::processEvents();
                    QCoreApplication::processEvents();
                    paint(browser);
                }));
                shown = browser.rows().size();
            }
            reads.push_back(bench::timed([&] { DirectoryIndexReader::shared().directoryEntries("BENCH", "big"); }));
            theirs.push_back(bench::timedCommand(
                {"sh", "-c", "sqlite3 -readonly '" + database.string() + "' < '" + statement.string() + "' | sort"}));
        }
        if (shown != std::size_t(fileCount) + 1 ||
            std::any_of(theirs.begin(), theirs.end(), [](double t) { return t < 0; })) {
            std::printf("opening the level could not be measured (%zu rows shown, sqlite3 %s)\n", shown,
                        theirs.front() < 0 ? "failed" : "ran");
            return 1;
        }
        const double open = median(ours);
        const double reference = median(theirs);
        std::printf("%-52s ours %8.4f s  sqlite3 | sort %8.4f s  ratio %5.2f  (goal <= 2.0) %s\n",
                    "opening a folder of 100,000 entries until painted", open, reference, open / reference,
                    open / reference <= 2 ? "met" : "NOT MET");
        // How much of that is the reader's call alone (query, order, close), for where to look.
        std::printf("%-52s %8.4f s\n", "  of which the directory index reader's call", median(reads));

        navigation.setExpandedFolderPaths({"big"});
        views::FileBrowser browser(bridge, "BENCH");
        browser.resize(width, height);
        browser.show();
        while (!browser.levels().count("big") || browser.isReading()) QCoreApplication::processEvents();
        const double rate = scrollRate(browser, *browser.scrollArea(), views::FileBrowser::rowHeight);

        QStandardItemModel items(fileCount, 3);
        const auto& level = browser.levels().at("big");
        for (int row = 0; row < fileCount; ++row) {
            const IndexedDirectoryEntry& entry = level[std::size_t(row)];
            items.setItem(row, 0, new QStandardItem(QString::fromStdString(entry.name)));
            items.setItem(row, 1, new QStandardItem(QString::fromStdString(byteCountFormatter().string(entry.size))));
            items.setItem(row, 2, new QStandardItem(views::FileBrowser::availabilityText(
                                      views::FileBrowser::availability(entry.places))));
        }
        QTreeView tree;
        tree.setModel(&items);
        tree.setUniformRowHeights(true);
        tree.resize(width, height);
        tree.show();
        QCoreApplication::processEvents();
        const int treeRow = std::max(1, tree.sizeHintForRow(0));
        const double treeRate = scrollRate(tree, tree, treeRow);
        std::printf("%-52s ours %10.0f rows/s  QTreeView %10.0f rows/s  ratio %5.2f  (goal >= 0.5) %s\n",
                    "scrolling through that level, painted page by page", rate, treeRate, rate / treeRate,
                    rate / treeRate >= 0.5 ? "met" : "NOT MET");
        VornhalePaths::setContainerOverride(std::nullopt);
        return 0;
    });
}
