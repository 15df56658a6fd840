// The window application on a real X server (Xvfb, started per test and stopped by its pid):
// the main window's size, closing it, a second launch bringing the first one forward, and the
// window in the desktop's light or dark look as a portal on a bus of the test's own gives it.
#include <algorithm>
#include <optional>
#include <thread>

#include <QImage>

#include "ControlTesting.hpp"
#include "ImageReading.hpp"
#include "PrivateBus.hpp"
#include "Vornhale/UI/Theme.hpp"
#include "core/config/FileLock.hpp"
#include "XvfbDisplay.hpp"

namespace vornhale::testing {
namespace {

using namespace std::chrono_literals;

class XvfbWindow : public XvfbDisplay {
protected:
    // Whether the window, as the server shows it, is Canvas in the look at the points, below
    // its menu bar of `bar`.
    bool showsCanvas(const std::string& window, ui::Appearance appearance, int bar, std::initializer_list<QPoint> points) {
        const fs::path shot = dir / "look.png";
        if (x(std::string(VORNHALE_XSHOT) + " " + window + " " + shellQuote(shot.string())).exitCode != 0) return false;
        const QImage picture(QString::fromStdString(shot.string()));
        const QColor canvas = ui::Canvas().resolved(appearance);
        return std::all_of(points.begin(), points.end(), [&](QPoint at) {
            at.ry() += bar;
            return picture.rect().contains(at) && ui::test::coloursNear(picture.pixelColor(at), canvas);
        });
    }
    // The main window: in the middle of the empty folders list and at its bottom corner.
    bool showsCanvas(const std::string& window, ui::Appearance appearance) {
        return showsCanvas(window, appearance, field(info(window), "Height") - 600, {{440, 300}, {10, 590}});
    }
    // The menu bar, past its menus' titles.
    bool barShowsCanvas(const std::string& window, ui::Appearance appearance) {
        const int bar = field(info(window), "Height") - 600;
        return bar > 0 && showsCanvas(window, appearance, 0, {{860, bar / 2}});
    }
    // The panel: beside its title and its figure.
    bool panelShowsCanvas(const std::string& panel, ui::Appearance appearance) {
        return showsCanvas(panel, appearance, 0, {{320, 20}, {320, 60}});
    }
    static ui::test::PortalSetting colorScheme(const char* value) {
        return {"org.freedesktop.appearance", "color-scheme", "u", value};
    }
    static std::map<std::string, std::string> sessionBus(const ui::test::PrivateBus& bus) {
        return {{"DBUS_SESSION_BUS_ADDRESS", bus.address().toStdString()}};
    }
};

// Each server claims its display number by a lock file of /tmp, shared by every test run on
// the machine: the file is there while the server runs and goes with it.
TEST(XvfbServer, TheClaimOnItsDisplayNumberGoesWithTheServer) {
    VORNHALE_REQUIRE_PEER(fs::exists("/usr/bin/Xvfb"), "Xvfb");
    auto first = std::make_unique<XvfbServer>();
    auto second = std::make_unique<XvfbServer>();
    ASSERT_NE(first->display(), second->display());
    const fs::path firstClaim = first->claim();
    const fs::path secondClaim = second->claim();
    EXPECT_TRUE(fs::exists(firstClaim));
    EXPECT_TRUE(fs::exists(secondClaim));
    first.reset();
    EXPECT_FALSE(fs::exists(firstClaim));
    EXPECT_TRUE(fs::exists(secondClaim)) << "the other server's claim stays while it runs";
    second.reset();
    EXPECT_FALSE(fs::exists(secondClaim));
}

TEST_F(XvfbWindow, TheMainWindowAppearsWithAn880By600ClientAreaAndClosingItKeepsTheProcess) {
    Started app;
    startApp(app);
    const std::string window = mainWindow();
    ASSERT_FALSE(window.empty()) << x("xwininfo -root -tree").output;
    const std::string shown = info(window);
    // The menu bar stands above the 880 × 600 client area.
    EXPECT_EQ(field(shown, "Width"), 880) << shown;
    const int bar = field(shown, "Height") - 600;
    EXPECT_GT(bar, 10) << shown;
    EXPECT_LT(bar, 60) << shown;
    EXPECT_TRUE(eventually([&] { return fs::exists(container / "app.lock"); })) << "the model started";

    // What the server shows: Canvas behind everything, the add button's accent fill in the header.
    const fs::path shot = dir / "main.png";
    QImage picture;
    EXPECT_TRUE(eventually([&] {
        if (x(std::string(VORNHALE_XSHOT) + " " + window + " " + shellQuote(shot.string())).exitCode != 0) return false;
        picture = QImage(QString::fromStdString(shot.string()));
        return !picture.isNull() && ui::test::anyPixelNear(picture.copy(0, bar, 880, 52), ui::AccentFill().light);
    }, 20s)) << "the header was never drawn";
    ASSERT_EQ(picture.size(), QSize(880, 600 + bar));
    EXPECT_TRUE(ui::test::coloursNear(picture.pixelColor(440, bar + 300), ui::Canvas().light));
    EXPECT_TRUE(ui::test::coloursNear(picture.pixelColor(10, bar + 590), ui::Canvas().light));

    ASSERT_EQ(x(std::string(VORNHALE_XCLOSE) + " " + window).exitCode, 0);
    // Hidden, the panel's window (there is no tray here) staying as it was.
    EXPECT_TRUE(eventually([&] { return !viewable(window); }, 20s)) << x("xwininfo -root -children").output;
    EXPECT_FALSE(panelWindow().empty());
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(running(app.pid)) << "closing the window ends nothing but the window";
}

TEST_F(XvfbWindow, ASecondLaunchExitsAndTheFirstRaisesItsWindow) {
    Started first;
    startApp(first);
    const std::string window = mainWindow();
    ASSERT_FALSE(window.empty());
    ASSERT_TRUE(eventually([&] { return FileLock::isHeld(container / "app.lock"); }));

    // Another window over it.
    Started cover;
    start(cover, {"-name", "cover", "-geometry", "1000x700+0+0", "over the main window"},
          {.env = {{"DISPLAY", display}}, .program = "/usr/bin/xmessage"});
    std::string covering;
    ASSERT_TRUE(eventually([&] {
        const auto result = x("xdotool search --onlyvisible --name '^cover$'");
        std::istringstream(result.output) >> covering;
        const auto order = stacking();
        return !covering.empty() && !order.empty() && number(order.front()) == number(covering);
    }, 30s)) << x("xwininfo -root -children").output;

    Started second;
    startApp(second);
    const Ran again = finish(second);
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_TRUE(running(first.pid));
    EXPECT_TRUE(eventually([&] {
        const auto order = stacking();
        return !order.empty() && number(order.front()) == number(window);
    }, 30s)) << x("xwininfo -root -children").output;
}

TEST_F(XvfbWindow, TheWindowOpensInTheDesktopsDarkLookAndTurnsLightWhenTheDesktopDoes) {
    ui::test::PrivateBus bus;
    ui::test::PortalStandIn portal(bus, {colorScheme("1")});
    Started app;
    startApp(app, sessionBus(bus));
    const std::string window = mainWindow();
    ASSERT_FALSE(window.empty()) << x("xwininfo -root -tree").output;
    const std::string panel = panelWindow();
    ASSERT_FALSE(panel.empty());
    EXPECT_TRUE(eventually([&] { return showsCanvas(window, ui::Appearance::dark); }, 20s)) << "never drawn dark";
    EXPECT_TRUE(eventually([&] { return barShowsCanvas(window, ui::Appearance::dark); }, 20s)) << "the menu bar never dark";
    EXPECT_TRUE(eventually([&] { return panelShowsCanvas(panel, ui::Appearance::dark); }, 20s)) << "the panel never dark";
    portal.set(colorScheme("0"));
    EXPECT_TRUE(eventually([&] { return showsCanvas(window, ui::Appearance::light); }, 20s)) << "not drawn light again";
    EXPECT_TRUE(eventually([&] { return barShowsCanvas(window, ui::Appearance::light); }, 20s)) << "the menu bar not light again";
    EXPECT_TRUE(eventually([&] { return panelShowsCanvas(panel, ui::Appearance::light); }, 20s)) << "the panel not light again";
}

TEST_F(XvfbWindow, WithNoPortalOrOneThatNeverAnswersTheWindowIsLight) {
    for (const bool answers : {false, true}) {
        SCOPED_TRACE(answers ? "a portal that never answers" : "no portal");
        ui::test::PrivateBus bus;
        std::optional<ui::test::PortalStandIn> portal;
        if (answers) portal.emplace(bus, std::vector{colorScheme("1")}, /*mute=*/true);
        Started app;
        startApp(app, sessionBus(bus));
        const auto started = std::chrono::steady_clock::now();
        const std::string window = mainWindow();
        ASSERT_FALSE(window.empty());
        const std::string panel = panelWindow();
        ASSERT_FALSE(panel.empty());
        ASSERT_TRUE(eventually([&] { return showsCanvas(window, ui::Appearance::light); }, 20s));
        ASSERT_TRUE(eventually([&] { return panelShowsCanvas(panel, ui::Appearance::light); }, 20s));
        // Light at every look until well past the second the application waits for an answer.
        while (std::chrono::steady_clock::now() - started < 2s) ASSERT_TRUE(showsCanvas(window, ui::Appearance::light));
        EXPECT_TRUE(panelShowsCanvas(panel, ui::Appearance::light));
        app.end();
        ASSERT_TRUE(eventually([&] { return !FileLock::isHeld(container / "app.lock"); }));
    }
}

} // namespace
} // namespace vornhale::testing
