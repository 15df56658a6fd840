// A real wheel turned over the activity strip on a real X server (Xvfb and xdotool, each
// started by the test and ended by its pid): the lanes of a room runner's held uploads scroll
// sideways, and back; a turn over the history leaves them be.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <sstream>

#include <gtest/gtest.h>

#include "ViewsFixture.hpp"
#include "support/ManualClock.hpp"
#include "support/RoomRunnerProcess.hpp"
#include "support/XvfbServer.hpp"

using namespace vornhale;
using namespace vornhale::testing;
using namespace std::chrono_literals;

namespace {

// A child process with its output in a file, ended by its pid.
class Child {
public:
    Child(std::vector<std::string> argv, const fs::path& output, const std::vector<std::string>& env = {}) : output_(output) {
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd >= 0) ::dup2(fd, 1), ::dup2(fd, 2);
            for (const std::string& pair : env) ::putenv(const_cast<char*>(pair.c_str()));
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    std::string output() const { return fs::exists(output_) ? readText(output_) : std::string(); }
    // The last "<key> N" line's number, or -1.
    int last(const std::string& key) const {
        int value = -1;
        std::istringstream lines(output());
        for (std::string line; std::getline(lines, line);)
            if (line.rfind(key + " ", 0) == 0) value = std::stoi(line.substr(key.size() + 1));
        return value;
    }

private:
    fs::path output_;
    pid_t pid_ = -1;
};

class ActivityWheel : public ViewsFixture {
protected:
    std::unique_ptr<XvfbServer> server;
    std::string display;
    fs::path holdFile = dir / "hold";

    void SetUp() override {
        VORNHALE_REQUIRE_PEER(fs::exists("/usr/bin/Xvfb"), "Xvfb");
        VORNHALE_REQUIRE_PEER(fs::exists("/usr/bin/xdotool"), "xdotool");
        VORNHALE_REQUIRE_PEER(fs::exists(VORNHALE_ROOM_RUNNER), std::string("the room runner at ") + VORNHALE_ROOM_RUNNER);
        ViewsFixture::SetUp();
        server = std::make_unique<XvfbServer>("1280x800x24", dir / "xvfb.log");
        display = server->display();
    }
    void TearDown() override {
        server.reset();
        ViewsFixture::TearDown();
    }
    CommandResult x(const std::string& command) const { return run("DISPLAY=" + display + " " + command + " 2>&1"); }
};

TEST_F(ActivityWheel, AWheelTurnOverTheLanesScrollsThemSideways) {
    RoomConfig docs = folder("R1", "Docs", MountKind::fileProvider);
    docs.policy.rules = {FolderRule("**", true, false)};
    configure({disk(storage)}, {docs});
    fs::create_directories(layout("R1").tree());
    for (const char* name : {"a.bin", "b.bin", "c.bin", "d.bin"}) {
        const fs::path file = layout("R1").tree() / name;
        writeText(file, std::string(600'000, name[0]));
        fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(2));
    }
    writeText(holdFile, "");
    RoomRunnerProcess runner(RoomRunnerProcess::Options{
        .container = container, .room = "R1", .log = dir / "runner.log", .program = VORNHALE_ROOM_RUNNER,
        .extraArguments = {"--tend-interval", "0.2", "--hold-uploads-while", holdFile.string()}});
    fs::create_directories(dir / "runtime");
    fs::permissions(dir / "runtime", fs::perms::owner_all);
    Child window({VORNHALE_ACTIVITY_WINDOW, "--container", container.string()}, dir / "window.log",
                 {"DISPLAY=" + display, "QT_QPA_PLATFORM=xcb", "XDG_RUNTIME_DIR=" + (dir / "runtime").string(),
                  "VORNHALE_CONTAINER=" + container.string()});
    // Three uploads at once: three lanes in a strip that shows two and a bit.
    ASSERT_TRUE(eventually([&] { return window.last("lanes") == 3; }, 90s)) << window.output() << runner.output();
    std::string id;
    ASSERT_TRUE(eventually([&] {
        const auto found = x("xdotool search --onlyvisible --name '^Activity$'");
        std::istringstream lines(found.output);
        std::getline(lines, id);
        return found.exitCode == 0 && !id.empty();
    }, 30s)) << window.output();

    // Over the history: the lanes stay.
    ASSERT_EQ(x("xdotool mousemove --window " + id + " 300 350").exitCode, 0);
    ASSERT_EQ(x("xdotool click --window " + id + " 5").exitCode, 0);
    // Over the lanes: sideways, then back.
    ASSERT_EQ(x("xdotool mousemove --window " + id + " 300 100").exitCode, 0);
    ASSERT_EQ(x("xdotool click 5").exitCode, 0);
    ASSERT_TRUE(eventually([&] { return window.last("offset") > 0; }, 30s)) << window.output();
    const int moved = window.last("offset");
    EXPECT_EQ(moved, 60) << "three lines of 20 points, as far as a list would move down";
    ASSERT_EQ(x("xdotool click 4").exitCode, 0);
    ASSERT_TRUE(eventually([&] { return window.last("offset") == 0; }, 30s)) << window.output();
    fs::remove(holdFile);
}

} // namespace
