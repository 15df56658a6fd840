// Keep Folder in the keep-a-folder sheet on a folder of 10,000 files, from the click until the
// sheet closes (the files handed over, config.json written, the folder's vornhale-fs volume
// mounted with its engine), against `mv` of the same files into the container plus a bare
// vornhale-fs mount of them, in the same run (goal: at least 0.5 of its speed); and the GUI
// thread's longest stall while keeping runs (goal: under 50 ms), seen as the longest gap
// between the ticks of a 1 ms timer. Three rounds each; the median is printed. Needs root and
// /dev/fuse; runs on the offscreen platform.
//
//   bench_KeepFolderBench [work folder]     (default: $TMPDIR or /tmp)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

#include "BenchCommand.hpp"
#include "Vornhale/Model/AppModel.hpp"
#include "Vornhale/Model/MountedVolume.hpp"
#include "Vornhale/Model/Navigation.hpp"
#include "Vornhale/Model/VolumeMount.hpp"
#include "Vornhale/UI/ModelBridge.hpp"
#include "Vornhale/UI/SheetHost.hpp"
#include "Vornhale/Views/NewFolderSheet.hpp"
#include "core/config/ConfigStore.hpp"
#include "core/config/FileLock.hpp"
#include "core/config/RoomLayout.hpp"
#include "core/config/VornhalePaths.hpp"
#include "platform/Uuid.hpp"

#ifndef VORNHALE_FS_PROGRAM
#error "the benchmark is told where vornhale-fs is built"
#endif

namespace {

using namespace vornhale;
namespace fs = std::filesystem;

constexpr int fileCount = 10000;
constexpr int rounds = 3;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void makeFiles(const fs::path& place) {
    for (int folder = 0; folder < fileCount / 1000; ++folder) {
        const fs::path inner = place / ("folder-" + std::to_string(folder));
        fs::create_directories(inner);
        for (int file = 0; file < 1000; ++file)
            std::ofstream(inner / ("file-" + std::to_string(file) + ".txt")) << "content of file " << file;
    }
}

std::size_t listed(const fs::path& place) {
    std::size_t count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(place))
        if (entry.is_regular_file()) ++count;
    return count;
}

void waitUntilLetGo(const fs::path& roomRoot) {
    for (int i = 0; i < 3000 && FileLock::isHeld(roomRoot / "fs.lock"); ++i) QThread::msleep(10);
}

// The longest gap between the ticks of a 1 ms timer on the GUI thread while it runs.
class StallMeter {
public:
    StallMeter() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(1);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const double gap = static_cast<double>(clock_.nsecsElapsed()) / 1e6;
            longest_ = std::max(longest_, gap);
            clock_.restart();
        });
    }
    void start() {
        longest_ = 0;
        clock_.start();
        timer_.start();
    }
    double stop() {
        timer_.stop();
        return longest_;
    }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    double longest_ = 0;
};

} // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication application(argc, argv);
    const char* tmp = std::getenv("TMPDIR");
    const fs::path work = (argc > 1 ? fs::path(argv[1]) : fs::path(tmp && *tmp ? tmp : "/tmp")) /
                          ("vornhale-keep-bench-" + Uuid::random().lowerText());
    const fs::path container = work / "container";
    const fs::path home = work / "home";
    fs::create_directories(container / "Rooms");
    fs::create_directories(home);
    fs::create_directories(work / "storage");
    ::setenv("HOME", home.c_str(), 1);
    VornhalePaths::setContainerOverride(container);
    ::setenv("VORNHALE_CONTAINER", container.c_str(), 1);
    FileSystemSetup::current().program = fs::path(VORNHALE_FS_PROGRAM);

    ProviderConfig disk;
    disk.id = "disk";
    disk.kind = ProviderKind::localFolder;
    disk.name = "Disk";
    disk.settings = {{"path", (work / "storage").string()}};
    AppConfig config;
    config.providers.emplace_back(disk, ProviderBilling::included);
    ConfigStore::save(config, container / "config.json");

    std::vector<double> sheetTimes, plainTimes, stalls;
    bool complete = true;
    {
        AppModel model;
        model.loadConfig();
        Navigation navigation;
        ui::ModelBridge bridge(model, navigation);
        QWidget window;
        window.resize(880, 600);
        window.show();
        StallMeter meter;
        for (int round = 0; round < rounds; ++round) {
            // The sheet: from Keep Folder until it closes.
            const fs::path place = home / ("Projects-" + std::to_string(round));
            makeFiles(place);
            auto* sheet = new views::NewFolderSheet(bridge, place.string());
            ui::SheetHost::present(window, sheet);
            while (!sheet->approval()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            if (!sheet->canKeep()) {
                std::printf("Keep Folder: the sheet cannot keep %s\n", place.c_str());
                return 1;
            }
            meter.start();
            const auto start = std::chrono::steady_clock::now();
            sheet->keep();
            while (ui::SheetHost::presented(window)) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            sheetTimes.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            stalls.push_back(meter.stop());
            const auto kept = model.config().rooms.back();
            complete = complete && mountedVolume(kept) && listed(place) == fileCount;
            unmountVolume(kept);
            waitUntilLetGo(VornhalePaths::roomURL(kept.id));

            // The same files moved by mv into a folder's tree, then a bare vornhale-fs mount of it.
            const fs::path plainPlace = home / ("Plain-" + std::to_string(round));
            makeFiles(plainPlace);
            const RoomConfig bare(Uuid::random().upperText(), "Plain", MountKind::fskit, plainPlace.string(), {"disk"});
            const RoomLayout layout(VornhalePaths::roomURL(bare.id));
            fs::create_directories(layout.tree());
            std::vector<std::string> move = {"/bin/sh", "-c", "mv \"$0\"/* \"$1\"/", plainPlace.string(),
                                             layout.tree().string()};
            const auto plainStart = std::chrono::steady_clock::now();
            const double moved = bench::timedCommand(move);
            try {
                mountVolume(bare);
            } catch (const std::exception& e) {
                std::printf("Keep Folder: the bare mount failed: %s\n", e.what());
                return 1;
            }
            plainTimes.push_back(moved < 0 ? -1
                                           : std::chrono::duration<double>(std::chrono::steady_clock::now() - plainStart)
                                                 .count());
            complete = complete && listed(plainPlace) == fileCount;
            unmountVolume(bare);
            waitUntilLetGo(layout.root);
        }
        model.awaitTasks();
    }
    const double ours = median(sheetTimes);
    const double theirs = median(plainTimes);
    std::printf("Keep Folder (10,000 files)          sheet %.3f s, mv + bare vornhale-fs mount %.3f s: %.2f of its speed "
                "(goal at least 0.5)\n",
                ours, theirs, theirs / ours);
    std::printf("Keep Folder GUI thread              longest stall %.1f ms (goal under 50 ms)\n", median(stalls));
    if (!complete) std::printf("  a listing missed files\n");
    std::error_code ignored;
    fs::remove_all(work, ignored);
    return 0;
}
