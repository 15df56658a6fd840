// The activity view in one run: one polling tick over 50 kept folders of 200 events each, the
// history's reload included, against the sqlite3 tool running the same 50 queries read-only
// (goal: at most 1.5 times its time); and 200 history rows read through the model, laid out
// and painted at 880 × 600, against a QTableWidget of the same texts read the same way (goal:
// at most twice its time). Prints figures;
// never passes or fails.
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

#include "BenchCommand.hpp"
#include "Vornhale/Model/AppModel.hpp"
#include "Vornhale/Model/Navigation.hpp"
#include "Vornhale/UI/ModelBridge.hpp"
#include "Vornhale/UI/UiClock.hpp"
#include "Vornhale/Views/ActivityView.hpp"
#include "Vornhale/Views/EventRow.hpp"
#include "core/config/ConfigStore.hpp"
#include "core/config/RoomLayout.hpp"
#include "core/config/VornhalePaths.hpp"
#include "core/record/RoomStore.hpp"
#include "platform/Iso8601.hpp"

using namespace vornhale;
namespace fs = std::filesystem;

namespace {

// Together 10000 events, spread over 50 separate databases.
constexpr int folders = 50;
constexpr int eventsEach = 200;

// Takes the fastest run, since other load on the machine can only add time. Work that a body does
// outside its own timing is not counted.
double best(const std::function<double()>& body, int runs = 5) {
    double least = 1e9;
    for (int i = 0; i < runs; ++i) least = std::min(least, body());
    return least;
}

void paint(QWidget& widget) {
    widget.resize(880, 600);
    // The widgets painted by the second comparison are never shown, so their layout is settled
    // here instead of by the event loop.
    if (widget.layout()) widget.layout()->activate();
    // The image has 1760 × 1200 pixels at a ratio of 2, so the widget's 880 × 600 fill it exactly.
    QImage image(880 * 2, 600 * 2, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(2);
    image.fill(Qt::transparent);
    // DrawChildren alone leaves out the window background, for both sides of the comparison alike.
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
}

// Both times are in seconds and the ratio is ours over theirs: 0.012 against 0.010 gives 1.20,
// which meets a goal of 1.5. A peer time of zero counts as not met.
void report(const char* what, const char* peer, double ours, double theirs, double goal) {
    const double ratio = ours / theirs;
    std::printf("%-52s ours %8.4f s  %s %8.4f s  ratio %5.2f  (goal <= %.1f) %s\n", what, ours, peer, theirs, ratio,
                goal, theirs > 0 && ratio <= goal ? "met" : "NOT MET");
}

} // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // The platform variable must be set before this constructor, which picks the Qt platform. Its
    // last argument, 0, keeps a value already in the environment.
    QApplication application(argc, argv);
    // The process id keeps two runs at the same time out of each other's files.
    const fs::path root = fs::temp_directory_path() / ("vornhale-activity-bench-" + std::to_string(::getpid()));
    const fs::path container = root / "container";
    fs::create_directories(container / "Rooms");
    // Set before the model exists, so that it loads the configuration written below and not the
    // user's own.
    VornhalePaths::setContainerOverride(container);
    AppConfig config;
    ProviderConfig disk;
    disk.id = "disk";
    disk.kind = ProviderKind::localFolder;
    disk.name = "Disk";
    disk.settings = {{"path", (root / "storage").string()}};
    config.providers.push_back(ProviderEntry(disk, ProviderBilling::included));
    const Date now = iso8601::wholeSeconds(dateNow());
    const RoomEvent::Kind kinds[] = {RoomEvent::Kind::uploaded, RoomEvent::Kind::freed, RoomEvent::Kind::fetched,
                                     RoomEvent::Kind::failed, RoomEvent::Kind::cleaned, RoomEvent::Kind::notice};
    std::vector<fs::path> databases;
    for (int i = 0; i < folders; ++i) {
        const std::string id = "R" + std::to_string(i);
        config.rooms.push_back(RoomConfig(id, "Folder " + std::to_string(i), MountKind::fileProvider,
                                          (root / ("folder-" + std::to_string(i))).string(), {"disk"}));
        const RoomLayout layout(container / "Rooms" / id);
        // The store lives for one pass of the loop, so none of them is still open when the timing
        // starts.
        RoomStore store(layout.database(), false);
        for (int e = 0; e < eventsEach; ++e) {
            RoomEvent event;
            // No two events share a time, and the folders interleave: event 0 of folder 1 is 37 s
            // old, event 1 of folder 0 is 1850 s old. The newest 200 overall are thus events 0 to
            // 3 of each folder, and a merged history has to draw on all 50 databases. The oldest
            // is 369963 s back, a little over four days.
            event.time = now - std::chrono::seconds((e * folders + i) * 37);
            event.kind = kinds[e % 6];
            event.path = "projects/part-" + std::to_string(e / 10) + "/file-" + std::to_string(e) + ".dat";
            event.detail = event.kind == RoomEvent::Kind::uploaded ? "disk" : event.kind == RoomEvent::Kind::failed ? "The storage is not there." : "";
            // Sizes run from 1000 to 195423 bytes, so the size texts differ from row to row.
            event.bytes = 1000 + e * 977;
            store.log(event);
        }
        databases.push_back(layout.database());
    }
    ConfigStore::save(config, container / "config.json");
    {
        AppModel model;
        model.loadConfig();
        Navigation navigation;
        ui::ModelBridge bridge(model, navigation);
        ui::UiClock clock;
        // In manual mode the bench moves the time itself, which puts the tick inside the measured
        // call.
        clock.setMode(ui::UiClock::Mode::manual);

        views::ActivityView view(bridge, nullptr, clock);
        view.resize(880, 600);
        view.show();
        // Lets the events queued by showing the view run before anything is timed.
        for (int turn = 0; turn < 5; ++turn) application.processEvents();
        const double tick = best([&] {
            // Left out of the measurement; only the step that reloads is timed.
            clock.advance(2); // the next tick reloads
            return bench::timed([&] { clock.advance(1); });
        });
        const double tool = best([&] {
            return bench::timed([&] {
                // Each database gets its own sqlite3 process, one after the other, so the tool's
                // time includes 50 process starts. The limit equals the events per folder, so each
                // query returns the whole table. A failed query is reported on stderr but its time
                // still counts.
                for (const fs::path& database : databases)
                    if (bench::timedCommand({"sqlite3", "-readonly", database.string(),
                                             "SELECT id, time, kind, path, detail, bytes FROM events ORDER BY id DESC "
                                             "LIMIT 200"}) < 0)
                        std::fprintf(stderr, "sqlite3 failed on %s\n", database.c_str());
            });
        });
        report("one polling tick, 50 folders of 200 events", "sqlite3 -readonly", tick, tool, 1.5);

        // Both read the history through the model, then lay out and paint it.
        const double ours = best([&] {
            return bench::timed([&] {
                // Built anew in each run and destroyed inside the timed call, as is the table
                // below, so both sides pay for construction and teardown.
                views::ActivityView fresh(bridge, nullptr, clock);
                // The clock stands still here, so the reload is asked for directly.
                fresh.reloadEvents();
                paint(fresh);
            });
        });
        const double table = best([&] {
            return bench::timed([&] {
                std::vector<views::ActivityEntry> entries;
                // The same model call and limit as the view's history, so the cost of reading
                // falls on both sides.
                for (auto& [room, event] : model.recentEvents(views::ActivityView::historyLimit))
                    entries.push_back({room, event});
                QTableWidget widget(int(entries.size()), 5);
                widget.horizontalHeader()->setStretchLastSection(true);
                // Fetched once, not once per row, to keep the peer's time free of needless copies.
                const AppConfig current = model.config();
                for (int row = 0; row < int(entries.size()); ++row) {
                    const auto& entry = entries[std::size_t(row)];
                    // The table takes ownership of its items, so they are freed with it. The texts
                    // come from the row class's own functions, which leaves the widgets as the
                    // main difference.
                    widget.setItem(row, 0, new QTableWidgetItem(views::EventRow::pathText(entry)));
                    widget.setItem(row, 1, new QTableWidgetItem(views::EventRow::label(entry.event, current)));
                    widget.setItem(row, 2, new QTableWidgetItem(QString::fromStdString(entry.room.name)));
                    widget.setItem(row, 3, new QTableWidgetItem(views::EventRow::sizeText(entry.event.bytes)));
                    widget.setItem(row, 4, new QTableWidgetItem(views::EventRow::timeText(entry.event.time, now)));
                }
                paint(widget);
            });
        });
        report("200 history rows, laid out and painted", "QTableWidget", ours, table, 2.0);
    }
    // The block above has ended, so the view and the model are gone before their container is
    // deleted.
    VornhalePaths::setContainerOverride(std::nullopt);
    fs::remove_all(root);
}
