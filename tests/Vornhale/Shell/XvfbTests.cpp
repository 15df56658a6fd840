// The window application on a real X server (Xvfb, started per test and stopped by its pid):
// the main window's size, closing it, and a second launch bringing the first one forward.
#include <thread>

#include <QImage>

#include "ControlTesting.hpp"
#include "ImageReading.hpp"
#include "Vornhale/UI/Theme.hpp"
#include "core/config/FileLock.hpp"
#include "XvfbDisplay.hpp"

namespace vornhale::testing {
namespace {

using namespace std::chrono_literals;

class XvfbWindow : public XvfbDisplay {};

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

} // namespace
} // namespace vornhale::testing
