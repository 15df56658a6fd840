#pragma once

// Processes of the test's own that print lines, a private session bus, and on it the command
// line's stand-in for the desktop portal's folder chooser (tests/Vornhale/CommandLine/
// folder-chooser.py).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/TestSupport.hpp"

namespace vornhale::testing {

// A process of the test's own, its standard output on a pipe, with these variables added to
// the environment; killed and awaited by its id.
class LineProcess {
public:
    explicit LineProcess(std::vector<std::string> argv,
                         const std::vector<std::pair<std::string, std::string>>& environment = {}) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
            ::dup2(out[1], 1);
            std::vector<char*> args;
            for (auto& word : argv) args.push_back(word.data());
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(out[1]);
        out_ = out[0];
    }
    ~LineProcess() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        ::close(out_);
    }
    LineProcess(const LineProcess&) = delete;
    LineProcess& operator=(const LineProcess&) = delete;
    // The next line printed, without its newline; empty when none comes within 30 s.
    std::string line() {
        std::string text;
        char c = 0;
        pollfd fd{out_, POLLIN, 0};
        while (::poll(&fd, 1, 30000) > 0 && ::read(out_, &c, 1) == 1 && c != '\n') text += c;
        return text;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

// A dbus-daemon on a socket in `folder`, as a session bus of the test's own.
class PrivateSessionBus {
public:
    explicit PrivateSessionBus(const fs::path& folder) {
        fs::create_directories(folder);
        const fs::path config = folder / "bus.conf";
        writeText(config, "<busconfig><type>session</type><listen>unix:path=" + (folder / "bus").string() +
                              "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                              "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                              "<allow own=\"*\"/></policy></busconfig>\n");
        daemon_ = std::make_unique<LineProcess>(std::vector<std::string>{
            "/usr/bin/dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile", "--print-address=1"});
        address_ = daemon_->line();
        if (address_.empty()) throw std::runtime_error("dbus-daemon did not start");
    }
    const std::string& address() const { return address_; }

private:
    std::unique_ptr<LineProcess> daemon_;
    std::string address_;
};

// The portal stand-in on a private bus whose address is DBUS_SESSION_BUS_ADDRESS while the
// object lives, the earlier value put back after; both processes end with it.
class PortalChooser {
public:
    explicit PortalChooser(const fs::path& folder) : folder_(folder), bus_(folder / "bus") {
        address_ = bus_.address();
        if (const char* before = std::getenv("DBUS_SESSION_BUS_ADDRESS")) before_ = before;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    }
    ~PortalChooser() {
        portal_.reset();
        if (before_)
            ::setenv("DBUS_SESSION_BUS_ADDRESS", before_->c_str(), 1);
        else
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    PortalChooser(const PortalChooser&) = delete;
    PortalChooser& operator=(const PortalChooser&) = delete;

    // Every request from now on answered with this folder.
    void answer(const fs::path& folder) { start({"--answer", folder.string()}); }
    // The requests from now on answered in turn: a folder, or "cancel"; the last for every one after.
    void answers(const std::vector<std::string>& script) {
        std::vector<std::string> argv = {"--answers"};
        argv.insert(argv.end(), script.begin(), script.end());
        start(argv);
    }
    // The next request unanswered: the stand-in leaves the bus instead.
    void vanish() { start({"--vanish"}); }
    // Every request from now on left open: the chooser stays up.
    void hold() { start({"--hold"}); }
    // Every request from now on cancelled.
    void cancel() { start({"--cancel"}); }

    // The requests so far, one JSON object each: "title" and "options" ("accept_label",
    // "current_folder" as {"text", "nul"}, ...).
    std::vector<nlohmann::json> calls() const {
        std::vector<nlohmann::json> found;
        std::ifstream in(folder_ / "calls.jsonl");
        for (std::string line; std::getline(in, line);) found.push_back(nlohmann::json::parse(line));
        return found;
    }

private:
    void start(const std::vector<std::string>& script) {
        portal_.reset();
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         (sourceRoot() / "tests/Vornhale/CommandLine/folder-chooser.py").string(),
                                         "--address", address_, "--log", (folder_ / "calls.jsonl").string()};
        argv.insert(argv.end(), script.begin(), script.end());
        portal_ = std::make_unique<LineProcess>(argv);
        if (portal_->line() != "ready") throw std::runtime_error("the portal stand-in did not start");
    }

    fs::path folder_;
    PrivateSessionBus bus_;
    std::unique_ptr<LineProcess> portal_;
    std::string address_;
    std::optional<std::string> before_;
};

} // namespace vornhale::testing
