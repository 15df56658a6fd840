// The window application's program against the plain command line and a bare Qt window:
//   - `Vornhale status` against `vornhale status` over a container of 50 kept folders with fresh
//     statuses, as whole processes with no display (goal: at least 0.9 of its speed);
//   - from process start to the main window's first paint, offscreen over an empty container,
//     against a minimal QMainWindow program started and painted the same way (goal: at least 0.3).
// The second is measured by this program run again as its own child: "--window" builds the
// application's window as Vornhale does (defaults, the model, MainWindow, opened, the model
// started once the event loop runs); "--minimal" shows a bare QMainWindow. Each child prints
// "painted" on its window's first paint and exits.
//
//   bench_ShellBench [work folder]     (default: $TMPDIR or /tmp)

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <QApplication>
#include <QEvent>
#include <QMainWindow>
#include <QTimer>

#include "Vornhale/Shell/MainWindow.hpp"
#include "Vornhale/Shell/VornhaleApp.hpp"
#include "bench/BenchCommand.hpp"
#include "core/config/ConfigStore.hpp"
#include "core/config/VornhalePaths.hpp"
#include "core/engine/RoomStatus.hpp"
#include "platform/Files.hpp"
#include "platform/Iso8601.hpp"

#if !defined(VORNHALE_PROGRAM) || !defined(VORNHALE_APP)
#error "the benchmark is told where vornhale and Vornhale are built"
#endif

namespace {

using namespace vornhale;
namespace fs = std::filesystem;

constexpr int folderCount = 50;
constexpr int turns = 7;

// Says "painted" on the window's first paint, then ends the process.
class FirstPaint : public QObject {
protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && !done_) {
            done_ = true;
            std::fputs("painted\n", stdout);
            std::fflush(stdout);
            std::_Exit(0);
        }
        return QObject::eventFilter(watched, event);
    }

private:
    bool done_ = false;
};

int child(bool application, int argc, char** argv) {
    QApplication qt(argc, argv);
    FirstPaint paint;
    if (!application) {
        QMainWindow window;
        window.resize(880, 600);
        window.installEventFilter(&paint);
        window.show();
        return qt.exec();
    }
    shell::VornhaleApp::applyDefaults(qt);
    static const shell::SectionViews views;
    shell::MainWindow window(AppModel::shared(), Navigation::shared(), views);
    window.installEventFilter(&paint);
    window.open();
    QTimer::singleShot(0, &qt, [] { AppModel::shared().start(); });
    return qt.exec();
}

// Seconds from the child's start to its line "painted"; negative when it never came.
double timeToPaint(const std::string& self, const std::string& mode, const fs::path& container) {
    int out[2];
    if (::pipe(out) != 0) return -1;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::setenv("VORNHALE_CONTAINER", container.c_str(), 1);
        ::execl(self.c_str(), self.c_str(), mode.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string seen;
    char block[256];
    pollfd wait{out[0], POLLIN, 0};
    while (seen.find("painted") == std::string::npos && ::poll(&wait, 1, 60'000) > 0) {
        const ssize_t got = ::read(out[0], block, sizeof block);
        if (got <= 0) break;
        seen.append(block, static_cast<std::size_t>(got));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(out[0]);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return seen.find("painted") != std::string::npos ? seconds : -1;
}

void writeContainer(const fs::path& container) {
    fs::create_directories(container / "Rooms");
    AppConfig config;
    ProviderConfig disk;
    disk.id = "disk";
    disk.kind = ProviderKind::localFolder;
    disk.name = "Disk";
    disk.settings = {{"path", (container.parent_path() / "storage").string()}};
    fs::create_directories(container.parent_path() / "storage");
    config.providers.emplace_back(disk, ProviderBilling::included);
    for (int i = 0; i < folderCount; ++i) {
        const std::string id = "room-" + std::to_string(i);
        const fs::path place = container.parent_path() / "folders" / id;
        fs::create_directories(place);
        config.rooms.emplace_back(id, "Folder " + std::to_string(i), MountKind::fileProvider, place.string(),
                                  std::vector<std::string>{"disk"});
        fs::create_directories(container / "Rooms" / id);
    }
    ConfigStore::save(config, container / "config.json");
}

void freshStatuses(const fs::path& container) {
    for (int i = 0; i < folderCount; ++i) {
        RoomStatus status;
        status.roomID = "room-" + std::to_string(i);
        status.updatedAt = iso8601::wholeSeconds(dateNow());
        status.pid = ::getpid();
        status.totals.syncedBytes = 1'000'000LL * (i + 1);
        status.totals.localBytes = 2'000'000LL * (i + 1);
        files::writeFileAtomic(container / "Rooms" / status.roomID / "status.json", status.encode());
    }
}

double best(std::vector<double> times) {
    times.erase(std::remove_if(times.begin(), times.end(), [](double t) { return t < 0; }), times.end());
    return times.empty() ? -1 : *std::min_element(times.begin(), times.end());
}

void report(const char* what, double ours, const char* peer, double theirs, double goal) {
    if (ours < 0 || theirs < 0) {
        std::printf("%-44s failed\n", what);
        return;
    }
    std::printf("%-44s %8.1f ms   %-24s %8.1f ms   ratio %.2f (goal >= %.1f)\n", what, ours * 1000, peer,
                theirs * 1000, theirs / ours, goal);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "--window") return child(true, argc, argv);
    if (argc >= 2 && std::string(argv[1]) == "--minimal") return child(false, argc, argv);
    const char* tmp = std::getenv("TMPDIR");
    const fs::path work = fs::path(argc >= 2 ? argv[1] : (tmp ? tmp : "/tmp")) / ("shell-bench-" + std::to_string(::getpid()));
    const fs::path container = work / "container";
    writeContainer(container);
    ::setenv("VORNHALE_CONTAINER", container.c_str(), 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("QT_QPA_PLATFORM");

    std::vector<double> app;
    std::vector<double> command;
    for (int turn = 0; turn < turns; ++turn) {
        freshStatuses(container);
        // Each goes first every other turn: the one run just after the statuses were written
        // meets their writing out.
        if (turn % 2 == 0) app.push_back(bench::timedCommand({VORNHALE_APP, "status"}));
        command.push_back(bench::timedCommand({VORNHALE_PROGRAM, "status"}));
        if (turn % 2 == 1) app.push_back(bench::timedCommand({VORNHALE_APP, "status"}));
    }
    report("Vornhale status, 50 folders", best(app), "vornhale status", best(command), 0.9);

    const fs::path empty = work / "empty";
    fs::create_directories(empty);
    std::vector<double> window;
    std::vector<double> minimal;
    const std::string self = fs::canonical("/proc/self/exe").string();
    for (int turn = 0; turn < turns; ++turn) {
        window.push_back(timeToPaint(self, "--window", empty));
        minimal.push_back(timeToPaint(self, "--minimal", empty));
    }
    report("start to the main window's first paint", best(window), "a minimal QMainWindow", best(minimal), 0.3);
    std::error_code ignored;
    fs::remove_all(work, ignored);
    return 0;
}
