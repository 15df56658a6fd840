// The menu-bar item against Qt's own pieces:
//   - from the panel's activation to its first paint, over 20 kept folders and 6 storages with
//     fresh statuses, against QMenu::popup of 20 items to its first paint, both made afresh each
//     turn, offscreen (goal: ratio at least 0.5);
//   - NewIcon signals per second while the icon pulses, on a StatusNotifierItem tray (Xvfb, a
//     private bus, status-notifier-watcher with this program as its host, dbus-monitor counting),
//     against a tray that is given every pulse frame (goal: at most 5 against its 15).
// The second runs this program again as its own child: "--item" shows the menu-bar item with
// its label pulsing, "--every-frame" a bare QSystemTrayIcon set to each frame of the label.
//
//   bench_TrayBench [work folder]     (default: $TMPDIR or /tmp)

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QEvent>
#include <QMenu>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QTimer>

#include "Vornhale/Shell/MenuBarItem.hpp"
#include "Vornhale/Shell/MenuBarPanel.hpp"
#include "core/config/ConfigStore.hpp"
#include "core/config/VornhalePaths.hpp"
#include "core/engine/RoomStatus.hpp"
#include "platform/Files.hpp"
#include "platform/Iso8601.hpp"

namespace {

using namespace vornhale;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// folderCount sets both the rooms in the panel's config and the entries in each QMenu, so changing
// it alters both sides of the comparison. The labels printed by measurePanel spell out 20 and 6
// and have to be changed along with these.
constexpr int folderCount = 20;
constexpr int storageCount = 6;
// Each timing is taken this many times and best() keeps the smallest, so one slow turn on a busy
// machine does not spoil the figure.
constexpr int turns = 15;

// Notes the first paint of the widget it watches.
class FirstPaint : public QObject {
public:
    bool painted = false;

protected:
    // Runs before the widget handles the event, so the flag goes up as the paint is about to
    // start. The event is passed on untouched; returning true here would swallow the paint being
    // measured.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) painted = true;
        return QObject::eventFilter(watched, event);
    }
};

// Runs the event loop until the filter has seen a paint, and gives the seconds since start, or -1
// after 30 seconds without one. The clock is read only when processEvents returns, so the time
// covers the paint itself and whatever else that pass handled. The filter must already be
// installed on the widget.
double untilPainted(QWidget& widget, FirstPaint& paint, Clock::time_point start) {
    const auto limit = start + std::chrono::seconds(30);
    while (!paint.painted && Clock::now() < limit) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    (void)widget;
    return paint.painted ? std::chrono::duration<double>(Clock::now() - start).count() : -1;
}

// Builds a config and one status file per folder on disk, so that the panel has something to load.
// The storages and kept folders lie beside the container, inside the work folder, and go away with
// it when main removes that.
void writeContainer(const fs::path& container) {
    fs::create_directories(container / "Rooms");
    AppConfig config;
    for (int i = 0; i < storageCount; ++i) {
        ProviderConfig disk;
        disk.id = "disk-" + std::to_string(i);
        disk.kind = ProviderKind::localFolder;
        disk.name = "Storage " + std::to_string(i);
        disk.settings = {{"path", (container.parent_path() / disk.id).string()}};
        fs::create_directories(container.parent_path() / disk.id);
        config.providers.emplace_back(disk, ProviderBilling::included);
    }
    for (int i = 0; i < folderCount; ++i) {
        const std::string id = "room-" + std::to_string(i);
        const fs::path place = container.parent_path() / "folders" / id;
        fs::create_directories(place);
        // Folders are dealt to the storages in turn by the remainder: room-0 gets disk-0, room-5
        // gets disk-5, room-6 starts over at disk-0 and room-19 ends at disk-1.
        config.rooms.emplace_back(id, "Folder " + std::to_string(i), MountKind::fileProvider, place.string(),
                                  std::vector<std::string>{"disk-" + std::to_string(i % storageCount)});
        fs::create_directories(container / "Rooms" / id);
        RoomStatus status;
        status.roomID = id;
        // Stamped with the current time and this process's own id, so the statuses are fresh when
        // the model reads them shortly after.
        status.updatedAt = iso8601::wholeSeconds(dateNow());
        status.pid = ::getpid();
        // The totals grow with the index so that the rows differ: the first folder has 1, 2 and 30
        // million bytes, the last 20, 40 and 600 million.
        status.totals.syncedBytes = 1'000'000LL * (i + 1);
        status.totals.localBytes = 2'000'000LL * (i + 1);
        status.totals.freedBytes = 30'000'000LL * (i + 1);
        files::writeFileAtomic(container / "Rooms" / id / "status.json", status.encode());
    }
    ConfigStore::save(config, container / "config.json");
}

// Drops the turns that timed out (-1) before taking the minimum, since a -1 would otherwise win as
// the fastest. With no good turn left it gives -1 itself, which report prints as failed.
double best(std::vector<double> times) {
    times.erase(std::remove_if(times.begin(), times.end(), [](double t) { return t < 0; }), times.end());
    return times.empty() ? -1 : *std::min_element(times.begin(), times.end());
}

void report(const char* what, double ours, const char* peer, double theirs, const char* goal) {
    if (ours < 0 || theirs < 0) {
        std::printf("%-58s failed\n", what);
        return;
    }
    // The ratio is the peer's time over ours, so higher is better for us: 6 ms against the menu's
    // 3 ms gives 0.50, which just meets the goal.
    std::printf("%-58s %8.2f ms   %-28s %8.2f ms   ratio %.2f%s\n", what, ours * 1000, peer, theirs * 1000,
                theirs / ours, goal);
    // Output to a pipe or file is held back in a buffer; flushing shows this row before the much
    // longer tray measurement begins.
    std::fflush(stdout);
}

void measurePanel(const fs::path& container) {
    // Has to come before loadConfig, so that the model reads the container written for this run.
    // It is lifted again at the end of the function.
    VornhalePaths::setContainerOverride(container);
    AppModel model;
    model.loadConfig();
    model.refresh();
    Navigation navigation;
    ui::ModelBridge bridge(model, navigation);
    // Activation: the item and its panel exist from launch on and follow the model; a click
    // only places the window and shows it.
    std::vector<double> panel;
    std::vector<double> menu;
    {
        // The item and menu live in their own scope, so both are gone before the second
        // measurement builds new ones. They also go before the bridge and model that the item
        // refers to.
        shell::MenuBarItem item(bridge, [] {});
        item.show(); // no tray offscreen: the panel's window shows at once
        QMenu popup;
        for (int i = 0; i < folderCount; ++i) popup.addAction(QString("Item %1").arg(i));
        for (int turn = 0; turn < turns; ++turn) {
            item.closePanel();
            popup.close();
            // Works off the events left by closing both windows, so that they are not charged to
            // the next opening.
            QCoreApplication::processEvents();
            FirstPaint paintPanel;
            item.panelWindow()->installEventFilter(&paintPanel);
            // The clock starts after the filter is installed and right before opening, so only the
            // opening and its paint are timed. The menu below gets the same treatment, with its
            // items already added.
            auto start = Clock::now();
            item.openPanel();
            panel.push_back(untilPainted(*item.panelWindow(), paintPanel, start));
            item.panelWindow()->removeEventFilter(&paintPanel);
            FirstPaint paintMenu;
            popup.installEventFilter(&paintMenu);
            start = Clock::now();
            popup.popup(QPoint(100, 100));
            menu.push_back(untilPainted(popup, paintMenu, start));
            popup.removeEventFilter(&paintMenu);
        }
    }
    report("panel, activation to first paint (20 folders, 6 storages)", best(panel), "QMenu::popup of 20 items", best(menu),
           " (goal >= 0.5)");
    // Made afresh: the item, its window and panel built, shown and painted, against a new menu.
    std::vector<double> builtPanel;
    std::vector<double> builtMenu;
    for (int turn = 0; turn < turns; ++turn) {
        {
            // Declared before the item so that it outlives the panel window it watches. The clock
            // starts before the item is constructed, which puts building it inside the measured
            // time.
            FirstPaint paint;
            const auto start = Clock::now();
            shell::MenuBarItem item(bridge, [] {});
            item.show();
            item.panelWindow()->installEventFilter(&paint);
            builtPanel.push_back(untilPainted(*item.panelWindow(), paint, start));
        }
        {
            FirstPaint paint;
            // Here adding the 20 actions is timed as well, matching the panel's side, where
            // construction counts too.
            const auto start = Clock::now();
            QMenu popup;
            for (int i = 0; i < folderCount; ++i) popup.addAction(QString("Item %1").arg(i));
            popup.installEventFilter(&paint);
            popup.popup(QPoint(100, 100));
            builtMenu.push_back(untilPainted(popup, paint, start));
        }
    }
    report("panel made afresh to first paint (the launch's cost)", best(builtPanel), "a QMenu of 20 made afresh",
           best(builtMenu), " (printed beside it, no goal)");
    VornhalePaths::setContainerOverride(std::nullopt);
}

// ---- The tray: the child processes.

int pulsingChild(bool item, int argc, char** argv) {
    // The child's whole life: it shows one tray icon, turns the pulse on and quits by itself. main
    // comes here before it sets the offscreen platform, so the platform and display given by
    // newIconsPerSecond stay in force.
    QApplication qt(argc, argv);
    // Must outlast the counting window, which ends five seconds after the first NewIcon. Seven
    // seconds leave about two for starting up and being taken in by the watcher; lengthen this if
    // the window grows.
    QTimer::singleShot(7000, &qt, [] { QCoreApplication::quit(); });
    if (item) {
        AppModel model;
        Navigation navigation;
        ui::ModelBridge bridge(model, navigation);
        shell::MenuBarItem shown(bridge, [] {});
        shown.show();
        // The pulse is switched on directly through the label; the model is never loaded in this
        // child.
        shown.label().setTransfersUnderway(true);
        return qt.exec();
    }
    ui::MenuBarLabel label;
    QSystemTrayIcon tray;
    // Hands every image the label announces straight to the tray, with nothing in between to thin
    // them out. This is the peer that shows what one icon update per frame costs.
    QObject::connect(&label, &ui::MenuBarLabel::imageChanged, &tray, [&] { tray.setIcon(label.image()); });
    // Qt complains about a tray icon shown without an image, so the first one is set before
    // show().
    tray.setIcon(label.image());
    tray.show();
    label.setTransfersUnderway(true);
    return qt.exec();
}

// ---- The tray: the peers.

pid_t startXvfb(std::string& display) {
    // The write end must survive exec, because Xvfb prints its display number to it once it is
    // ready for clients. That is why the pipe is made without close-on-exec.
    int pipe[2];
    if (::pipe(pipe) != 0) return -1;
    const pid_t server = ::fork();
    if (server == 0) {
        ::close(pipe[0]);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        const std::string fd = std::to_string(pipe[1]);
        // -noreset: a server that starts over as its last client leaves turns away the next one.
        ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                "-noreset", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipe[1]);
    // The parent's copy of the write end is closed by now, so if the server dies or never starts,
    // the read loop meets end of file instead of hanging, and number stays empty.
    std::string number;
    char c = 0;
    while (::read(pipe[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(pipe[0]);
    // Xvfb picks a free number itself, so runs side by side do not collide: "99" read from the
    // pipe becomes ":99".
    display = ":" + number;
    return number.empty() ? -1 : server;
}

void stop(QProcess& process) {
    // Waits after killing, because a QProcess destroyed while its program still runs warns and has
    // to end it itself. For a program that never started, both calls do nothing.
    process.kill();
    process.waitForFinished(10000);
}

// NewIcon signals a second in the child's middle four seconds; negative when none came.
double newIconsPerSecond(const std::string& self, const std::string& mode, const std::string& display,
                         const QString& address, const fs::path& container) {
    // The monitor is started ahead of the child, so that it can be listening when the first icon
    // signal comes.
    QProcess monitor;
    monitor.setProgram("/usr/bin/dbus-monitor");
    monitor.setArguments({"--address", address, "type='signal',interface='org.kde.StatusNotifierItem',member='NewIcon'"});
    monitor.start();
    if (!monitor.waitForStarted(10000)) return -1;
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Replaces the offscreen platform that main put into this process's environment, and gives
    // back a DISPLAY, which main removed. The private bus address keeps the icon out of the user's
    // own tray.
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("DISPLAY", QString::fromStdString(display));
    env.insert("DBUS_SESSION_BUS_ADDRESS", address);
    env.insert("VORNHALE_CONTAINER", QString::fromStdString(container.string()));
    child.setProcessEnvironment(env);
    child.setProgram(QString::fromStdString(self));
    child.setArguments({QString::fromStdString(mode)});
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start();
    // The child normally ends on its own timer after seven seconds; the 30 are only a limit for
    // one that hangs.
    child.waitForFinished(30000);
    monitor.waitForReadyRead(500);
    std::vector<double> times;
    // Takes the monitor's own timestamp in seconds, so delays in reading its output do not matter:
    // "signal time=12.50 sender=" gives 12.50.
    const std::regex signal("^signal time=([0-9.]+) ");
    for (const QString& line : QString::fromUtf8(monitor.readAll()).split('\n')) {
        std::smatch match;
        const std::string text = line.toStdString();
        // The monitor also prints the bus's own signals to it (NameAcquired, NameLost).
        if (text.find("member=NewIcon") != std::string::npos && std::regex_search(text, match, signal))
            times.push_back(std::stod(match[1]));
    }
    stop(monitor);
    // A single signal is not enough for a rate either. The negative result makes the caller try
    // again.
    if (times.size() < 2) return -1;
    // Skips the first second, when the icon is still being set up, then counts four. With the
    // first signal at 10.0 the window runs from 11.0 up to but not including 15.0, and 60 signals
    // in it give 15 a second. The 4 in the division must follow the window's length.
    const double from = times.front() + 1;
    const double to = from + 4;
    const auto count = std::count_if(times.begin(), times.end(), [&](double t) { return t >= from && t < to; });
    return double(count) / 4;
}

void measureTray(const fs::path& work) {
    for (const char* program : {"/usr/bin/Xvfb", "/usr/bin/status-notifier-watcher", "/usr/bin/dbus-monitor"})
        if (!fs::exists(program)) {
            std::printf("NewIcon signals while pulsing               skipped: %s is missing\n", program);
            return;
        }
    std::string display;
    // From here on the server runs until the kill and waitpid at the end of this function, so an
    // early return added in between would leave it behind.
    const pid_t server = startXvfb(display);
    if (server < 0) {
        std::printf("NewIcon signals while pulsing               failed: no Xvfb\n");
        return;
    }
    const fs::path busFolder = work / "bus";
    fs::create_directories(busFolder);
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the daemon reads it. The policy lets the watcher and this host take their names and
    // lets the monitor listen in. Linux limits a socket path to about 107 bytes, so the work
    // folder's path must stay short.
    std::ofstream(busFolder / "bus.conf") << "<busconfig><type>session</type><listen>unix:path=" << (busFolder / "bus").string()
                                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                             "<allow own=\"*\"/></policy></busconfig>\n";
    QProcess daemon;
    daemon.setProgram("dbus-daemon");
    // Staying in the foreground keeps the daemon a direct child that stop() can end. Its address
    // goes to standard output, where the line read below picks it up.
    daemon.setArguments({QString("--config-file=%1").arg(QString::fromStdString((busFolder / "bus.conf").string())),
                         "--nofork", "--nopidfile", "--print-address=1"});
    daemon.start();
    daemon.waitForReadyRead(10000);
    const QString address = QString::fromUtf8(daemon.readLine()).trimmed();
    QProcess watcher;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Without this the watcher would join the user's session bus instead of the private one.
    env.insert("DBUS_SESSION_BUS_ADDRESS", address);
    watcher.setProcessEnvironment(env);
    watcher.setProgram("/usr/bin/status-notifier-watcher");
    watcher.start();
    {
        // The inner scope drops this handle before disconnectFromBus, since Qt closes a named
        // connection only once no object refers to it.
        QDBusConnection bus = QDBusConnection::connectToBus(address, "tray-bench");
        const QString service = "org.kde.StatusNotifierWatcher";
        const auto until = Clock::now() + std::chrono::seconds(30);
        // Starting the watcher's process does not mean that it is on the bus yet, so its name is
        // polled for up to 30 seconds.
        while (Clock::now() < until && !bus.interface()->isServiceRegistered(service).value())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        // The process id makes the host's name unique, such as org.kde.StatusNotifierHost-4711. Qt
        // shows a StatusNotifierItem icon only where a host is registered, so this must be done
        // before the first child starts.
        const QString host = QString("org.kde.StatusNotifierHost-%1").arg(::getpid());
        bus.registerService(host);
        QDBusMessage call = QDBusMessage::createMethodCall(service, "/StatusNotifierWatcher", service,
                                                           "RegisterStatusNotifierHost");
        call << host;
        // Blocks for the reply, so that the watcher knows its host before any child asks for a
        // tray.
        bus.call(call, QDBus::Block, 10000);

        const fs::path container = work / "empty";
        fs::create_directories(container);
        // Resolved to the real path, so the children start whatever argv[0] or the working
        // directory was.
        const std::string self = fs::canonical("/proc/self/exe").string();
        // A child whose item the watcher did not take in time sends nothing: it is run again.
        const auto measured = [&](const char* mode) {
            double rate = -1;
            for (int attempt = 0; attempt < 3 && rate < 0; ++attempt)
                rate = newIconsPerSecond(self, mode, display, address, container);
            return rate;
        };
        // The two modes run one after the other, each with its own monitor, so their signals are
        // never counted together.
        const double ours = measured("--item");
        const double every = measured("--every-frame");
        if (ours < 0 || every < 0)
            std::printf("NewIcon signals while pulsing               failed (item %.1f, every frame %.1f)\n", ours, every);
        else
            std::printf("NewIcon signals a second while pulsing      %8.1f /s   a frame-per-signal tray %8.1f /s"
                        "   (goal <= 5 against 15)\n",
                        ours, every);
    }
    QDBusConnection::disconnectFromBus("tray-bench");
    // Taken down in reverse order of starting: this connection first, then the watcher, the bus it
    // was on, and the X server last.
    stop(watcher);
    stop(daemon);
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
}

} // namespace

int main(int argc, char** argv) {
    // The child modes are checked before anything is written or set in the environment, so a child
    // neither makes a work folder nor goes offscreen.
    if (argc >= 2 && std::string(argv[1]) == "--item") return pulsingChild(true, argc, argv);
    if (argc >= 2 && std::string(argv[1]) == "--every-frame") return pulsingChild(false, argc, argv);
    const char* tmp = std::getenv("TMPDIR");
    // The folder is always a new level named after the process id, such as /tmp/tray-bench-4711,
    // so the removal at the end never touches the folder given by the user.
    const fs::path work = fs::path(argc >= 2 ? argv[1] : (tmp ? tmp : "/tmp")) / ("tray-bench-" + std::to_string(::getpid()));
    const fs::path container = work / "container";
    writeContainer(container);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::unsetenv("DISPLAY");
    {
        QApplication qt(argc, argv);
        measurePanel(container);
        measureTray(work);
    }
    // With an error code remove_all does not throw, so a file that cannot be removed leaves the
    // exit status at 0.
    std::error_code ignored;
    fs::remove_all(work, ignored);
    return 0;
}
