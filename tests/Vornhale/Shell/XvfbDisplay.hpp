#pragma once

// A real X server for the window application's tests: Xvfb on a display of its own, started per
// test and stopped by its pid (XvfbServer), with the tools that find, measure and stack windows on it.

#include "Vornhale/CommandLine/CommandLineProcess.hpp"

#include <cctype>
#include <functional>
#include <regex>
#include <sstream>

#include "support/ManualClock.hpp"
#include "support/XvfbServer.hpp"

namespace vornhale::testing {

using namespace std::chrono_literals;

class XvfbDisplay : public CommandLineProcess {
protected:
    std::unique_ptr<XvfbServer> xvfb;
    std::string display;

    void SetUp() override {
        CommandLineProcess::SetUp();
        VORNHALE_REQUIRE_PEER(fs::exists("/usr/bin/Xvfb"), "Xvfb");
        VORNHALE_REQUIRE_PEER(fs::exists("/usr/bin/xdotool"), "xdotool");
        VORNHALE_REQUIRE_PEER(fs::exists("/usr/bin/xwininfo"), "xwininfo (x11-utils)");
        xvfb = std::make_unique<XvfbServer>();
        display = xvfb->display();
        writeConfig(AppConfig{});
    }
    void TearDown() override { xvfb.reset(); }

    RunOptions onDisplay() const {
        return {.env = {{"DISPLAY", display}, {"XDG_RUNTIME_DIR", (dir / "runtime").string()}},
                .program = VORNHALE_APP};
    }
    // With `env` added to what it is given on the display, such as a session bus.
    void startApp(Started& started, const std::map<std::string, std::string>& env = {}) {
        fs::create_directories(dir / "runtime");
        fs::permissions(dir / "runtime", fs::perms::owner_all);
        RunOptions options = onDisplay();
        options.env.insert(env.begin(), env.end());
        start(started, {}, options);
    }
    CommandResult x(const std::string& command) const { return ::vornhale::testing::run("DISPLAY=" + display + " " + command + " 2>&1"); }
    // The visible windows whose title matches the pattern.
    std::vector<std::string> visibleNamed(const std::string& pattern) const {
        std::vector<std::string> ids;
        std::istringstream lines(x("xdotool search --onlyvisible --name " + shellQuote(pattern)).output);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) ids.push_back(line);
        return ids;
    }
    // The visible window titled exactly "Vornhale" whose width passes `wanted`, waited for.
    std::string vornhaleWindow(const std::function<bool(int width)>& wanted, std::chrono::seconds limit = 60s) const {
        std::string found;
        eventually([&] {
            for (const std::string& id : visibleNamed("^Vornhale$"))
                if (wanted(field(info(id), "Width"))) found = id;
            return !found.empty();
        }, limit);
        return found;
    }
    // The main window, never under 780 wide.
    std::string mainWindow() const { return vornhaleWindow([](int width) { return width >= 780; }); }
    // The menu-bar panel's window, 340 wide.
    std::string panelWindow(std::chrono::seconds limit = 60s) const {
        return vornhaleWindow([](int width) { return width == 340; }, limit);
    }
    bool viewable(const std::string& window) const {
        return info(window).find("Map State: IsViewable") != std::string::npos;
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

} // namespace vornhale::testing
