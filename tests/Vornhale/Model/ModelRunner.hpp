/*
 * Starts a child process that writes to a file and answers a test's questions from that file. Each
 * query rereads the whole file, so a test polls by asking again until its line appears. The JSON
 * queries build on each other: raw text, parsed lines, those holding a key, then the first of
 * them. Destruction ends the child but leaves the file.
 */
#pragma once

// The application played by the model runner as a process of its own over the test's
// container, mounting with the build's vornhale-fs; both its streams go to one file.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/TestSupport.hpp"

namespace vornhale::testing {

class ModelRunner {
public:
    // `logToOutput` copies the log's lines to the output too.
    ModelRunner(const fs::path& container, const fs::path& output, bool logToOutput = false) : output_(output) {
        pid_ = ::fork();
        if (pid_ == 0) {
            // This descriptor closes on exec, but the copies dup2 puts at 1 and 2 do not carry
            // that flag and stay open in the new program.
            const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (fd >= 0) ::dup2(fd, 1), ::dup2(fd, 2);
            if (logToOutput) ::setenv("VORNHALE_LOG_STDERR", "1", 1);
#ifdef VORNHALE_FP_PROGRAM
            ::execl(VORNHALE_MODEL_RUNNER, VORNHALE_MODEL_RUNNER, "--container", container.c_str(), "--fs-program",
                    VORNHALE_FS_PROGRAM, "--fp-program", VORNHALE_FP_PROGRAM, static_cast<char*>(nullptr));
#else
            ::execl(VORNHALE_MODEL_RUNNER, VORNHALE_MODEL_RUNNER, "--container", container.c_str(), "--fs-program",
                    VORNHALE_FS_PROGRAM, static_cast<char*>(nullptr));
#endif
            ::_exit(127);
        }
    }
    ~ModelRunner() {
        // After a failed fork this is -1, and kill with -1 would signal every process the user may
        // signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ModelRunner(const ModelRunner&) = delete;
    ModelRunner& operator=(const ModelRunner&) = delete;

    std::string output() const { return fs::exists(output_) ? readText(output_) : std::string(); }
    // Its JSON lines so far.
    std::vector<nlohmann::json> lines() const {
        std::vector<nlohmann::json> found;
        std::istringstream text(output());
        // A line caught half written does not throw: it parses to a discarded value, which stays
        // in this result and is dropped by the keyed overload's object check.
        for (std::string line; std::getline(text, line);)
            if (line.starts_with("{")) found.push_back(nlohmann::json::parse(line, nullptr, false));
        return found;
    }
    std::vector<nlohmann::json> lines(const std::string& key) const {
        std::vector<nlohmann::json> found;
        for (auto& l : lines())
            if (l.is_object() && l.contains(key)) found.push_back(std::move(l));
        return found;
    }
    std::optional<nlohmann::json> line(const std::string& key) const {
        auto found = lines(key);
        if (found.empty()) return std::nullopt;
        // The earliest match; later lines with the same key need the keyed overload.
        return found.front();
    }
    // The lines of its output that hold `text`.
    std::vector<std::string> linesWith(const std::string& text) const {
        std::vector<std::string> found;
        std::istringstream all(output());
        for (std::string line; std::getline(all, line);)
            if (line.find(text) != std::string::npos) found.push_back(line);
        return found;
    }

private:
    fs::path output_;
    pid_t pid_ = -1;
};

} // namespace vornhale::testing
