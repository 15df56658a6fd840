#pragma once

// The built vornhale program run as a process of its own, with its own container, home,
// locale and time zone; both streams and the exit code are caught. On request its standard
// input and output are a pseudo-terminal, which is then also its controlling terminal. A run
// that outlasts its limit is killed (by its pid) and counted as a failure, so that no test
// waits forever on a command that waits forever.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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
    std::chrono::seconds limit{240};          // the program is killed after this long
};

// A program started and not yet awaited; going out of scope kills and reaps it, by its pid.
class Started {
public:
    Started() = default;
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;
    ~Started() { end(); }

    pid_t pid = -1;
    int out = -1; // standard output, or the terminal's master side
    int err = -1;
    std::chrono::seconds limit{240};
    std::chrono::steady_clock::time_point deadline{};
    std::string seen; // standard output read before finish()
    // What is typed, or the signal sent, once the terminal shows `typeAfter`.
    std::string typed;
    std::string typeAfter;
    int signal = 0;
    bool typedYet = true;

    void type() {
        typedYet = true;
        if (signal != 0) {
            ::kill(pid, signal);
            return;
        }
        [[maybe_unused]] const auto wrote = ::write(out, typed.data(), typed.size());
    }

    // Reads standard output until it holds `text`; false once the program ends or the
    // limit passes first.
    bool awaitOutput(const std::string& text, std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (seen.find(text) == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd wait{out, POLLIN, 0};
            const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return false;
            char block[4096];
            const ssize_t got = ::read(out, block, sizeof block);
            if (got <= 0) return false;
            seen.append(block, static_cast<std::size_t>(got));
        }
        return true;
    }

    void end() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            pid = -1;
        }
        for (int* fd : {&out, &err})
            if (*fd >= 0) ::close(*fd), *fd = -1;
    }
};

// Starts `words` (the program's path first) with `env` as its whole environment, standard input
// from `input` and both outputs thrown away; gives its pid without waiting for it.
inline pid_t spawnQuietly(std::vector<std::string> words, std::vector<std::string> env, int input) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(input, 0);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    return child;
}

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
    // A configuration of one local-folder storage, "Disk" with the id disk-1, on `path`.
    void writeDiskStorage(const fs::path& path) {
        AppConfig config;
        config.providers.push_back(folderStorage("disk-1", "Disk", path));
        writeConfig(config);
    }

    Ran run(const std::vector<std::string>& arguments, const RunOptions& options = {}) {
        Started started;
        start(started, arguments, options);
        return finish(started);
    }

    // Starts the program and returns once its input is written; finish() awaits it.
    void start(Started& started, const std::vector<std::string>& arguments, const RunOptions& options = {}) {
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
        if (options.terminal) ::close(outPipe[0]);
        started.pid = child;
        started.out = options.terminal ? master : outPipe[0];
        started.err = errPipe[0];
        started.limit = options.limit;
        started.deadline = std::chrono::steady_clock::now() + options.limit;
        started.typed = options.typed;
        started.typeAfter = options.typeAfter;
        started.signal = options.signal;
        started.typedYet = master < 0 || (options.typed.empty() && options.signal == 0);
        if (!started.typedYet && options.typeAfter.empty()) started.type();
    }

    // Reads both streams to their end and reaps the program; past its limit it is killed.
    Ran finish(Started& started) {
        Ran ran;
        ran.out = started.seen;
        const auto deadline = started.deadline;
        std::vector<pollfd> fds = {{started.out, POLLIN, 0}, {started.err, POLLIN, 0}};
        int open = 2;
        while (open > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            const int ready = left.count() > 0 ? ::poll(fds.data(), fds.size(), static_cast<int>(left.count())) : 0;
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) {
                ADD_FAILURE() << "the program did not end within " << started.limit.count() << " s; out: " << ran.out
                              << " err: " << ran.err;
                ::kill(started.pid, SIGKILL);
                break;
            }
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
                if (!started.typedYet && ran.out.find(started.typeAfter) != std::string::npos) started.type();
            }
        }
        int status = 0;
        ::waitpid(started.pid, &status, 0);
        started.pid = -1;
        ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (started.out >= 0 && ::isatty(started.out)) {
            struct termios mode {};
            ran.echoing = ::tcgetattr(started.out, &mode) == 0 && (mode.c_lflag & ECHO) != 0;
        }
        started.end();
        return ran;
    }
};

} // namespace vornhale::testing
