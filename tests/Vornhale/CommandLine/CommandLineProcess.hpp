#pragma once

// The built vornhale program run as a process of its own, with its own container, home,
// locale and time zone; both streams and the exit code are caught. On request its standard
// input and output are a pseudo-terminal, which is then also its controlling terminal.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/config/AppConfig.hpp"
#include "core/config/ConfigStore.hpp"
#include "core/config/VornhalePaths.hpp"
#include "support/TestSupport.hpp"

namespace vornhale::testing {

struct Ran {
    int code = -1;
    std::string out; // standard output (on a terminal: what the terminal got)
    std::string err;
    bool echoing = false; // on a terminal: whether it echoes typing as the program left it
};

struct RunOptions {
    std::optional<std::string> input{};       // piped to standard input; else /dev/null
    bool terminal = false;                  // standard input and output on a pseudo-terminal
    std::string typed{};                      // written to the terminal once the program runs
    std::string typeAfter{};                  // ... or once the terminal shows this text
    int signal = 0;                           // with typeAfter: sent to the program instead of typing
    std::map<std::string, std::string> env{}; // added to, or replacing, the fixture's
    std::vector<std::string> unset{};
    std::optional<fs::path> cwd{};          // the program's working directory; else the test's
    std::string program{};                    // another copy of the program; else the built one
};

class CommandLineProcess : public ::testing::Test {
protected:
    TempDir dir{"vornhale-cli"};
    fs::path container = dir / "container";
    fs::path home = dir / "home";

    void SetUp() override {
        fs::create_directories(container / "Rooms");
        fs::create_directories(home);
    }

    static std::string program() { return VORNHALE_PROGRAM; }

    // A local-folder storage on `path`, switched on; the folder is made.
    static ProviderEntry folderStorage(const std::string& id, const std::string& name, const fs::path& path) {
        fs::create_directories(path);
        ProviderConfig disk;
        disk.id = id;
        disk.kind = ProviderKind::localFolder;
        disk.name = name;
        disk.settings = {{"path", path.string()}};
        return ProviderEntry(disk, ProviderBilling::included);
    }

    void writeConfig(const AppConfig& config) {
        VornhalePaths::setContainerOverride(container);
        ConfigStore::save(config, ConfigStore::load(container / "config.json"), container / "config.json");
        VornhalePaths::setContainerOverride(std::nullopt);
    }
    AppConfig readConfig() const { return ConfigStore::load(container / "config.json"); }

    Ran run(const std::vector<std::string>& arguments, const RunOptions& options = {}) {
        std::map<std::string, std::string> env = {
            {"HOME", home.string()},       {"LANG", "C.UTF-8"},
            {"TZ", "UTC"},                 {"VORNHALE_CONTAINER", container.string()},
            {"PATH", "/usr/bin:/bin"},     {"TERM", "xterm"},
        };
        for (const auto& [key, value] : options.env) env[key] = value;
        for (const auto& key : options.unset) env.erase(key);
        std::vector<std::string> envText;
        for (const auto& [key, value] : env) envText.push_back(key + "=" + value);

        int outPipe[2], errPipe[2], inPipe[2];
        EXPECT_EQ(::pipe2(outPipe, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(errPipe, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(inPipe, O_CLOEXEC), 0);
        int master = -1, slave = -1;
        if (options.terminal) {
            struct winsize size {};
            size.ws_col = 200;
            size.ws_row = 50;
            EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, &size), 0);
            ::fcntl(master, F_SETFD, FD_CLOEXEC);
            ::fcntl(slave, F_SETFD, FD_CLOEXEC);
        }
        std::vector<char*> argv;
        std::string path = options.program.empty() ? program() : options.program;
        argv.push_back(path.data());
        std::vector<std::string> words = arguments;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& entry : envText) envp.push_back(entry.data());
        envp.push_back(nullptr);

        const pid_t child = ::fork();
        if (child == 0) {
            if (options.cwd && ::chdir(options.cwd->c_str()) != 0) ::_exit(126);
            if (options.terminal) {
                ::setsid();
                ::ioctl(slave, TIOCSCTTY, 0);
                ::dup2(slave, 0);
                ::dup2(slave, 1);
            } else {
                ::dup2(inPipe[0], 0);
                ::dup2(outPipe[1], 1);
            }
            ::dup2(errPipe[1], 2);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(outPipe[1]);
        ::close(errPipe[1]);
        ::close(inPipe[0]);
        if (slave >= 0) ::close(slave);
        if (options.input) {
            const std::string& input = *options.input;
            std::size_t at = 0;
            while (at < input.size()) {
                const ssize_t wrote = ::write(inPipe[1], input.data() + at, input.size() - at);
                if (wrote <= 0) break; // the program stopped reading
                at += static_cast<std::size_t>(wrote);
            }
        }
        ::close(inPipe[1]);
        bool typedYet = options.typed.empty() && options.signal == 0;
        const auto type = [&] {
            typedYet = true;
            if (options.signal != 0) {
                ::kill(child, options.signal);
                return;
            }
            [[maybe_unused]] const auto wrote = ::write(master, options.typed.data(), options.typed.size());
        };
        if (master >= 0 && !typedYet && options.typeAfter.empty()) type();
        Ran ran;
        const int outFd = options.terminal ? master : outPipe[0];
        std::vector<pollfd> fds = {{outFd, POLLIN, 0}, {errPipe[0], POLLIN, 0}};
        int open = 2;
        while (open > 0) {
            // Long enough for a command that waits out the model's patience without printing.
            if (::poll(fds.data(), fds.size(), 120000) <= 0) break;
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                char block[65536];
                const ssize_t got = ::read(fds[i].fd, block, sizeof block);
                if (got <= 0) { // EOF, or EIO once the terminal's last user is gone
                    fds[i].fd = -1;
                    --open;
                    continue;
                }
                (i == 0 ? ran.out : ran.err).append(block, static_cast<std::size_t>(got));
                if (master >= 0 && !typedYet && ran.out.find(options.typeAfter) != std::string::npos) type();
            }
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        if (master >= 0) {
            struct termios mode {};
            ran.echoing = ::tcgetattr(master, &mode) == 0 && (mode.c_lflag & ECHO) != 0;
            ::close(master);
        }
        return ran;
    }
};

} // namespace vornhale::testing
