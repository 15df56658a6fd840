// The window application on a real X server (Xvfb, started per test and stopped by its pid):
// the main window's size, closing it, and a second launch bringing the first one forward.
#include "Vornhale/CommandLine/CommandLineProcess.hpp"

#include <regex>
#include <sstream>
#include <thread>

#include <QImage>

#include "ControlTesting.hpp"
#include "ImageReading.hpp"
#include "Vornhale/UI/Theme.hpp"
#include "core/config/FileLock.hpp"
#include "support/ManualClock.hpp"

namespace vornhale::testing {
namespace {

using namespace std::chrono_literals;

class XvfbWindow : public CommandLineProcess {
protected:
    pid_t server = -1;
    std::string display;

    void SetUp() override {
        CommandLineProcess::SetUp();
        VORNHALE_REQUIRE_PEER(fs::exists("/usr/bin/Xvfb"), "Xvfb");
        VORNHALE_REQUIRE_PEER(fs::exists("/usr/bin/xdotool"), "xdotool");
        VORNHALE_REQUIRE_PEER(fs::exists("/usr/bin/xwininfo"), "xwininfo (x11-utils)");
        int pipe[2];
        ASSERT_EQ(::pipe(pipe), 0);
        server = ::fork();
        if (server == 0) {
            ::close(pipe[0]);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            const std::string fd = std::to_string(pipe[1]);
            ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten",
                    "tcp", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(pipe[1]);
        std::string number;
        char c = 0;
        while (::read(pipe[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(pipe[0]);
        ASSERT_FALSE(number.empty()) << "Xvfb gave no display";
        display = ":" + number;
        writeConfig(AppConfig{});
    }
    void TearDown() override {
        if (server > 0) {
            ::kill(server, SIGTERM);
            ::waitpid(server, nullptr, 0);
        }
    }

    RunOptions onDisplay() const {
        return {.env = {{"DISPLAY", display}, {"XDG_RUNTIME_DIR", (dir / "runtime").string()}},
                .program = VORNHALE_APP};
    }
    void startApp(Started& started) {
        fs::create_directories(dir / "runtime");
        fs::permissions(dir / "runtime", fs::perms::owner_all);
        start(started, {}, onDisplay());
    }
    CommandResult x(const std::string& command) const { return ::vornhale::testing::run("DISPLAY=" + display + " " + command + " 2>&1"); }
    // The visible window titled exactly "Vornhale".
    std::string mainWindow() const {
        std::string found;
        eventually([&] {
            const auto result = x("xdotool search --onlyvisible --name '^Vornhale$'");
            std::istringstream lines(result.output);
            std::getline(lines, found);
            return result.exitCode == 0 && !found.empty();
        }, 60s);
        return found;
    }
    std::string info(const std::string& window) const { return x("xwininfo -id " + window).output; }
    static int field(const std::string& text, const std::string& name) {
        std::smatch match;
        if (!std::regex_search(text, match, std::regex(name + ":\\s+(-?\\d+)"))) return -1;
        return std::stoi(match[1]);
    }
    // Window ids of the root's children, the top-most first.
    std::vector<std::string> stacking() const {
        std::vector<std::string> ids;
        std::istringstream lines(x("xwininfo -root -children").output);
        std::string line;
        const std::regex id("^\\s+(0x[0-9a-f]+) ");
        while (std::getline(lines, line)) {
            std::smatch match;
            if (std::regex_search(line, match, id)) ids.push_back(match[1]);
        }
        return ids;
    }
    static bool running(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }
    static long number(const std::string& hex) { return std::stol(hex, nullptr, 0); }
};

TEST_F(XvfbWindow, TheMainWindowAppearsAt880By600AndClosingItKeepsTheProcess) {
    Started app;
    startApp(app);
    const std::string window = mainWindow();
    ASSERT_FALSE(window.empty()) << x("xwininfo -root -tree").output;
    const std::string shown = info(window);
    EXPECT_EQ(field(shown, "Width"), 880) << shown;
    EXPECT_EQ(field(shown, "Height"), 600) << shown;
    EXPECT_TRUE(eventually([&] { return fs::exists(container / "app.lock"); })) << "the model started";

    // What the server shows: Canvas behind everything, the add button's accent fill in the header.
    const fs::path shot = dir / "main.png";
    QImage picture;
    EXPECT_TRUE(eventually([&] {
        if (x(std::string(VORNHALE_XSHOT) + " " + window + " " + shellQuote(shot.string())).exitCode != 0) return false;
        picture = QImage(QString::fromStdString(shot.string()));
        return !picture.isNull() && ui::test::anyPixelNear(picture.copy(0, 0, 880, 52), ui::AccentFill().light);
    }, 20s)) << "the header was never drawn";
    ASSERT_EQ(picture.size(), QSize(880, 600));
    EXPECT_TRUE(ui::test::coloursNear(picture.pixelColor(440, 300), ui::Canvas().light));
    EXPECT_TRUE(ui::test::coloursNear(picture.pixelColor(10, 590), ui::Canvas().light));

    ASSERT_EQ(x(std::string(VORNHALE_XCLOSE) + " " + window).exitCode, 0);
    // Hidden: no window of the application is on the screen any more.
    EXPECT_TRUE(eventually([&] {
        return x("xdotool search --onlyvisible --name '^Vornhale$'").output.empty();
    }, 20s)) << x("xwininfo -root -children").output;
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
