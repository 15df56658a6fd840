// The rule list of a kept folder, in an 880 × 600 window at device pixel ratio 2:
// - its first layout and paint with every row shown (the 53 cleanup rules, the ten kind rows
//   and 50 own rules; the folder's count failing at once, so nothing folds), against a
//   QTableWidget holding the same rows' texts, in turns in one run; goal at most 2x;
// - a counting round over a state database of 100,000 files (the model's ruleUsages, read-only,
//   off the GUI thread), against `sqlite3 -readonly` grouping the same files by class; goal at
//   least 0.2 of its speed; and meanwhile, with the list shown and counting on its own thread,
//   the GUI thread's longest stall between two turns of its event loop (goal under 16 ms).
// Prints figures; never passes or fails.
//
//   bench_RuleListBench     (works in $TMPDIR or /tmp)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QHeaderView>
#include <QTableWidget>
#include <QTimer>

#include "Vornhale/Model/AppModel.hpp"
#include "Vornhale/Model/Navigation.hpp"
#include "Vornhale/UI/ModelBridge.hpp"
#include "Vornhale/Views/FolderRuleList.hpp"
#include "bench/BenchCommand.hpp"
#include "bench/BenchFolder.hpp"
#include "bench/BenchRecords.hpp"
#include "bench/BenchWindow.hpp"
#include "core/config/ConfigStore.hpp"
#include "core/config/VornhalePaths.hpp"
#include "core/record/RoomStore.hpp"

using namespace vornhale;
namespace fs = std::filesystem;

namespace {

constexpr int ownRules = 50;
constexpr int fileCount = 100'000;
constexpr int rounds = 5;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Every row's texts as the list shows them, in a stock table.
void paintStockTable(const views::FolderRuleList& rules) {
    QTableWidget table(0, 4);
    table.setHorizontalHeaderLabels({"Rule", "Matches", "Don't upload", "Don't free"});
    const auto add = [&](const QString& title) {
        const int row = table.rowCount();
        table.insertRow(row);
        table.setItem(row, 0, new QTableWidgetItem(title));
        table.setItem(row, 1, new QTableWidgetItem(""));
        auto* upload = new QTableWidgetItem;
        upload->setCheckState(Qt::Unchecked);
        table.setItem(row, 2, upload);
        auto* frees = new QTableWidgetItem;
        frees->setCheckState(Qt::Checked);
        table.setItem(row, 3, frees);
    };
    for (const FolderRule& rule : rules.room().policy.rules) add(QString::fromStdString(rule.pattern));
    for (const auto& row : rules.rows())
        add(QString::fromStdString(row.kase == views::FolderRuleList::Row::Case::kind ? row.kind.title : row.cleanup.path));
    table.resizeRowsToContents();
    bench::paintWindow(table);
}

} // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    return bench::inBenchFolder({"vornhale-bench-rules", "rule list bench"}, [&](const fs::path& dir) {
        VornhalePaths::setContainerOverride(dir);
        AppConfig config;
        RoomConfig shown("SHOWN", "Shown", MountKind::fileProvider, (dir / "shown").string(), {});
        shown.policy.cleansUp = true;
        for (int i = 0; i < ownRules; ++i) shown.policy.rules.emplace_back("own/" + std::to_string(i) + "/**", true, i % 2);
        RoomConfig counted("COUNTED", "Counted", MountKind::fileProvider, (dir / "counted").string(), {});
        counted.policy.cleansUp = true;
        counted.policy.rules = {FolderRule("*.psd", true, false)};
        config.rooms = {shown, counted};
        ConfigStore::save(config, dir / "config.json");
        fs::create_directories(dir / "Rooms" / "SHOWN");
        // A folder of projects: sources, media, dependency folders beside their markers.
        const fs::path database = dir / "Rooms" / "COUNTED" / "state.sqlite";
        bench::writeRecords(database, fileCount, [](int i, FileRecord& row) {
            const int project = i / 1000;
            const int kind = i % 10;
            const std::string top = "p" + std::to_string(project) + "/";
            row.path = kind == 0   ? top + "package.json." + std::to_string(i)
                       : kind < 5  ? top + "node_modules/m" + std::to_string(i) + ".js"
                       : kind < 7  ? top + "art/a" + std::to_string(i) + ".jpg"
                       : kind == 7 ? top + "art/a" + std::to_string(i) + ".psd"
                                   : top + "src/s" + std::to_string(i) + ".txt";
            if (i % 1000 == 0) row.path = top + "package.json";
            row.size = 1000 + i;
            row.fileClass = Classifier::classify(row.path, row.size);
        });

        AppModel model;
        model.loadConfig();
        Navigation navigation;
        ui::ModelBridge bridge(model, navigation);

        // First layout and paint, against the stock table, in turns.
        struct WindowPaint : QObject {
            bool eventFilter(QObject*, QEvent* event) override { return event->type() == QEvent::UpdateRequest; }
        } ownPaint;
        std::vector<double> ours;
        std::vector<double> stock;
        std::size_t rows = 0;
        for (int round = 0; round < rounds; ++round) {
            ours.push_back(bench::timed([&] {
                views::FolderRuleList rules(bridge, *model.config().room("SHOWN"));
                // Shown, which starts the count, but painted once, by the render below, as the
                // stock table is: on the screen the window system would paint it a second time.
                // Not shown on screen, the window still paints itself into its backing store when
                // its update request comes; that paint is the second one, left out.
                rules.setAttribute(Qt::WA_DontShowOnScreen);
                rules.resize(880, 600);
                rules.installEventFilter(&ownPaint);
                rules.show();
                // The count fails at once (no record): every row is shown, unfolded.
                while (!rules.countFailed()) application.processEvents(QEventLoop::WaitForMoreEvents, 5);
                bench::paintWindow(rules);
                rows = rules.tableRows().size();
            }));
            views::FolderRuleList texts(bridge, *model.config().room("SHOWN"));
            stock.push_back(bench::timed([&] { paintStockTable(texts); }));
        }
        std::printf("first layout and paint, %zu rows: %.1f ms; QTableWidget of the same texts: %.1f ms; "
                    "ratio %.2fx (goal at most 2x)\n",
                    rows, median(ours) * 1e3, median(stock) * 1e3, median(ours) / median(stock));

        // A counting round against sqlite3 grouping the files by class.
        std::vector<double> counts;
        std::vector<double> grouping;
        for (int round = 0; round < rounds; ++round) {
            counts.push_back(bench::timed([&] {
                if (!model.ruleUsages("COUNTED")) std::fprintf(stderr, "the count failed\n");
            }));
            grouping.push_back(bench::timedCommand(
                {"sqlite3", "-readonly", database.string(), "SELECT class, count(*), sum(size) FROM files GROUP BY class"}));
        }
        const double sqlite = median(grouping);
        std::printf("counting round over %d files: %.1f ms; sqlite3 -readonly grouping by class: %.1f ms; "
                    "speed %.2f of it (goal at least 0.2)\n",
                    fileCount, median(counts) * 1e3, sqlite * 1e3, sqlite > 0 ? sqlite / median(counts) : -1.0);

        // The GUI thread while the shown list counts on its own thread.
        double longest = 0;
        {
            views::FolderRuleList rules(bridge, *model.config().room("COUNTED"));
            rules.resize(880, 600);
            QElapsedTimer turn;
            QTimer beat;
            beat.setInterval(1);
            QObject::connect(&beat, &QTimer::timeout, [&] {
                longest = std::max(longest, double(turn.nsecsElapsed()) / 1e6);
                turn.restart();
            });
            rules.show();
            turn.start();
            beat.start();
            const double took = bench::timed([&] {
                while (!rules.usages()) application.processEvents(QEventLoop::WaitForMoreEvents, 5);
            });
            beat.stop();
            std::printf("GUI thread's longest stall during a %.0f ms count, the answer's redraw included: %.1f ms "
                        "(goal under 16 ms)\n",
                        took * 1e3, longest);
        }
        VornhalePaths::setContainerOverride(std::nullopt);
        return 0;
    });
}
