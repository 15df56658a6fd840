/*
 * Offers one logging method per severity, each formatting its arguments with fmt and passing the
 * finished text to log. No level is filtered out, so the formatting cost is paid on every call,
 * debug included.
 */
#pragma once

#include <string>
#include <utility>

#include <fmt/format.h>

namespace vornhale {

// A new level needs a case in both switches of the implementation, or it is logged as info.
enum class LogLevel { debug, info, notice, error, fault };

// The unified-log stand-in: syslog(3) lines carrying subsystem and category,
// copied to stderr when VORNHALE_LOG_STDERR=1.
class Logger {
public:
    Logger(std::string subsystem, std::string category)
        : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

    // Takes finished text: braces in it are not interpreted.
    void log(LogLevel level, const std::string& message) const;

    // The pattern is checked against the argument types, at compile time where the language
    // allows, so text known only at run time belongs in an argument: debug("{}", text).
    template <typename... Args> void debug(fmt::format_string<Args...> f, Args&&... args) const {
        log(LogLevel::debug, fmt::format(f, std::forward<Args>(args)...));
    }
    template <typename... Args> void info(fmt::format_string<Args...> f, Args&&... args) const {
        log(LogLevel::info, fmt::format(f, std::forward<Args>(args)...));
    }
    template <typename... Args> void notice(fmt::format_string<Args...> f, Args&&... args) const {
        log(LogLevel::notice, fmt::format(f, std::forward<Args>(args)...));
    }
    template <typename... Args> void error(fmt::format_string<Args...> f, Args&&... args) const {
        log(LogLevel::error, fmt::format(f, std::forward<Args>(args)...));
    }
    template <typename... Args> void fault(fmt::format_string<Args...> f, Args&&... args) const {
        log(LogLevel::fault, fmt::format(f, std::forward<Args>(args)...));
    }

    // The reference lives only as long as the Logger.
    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

private:
    std::string subsystem_;
    std::string category_;
};

} // namespace vornhale
