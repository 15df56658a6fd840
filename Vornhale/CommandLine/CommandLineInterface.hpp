#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/config/AppConfig.hpp"
#include "platform/Error.hpp"

namespace vornhale {
class AppModel;
}

namespace vornhale::CommandLineInterface {

// A problem a command can put in words. With `usage` the command was called the wrong way
// (exit 64); without it the call was sound but cannot be carried out (exit 1).
struct Failure : Error {
    Failure(std::string message, bool usage) : Error(message), message(std::move(message)), usage(usage) {}
    std::string message;
    bool usage = false;
};

struct Parsed {
    std::vector<std::string> words;
    std::vector<std::pair<std::string, std::string>> assignments;
    std::set<std::string> flags;
    std::map<std::string, std::string> options;
};

inline constexpr int exitSuccess = 0;
inline constexpr int exitFailure = 1;
inline constexpr int exitUsage = 64;

// Runs one command (the arguments without the program's name) and gives the exit code.
int run(std::vector<std::string> arguments);
// run() on the model given, which has been prepared and refreshed.
int run(AppModel& model, std::vector<std::string> arguments);

Parsed parse(const std::vector<std::string>& arguments, const std::set<std::string>& flags = {},
             const std::set<std::string>& options = {}, bool assignments = false);

// Flushes standard output, then writes "vornhale: <message>" and a newline to standard error
// in one write.
void printError(const std::string& message);

// A path word as a path relative to the folder's root ("" for the root itself).
std::string pathInside(AppModel& model, const std::optional<std::string>& word, const RoomConfig& folder);
bool onOff(const std::string& word, const std::string& key);
std::string secret(const std::string& word, const std::string& key);
std::int64_t size(const std::string& word, const std::string& key);

// The program's own argument memory, kept so that secrets typed inline can be wiped from it.
void keepArgumentMemory(int argc, char** argv);
// Overwrites, in that memory, the value of every argument "<secret key>=<value>" typed inline
// (not "-" or "@file"), so that the process list no longer shows it.
void hideInlineSecrets();

// The most a secret read from standard input or a file may hold.
inline constexpr std::size_t secretLimit = 1024 * 1024;

} // namespace vornhale::CommandLineInterface
