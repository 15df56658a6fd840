// The menu-bar item in a real tray on Xvfb: trayer as an XEmbed tray, and status-notifier-watcher
// as the StatusNotifierWatcher on a private session bus with this test registered as its host.
// The icon appears, clicks open and close the panel, the panel's storages, "Open Vornhale" and
// quitting act on the running application; while a room runner's upload is held the icon pulses
// at most five new images a second, and none once `vornhale pause` has stopped it.
#include <thread>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QProcess>

#include "ControlTesting.hpp"
#include "ImageReading.hpp"
#include "PrivateBus.hpp"
#include "Vornhale/Shell/MenuBarPanel.hpp"
#include "Vornhale/Shell/PanelStorageChip.hpp"
#include "Vornhale/UI/AppButton.hpp"
#include "Vornhale/UI/Theme.hpp"
#include "XvfbDisplay.hpp"
#include "core/config/FileLock.hpp"
#include "core/config/RoomLayout.hpp"
#include "support/FlockHolder.hpp"
#include "support/RoomRunnerProcess.hpp"

namespace vornhale::testing {
namespace {

const QString watcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString itemInterface = QStringLiteral("org.kde.StatusNotifierItem");

class TrayHost : public XvfbDisplay {
protected:
    std::unique_ptr<ui::test::PrivateBus> bus;
    std::vector<std::unique_ptr<QProcess>> peers; // trayer, the watcher, the monitor: ended by their pids
    QProcess* monitor = nullptr;
    std::vector<double> newIcons; // the times dbus-monitor saw NewIcon signals

    void SetUp() override {
        XvfbDisplay::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        bus = std::make_unique<ui::test::PrivateBus>();
    }
    void TearDown() override {
        for (auto& peer : peers) {
            peer->kill();
            peer->waitForFinished(10000);
        }
        peers.clear();
        bus.reset();
        XvfbDisplay::TearDown();
    }

    QProcess& startPeer(const QString& program, const QStringList& arguments) {
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", QString::fromStdString(display));
        env.insert("DBUS_SESSION_BUS_ADDRESS", bus->address());
        process->setProcessEnvironment(env);
        process->setProgram(program);
        process->setArguments(arguments);
        process->setProcessChannelMode(QProcess::SeparateChannels);
        process->start();
        EXPECT_TRUE(process->waitForStarted(10000)) << program.toStdString();
        peers.push_back(std::move(process));
        return *peers.back();
    }

    RunOptions onTray() const {
        RunOptions options = onDisplay();
        options.env["DBUS_SESSION_BUS_ADDRESS"] = bus->address().toStdString();
        // In a sanitizer build: Qt's D-Bus tray keeps two small objects of its own to the end of
        // the process, which would turn every exit code into a leak report's. The application's
        // own objects are leak-checked by the offscreen tests, in process.
        options.env["LSAN_OPTIONS"] = "detect_leaks=0";
        options.limit = std::chrono::seconds(900);
        return options;
    }
    void startOnTray(Started& app) {
        fs::create_directories(dir / "runtime");
        fs::permissions(dir / "runtime", fs::perms::owner_all);
        start(app, {}, onTray());
    }

    // ---- XEmbed: trayer at the bottom of the screen (clear of the main window at the top left,
    // for nothing stacks windows here), as wide as its icons.
    void startTrayer() {
        VORNHALE_REQUIRE_PEER(fs::exists("/usr/bin/trayer"), "trayer");
        startPeer("/usr/bin/trayer", {"--edge", "bottom", "--align", "center", "--widthtype", "request", "--height", "24",
                                      "--SetDockType", "false", "--SetPartialStrut", "false", "--transparent", "false"});
        ASSERT_TRUE(eventually([&] { return trayShown(); }, 30s)) << x("xwininfo -root -tree").output;
    }
    // trayer's panel, once it stands on the screen.
    bool trayShown() const {
        return x("xwininfo -root -tree").output.find("\"panel\": (\"panel\" \"trayer\")") != std::string::npos;
    }
    // The application's icon embedded in the tray: its small window, in root coordinates.
    QRect trayIcon() const {
        std::istringstream lines(x("xwininfo -root -tree").output);
        const std::regex icon("\"Vornhale\": \\(.*\\)\\s+(\\d+)x(\\d+)\\+-?\\d+\\+-?\\d+\\s+\\+(-?\\d+)\\+(-?\\d+)");
        for (std::string line; std::getline(lines, line);) {
            std::smatch match;
            if (!std::regex_search(line, match, icon)) continue;
            const int width = std::stoi(match[1]);
            const int height = std::stoi(match[2]);
            if (width >= 8 && width <= 64 && height >= 8 && height <= 64)
                return {std::stoi(match[3]), std::stoi(match[4]), width, height};
        }
        return {};
    }
    // Clicks the icon until the panel shows. A popup closed within moments of its showing can
    // leave Qt's pointer grab to eat the next click; the user clicks again, and so does this.
    // The panel's window is shown now (closed, it may be made afresh, under a new id).
    bool panelOpen() const {
        for (const std::string& id : visibleNamed("^Vornhale$"))
            if (field(info(id), "Width") == 340) return true;
        return false;
    }
    bool openByClick(const QRect& icon) const {
        return eventually([&] {
            if (panelOpen()) return true;
            clickAt(icon.center());
            return eventually([&] { return panelOpen(); }, 5s);
        }, 60s);
    }
    void clickAt(QPoint point) const {
        x("xdotool mousemove " + std::to_string(point.x()) + " " + std::to_string(point.y()) + " click 1");
    }

    // ---- StatusNotifierItem: the watcher, this test as its host, the item's service.
    void startWatcher() {
        VORNHALE_REQUIRE_PEER(fs::exists("/usr/bin/status-notifier-watcher"), "status-notifier-watcher");
        startPeer("/usr/bin/status-notifier-watcher", {});
        QDBusConnection connection = bus->connection();
        ASSERT_TRUE(eventually([&] { return connection.interface()->isServiceRegistered(watcherService).value(); }, 30s));
        const QString host = QStringLiteral("org.kde.StatusNotifierHost-%1").arg(::getpid());
        ASSERT_TRUE(connection.registerService(host));
        QDBusMessage call = QDBusMessage::createMethodCall(watcherService, "/StatusNotifierWatcher", watcherService,
                                                           "RegisterStatusNotifierHost");
        call << host;
        // The watcher may own its name a moment before it answers on it.
        QDBusMessage reply;
        ASSERT_TRUE(eventually([&] {
            reply = connection.call(call, QDBus::Block, 10000);
            return reply.type() == QDBusMessage::ReplyMessage;
        }, 30s)) << reply.errorMessage().toStdString();
    }
    // The application's item as the watcher lists it (the connection that registered it), once
    // it registered one.
    QString itemService() const {
        QDBusMessage call = QDBusMessage::createMethodCall(watcherService, "/StatusNotifierWatcher",
                                                           "org.freedesktop.DBus.Properties", "Get");
        call << watcherService << QStringLiteral("RegisteredStatusNotifierItems");
        const QDBusMessage reply = bus->connection().call(call, QDBus::Block, 10000);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
        const QStringList items = reply.arguments().front().value<QDBusVariant>().variant().toStringList();
        return items.isEmpty() ? QString() : items.front().section('/', 0, 0);
    }
    void activate(const QString& service) const {
        QDBusMessage call = QDBusMessage::createMethodCall(service, "/StatusNotifierItem", itemInterface, "Activate");
        call << 0 << 0;
        bus->connection().call(call, QDBus::Block, 10000);
    }
    // The item's largest pixmap as an image.
    QImage itemPixmap(const QString& service) const {
        QDBusMessage call = QDBusMessage::createMethodCall(service, "/StatusNotifierItem",
                                                           "org.freedesktop.DBus.Properties", "Get");
        call << itemInterface << QStringLiteral("IconPixmap");
        const QDBusMessage reply = bus->connection().call(call, QDBus::Block, 10000);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
        const QDBusArgument value = reply.arguments().front().value<QDBusVariant>().variant().value<QDBusArgument>();
        QImage largest;
        value.beginArray();
        while (!value.atEnd()) {
            int width = 0;
            int height = 0;
            QByteArray bytes;
            value.beginStructure();
            value >> width >> height >> bytes;
            value.endStructure();
            if (width <= largest.width() || bytes.size() < width * height * 4) continue;
            QImage image(width, height, QImage::Format_ARGB32);
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x) {
                    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData()) + 4 * (y * width + x);
                    image.setPixel(x, y, qRgba(p[1], p[2], p[3], p[0])); // network order ARGB
                }
            largest = image;
        }
        value.endArray();
        return largest;
    }
    // Whether the icon's image shows the dot at its top right.
    static bool showsDot(const QImage& icon) {
        const double s = icon.width() / 18.0;
        return qAlpha(icon.pixel(int(15.7 * s), int(2.5 * s))) > 40;
    }
    void startMonitor() {
        monitor = &startPeer("/usr/bin/dbus-monitor",
                             {"--address", bus->address(), "type='signal',interface='org.kde.StatusNotifierItem',member='NewIcon'"});
    }
    // Reads what the monitor printed; every NewIcon's time goes to newIcons.
    void readMonitor() {
        monitor->waitForReadyRead(100);
        while (monitor->canReadLine()) {
            const std::string line = monitor->readLine().toStdString();
            std::smatch match;
            if (std::regex_search(line, match, std::regex("^signal time=([0-9.]+) .*member=NewIcon")))
                newIcons.push_back(std::stod(match[1]));
        }
    }
    // NewIcon signals seen over the next `span`, as times.
    std::vector<double> iconsDuring(std::chrono::milliseconds span) {
        readMonitor();
        const std::size_t from = newIcons.size();
        const auto until = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < until) readMonitor();
        return {newIcons.begin() + static_cast<std::ptrdiff_t>(from), newIcons.end()};
    }

    // ---- The running application.
    QRect frameOf(const std::string& window) const {
        const std::string text = info(window);
        return {field(text, "Absolute upper-left X"), field(text, "Absolute upper-left Y"), field(text, "Width"),
                field(text, "Height")};
    }
    // The panel as the application lays it out, made here over the same configuration: the
    // same fonts give the same frames.
    struct Layout {
        QSize size;
        std::map<std::string, QRect> chips;
        QRect openButton;
        QRect quitButton;
    };
    Layout panelLayout() {
        VornhalePaths::setContainerOverride(container);
        Layout layout;
        {
            AppModel model;
            model.loadConfig();
            Navigation navigation;
            ui::ModelBridge bridge(model, navigation);
            shell::MenuBarPanel panel(bridge, [](const auto&, const auto&) {});
            panel.adjustSize();
            panel.show();
            for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
            layout.size = panel.size();
            const auto frame = [&](QWidget* widget) { return QRect(widget->mapTo(&panel, QPoint(0, 0)), widget->size()); };
            for (auto* chip : panel.chips()) layout.chips[chip->storageID()] = frame(chip);
            layout.openButton = frame(panel.openButton());
            layout.quitButton = frame(panel.quitButton());
        }
        VornhalePaths::setContainerOverride(std::nullopt);
        return layout;
    }
    void twoStorages() {
        AppConfig config;
        config.providers.push_back(folderStorage("disk", "Disk", dir / "disk"));
        config.providers.push_back(folderStorage("usb", "USB Stick", dir / "usb"));
        writeConfig(config);
    }
    // What the application wrote to its standard error so far.
    static std::string errorsOf(Started& app) {
        std::string text;
        char block[4096];
        pollfd wait{app.err, POLLIN, 0};
        while (app.err >= 0 && ::poll(&wait, 1, 0) > 0) {
            const ssize_t got = ::read(app.err, block, sizeof block);
            if (got <= 0) break;
            text.append(block, static_cast<std::size_t>(got));
        }
        return text;
    }
    bool ended(Started& app, int& code) {
        int status = 0;
        if (::waitpid(app.pid, &status, WNOHANG) != app.pid) return false;
        app.pid = -1;
        code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return true;
    }
    // What stands in for a window that did not come: whether the application still runs (and
    // where its threads are, when a debugger is at hand), what it wrote, what the screen holds.
    std::string launchState(Started& app) {
        int code = -1;
        std::string state;
        if (ended(app, code)) {
            state = "the application ended with " + std::to_string(code);
        } else {
            state = "the application still runs";
            if (fs::exists("/usr/bin/gdb"))
                state += "\n" + ::vornhale::testing::run("gdb -p " + std::to_string(app.pid) +
                                                         " -batch -ex 'thread apply all bt' 2>&1").output;
        }
        return state + "\n" + errorsOf(app) + "\n" + x("xwininfo -root -tree").output;
    }
    void expectExitWithLockFree(Started& app) {
        int code = -1;
        EXPECT_TRUE(eventually([&] { return ended(app, code); }, 60s)) << "the application did not end";
        EXPECT_EQ(code, 0) << errorsOf(app);
        EXPECT_FALSE(FileLock::isHeld(container / "app.lock"));
    }
    // The back button stands at the header's leading end only on a page.
    bool showsAPage(const std::string& window) {
        const fs::path shot = dir / "page.png";
        if (x(std::string(VORNHALE_XSHOT) + " " + window + " " + shellQuote(shot.string())).exitCode != 0) return false;
        const QImage picture(QString::fromStdString(shot.string()));
        if (picture.isNull()) return false;
        const int bar = picture.height() - 600;
        const QImage corner = picture.copy(16, bar + 8, 40, 36);
        for (int y = 0; y < corner.height(); ++y)
            for (int x = 0; x < corner.width(); ++x)
                if (!ui::test::coloursNear(corner.pixelColor(x, y), ui::Canvas().light, 24)) return true;
        return false;
    }
};

TEST_F(TrayHost, InAnXEmbedTrayTheIconOpensThePanelBesideItAndThePanelActsOnTheApplication) {
    startTrayer();
    twoStorages();
    const Layout layout = panelLayout();
    Started app;
    startOnTray(app);
    const std::string main = mainWindow();
    ASSERT_FALSE(main.empty()) << launchState(app);
    // trayer lays its icons out again as they come: the icon's place once it has stopped moving.
    QRect icon;
    ASSERT_TRUE(eventually([&] {
        const QRect before = trayIcon();
        std::this_thread::sleep_for(300ms);
        icon = trayIcon();
        return !icon.isNull() && icon == before;
    }, 60s)) << x("xwininfo -root -tree").output;
    EXPECT_TRUE(panelWindow(2s).empty()) << "with a tray the panel waits for a click";

    // A click opens it by the icon, centred on it, above it in the screen's lower half; a second
    // click closes it.
    ASSERT_TRUE(openByClick(icon)) << x("xwininfo -root -tree").output;
    std::string panel = panelWindow(30s);
    ASSERT_FALSE(panel.empty());
    QRect frame = frameOf(panel);
    EXPECT_EQ(frame.size(), layout.size);
    EXPECT_NEAR(frame.center().x(), icon.center().x(), 2);
    EXPECT_EQ(frame.bottom(), icon.top() - 1);
    clickAt(icon.center());
    EXPECT_TRUE(eventually([&] { return !panelOpen(); }, 30s));
    // Nor does it come back from the same click reaching the icon.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(panelOpen());

    // Escape closes it too.
    ASSERT_TRUE(openByClick(icon));
    x("xdotool key Escape");
    EXPECT_TRUE(eventually([&] { return !panelOpen(); }, 30s));

    // A storage's chip: its page in the main window, which comes forward, and the panel gone.
    ASSERT_FALSE(showsAPage(main));
    ASSERT_TRUE(openByClick(icon));
    frame = frameOf(panelWindow());
    clickAt(frame.topLeft() + layout.chips.at("usb").center());
    EXPECT_TRUE(eventually([&] { return !panelOpen(); }, 30s));
    EXPECT_TRUE(eventually([&] { return viewable(main) && showsAPage(main); }, 30s));

    // Closed, the main window comes back through "Open Vornhale".
    ASSERT_EQ(x(std::string(VORNHALE_XCLOSE) + " " + main).exitCode, 0);
    ASSERT_TRUE(eventually([&] { return !viewable(main); }, 30s));
    ASSERT_TRUE(openByClick(icon));
    clickAt(frameOf(panelWindow()).topLeft() + layout.openButton.center());
    EXPECT_FALSE(mainWindow().empty()) << "shown again";
    EXPECT_TRUE(eventually([&] { return !panelOpen(); }, 30s));

    // Quit ends the process, and app.lock with it.
    ASSERT_TRUE(openByClick(icon));
    ASSERT_TRUE(FileLock::isHeld(container / "app.lock"));
    const QPoint quit = frameOf(panelWindow()).topLeft() + layout.quitButton.center();
    // Clicked again while it runs, as the first click into a popup just shown can be lost.
    int code = -1;
    EXPECT_TRUE(eventually([&] {
        if (!panelOpen()) openByClick(icon);
        clickAt(quit);
        return eventually([&] { return ended(app, code); }, 5s);
    }, 60s));
    EXPECT_EQ(code, 0) << errorsOf(app);
    EXPECT_FALSE(FileLock::isHeld(container / "app.lock"));
}

TEST_F(TrayHost, OverStatusNotifierItemThePanelOpensAtThePointerAndTheIconPulsesAtMostFiveImagesASecond) {
    startWatcher();
    startMonitor();
    // A folder whose room runner holds its upload, so that a transfer stays under way. The
    // folder's directory lock keeps the application from mounting a volume over it.
    AppConfig config;
    config.providers.push_back(folderStorage("disk", "Disk", dir / "disk"));
    const fs::path docs = home / "Docs";
    fs::create_directories(docs);
    config.rooms.emplace_back("R1", "Docs", MountKind::fskit, docs.string(), std::vector<std::string>{"disk"});
    config.rooms.back().policy.rules = {FolderRule("**", true, false)};
    writeConfig(config);
    const RoomLayout room(container / "Rooms" / "R1");
    fs::create_directories(room.tree());
    writeText(room.tree() / "big.bin", std::string(600'000, 'b'));
    fs::last_write_time(room.tree() / "big.bin", fs::file_time_type::clock::now() - std::chrono::hours(2));
    const fs::path hold = dir / "hold";
    writeText(hold, "");
    FlockHolder directory(room.root);
    RoomRunnerProcess runner({.container = container, .room = "R1", .log = dir / "runner.log",
                              .program = VORNHALE_ROOM_RUNNER,
                              .extraArguments = {"--tend-interval", "0.2", "--hold-uploads-while", hold.string()}});

    Started app;
    startOnTray(app);
    ASSERT_FALSE(mainWindow().empty()) << launchState(app);
    QString item;
    ASSERT_TRUE(eventually([&] { return !(item = itemService()).isEmpty(); }, 60s)) << "no item registered";
    EXPECT_TRUE(panelWindow(2s).empty());

    // No place for the icon: the panel opens at the pointer.
    x("xdotool mousemove 300 200");
    activate(item);
    std::string panel = panelWindow(30s);
    ASSERT_FALSE(panel.empty()) << x("xwininfo -root -tree").output;
    EXPECT_EQ(frameOf(panel).topLeft(), QPoint(300, 200));
    activate(item);
    EXPECT_TRUE(eventually([&] { return !panelOpen(); }, 30s));
    activate(item);
    ASSERT_TRUE(eventually([&] { return panelOpen(); }, 30s));
    x("xdotool key Escape");
    EXPECT_TRUE(eventually([&] { return !panelOpen(); }, 30s));

    // Pulsing: new images at least once a second, at most five a second.
    ASSERT_TRUE(eventually([&] { return showsDot(itemPixmap(item)); }, 90s)) << runner.output();
    const auto pulsing = iconsDuring(4s);
    ASSERT_GE(pulsing.size(), 4u) << "at least one a second";
    const double span = pulsing.back() - pulsing.front();
    EXPECT_LE(double(pulsing.size() - 1), 5 * span + 0.5) << pulsing.size() << " in " << span << " s";

    // Paused from outside: the paused icon goes out, then nothing more.
    const Ran paused = run({"pause"});
    ASSERT_EQ(paused.code, 0) << paused.err;
    EXPECT_TRUE(eventually([&] { return iconsDuring(1500ms).empty(); }, 60s)) << "the pulse went on";
    EXPECT_FALSE(showsDot(itemPixmap(item))) << "the paused icon is the bare shape";
    EXPECT_TRUE(iconsDuring(2s).empty());

    // Ctrl+Q in the panel quits.
    activate(item);
    ASSERT_TRUE(eventually([&] { return panelOpen(); }, 30s));
    // Typed again while it runs: keys typed as the popup maps can come before its keyboard grab.
    int code = -1;
    EXPECT_TRUE(eventually([&] {
        x("xdotool key ctrl+q");
        return eventually([&] { return ended(app, code); }, 5s);
    }, 60s));
    EXPECT_EQ(code, 0) << errorsOf(app);
    EXPECT_FALSE(FileLock::isHeld(container / "app.lock"));
    fs::remove(hold);
    EXPECT_EQ(runner.stop(SIGTERM), 0);
}

TEST_F(TrayHost, WithNoTrayThePanelWindowShowsAtLaunchAndASecondLaunchReopensTheMainWindow) {
    twoStorages();
    Started app;
    startOnTray(app);
    const std::string main = mainWindow();
    ASSERT_FALSE(main.empty()) << launchState(app);
    const std::string panel = panelWindow(30s);
    ASSERT_FALSE(panel.empty()) << "the panel stands in its own window";
    EXPECT_EQ(frameOf(panel).width(), 340);
    // Closing it hides it; closing the main window too leaves the process running.
    ASSERT_EQ(x(std::string(VORNHALE_XCLOSE) + " " + panel).exitCode, 0);
    EXPECT_TRUE(eventually([&] { return !panelOpen(); }, 30s));
    ASSERT_EQ(x(std::string(VORNHALE_XCLOSE) + " " + main).exitCode, 0);
    ASSERT_TRUE(eventually([&] { return !viewable(main); }, 30s));

    Started second;
    start(second, {}, onTray());
    const Ran again = finish(second);
    EXPECT_EQ(again.code, 0) << again.err;
    // Closing let its X window go: the one shown again is found afresh.
    const std::string reopened = mainWindow();
    EXPECT_FALSE(reopened.empty()) << "reopened: the item was shown";
    EXPECT_FALSE(panelOpen()) << "the panel's window stays closed";

    // The menu's Ctrl+Q in the main window quits.
    ASSERT_TRUE(eventually([&] {
        x("xdotool windowfocus " + reopened);
        return x("xdotool getwindowfocus").output.find(std::to_string(number(reopened))) != std::string::npos;
    }, 30s));
    x("xdotool key ctrl+q");
    expectExitWithLockFree(app);
}

} // namespace
} // namespace vornhale::testing
