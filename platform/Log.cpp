/*
 * Sends each message to syslog and, when the environment asks for it, to stderr as well. The level
 * becomes a syslog priority for the first and a word for the second.
 */
#include "platform/Log.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <syslog.h>

namespace vornhale {

namespace {
int priority(LogLevel level) {
    switch (level) {
    case LogLevel::debug:
        return LOG_DEBUG;
    case LogLevel::info:
        return LOG_INFO;
    case LogLevel::notice:
        return LOG_NOTICE;
    case LogLevel::error:
        return LOG_ERR;
    case LogLevel::fault:
        return LOG_CRIT;
    }
    // Reached only by a value that is none of the enumerators.
    return LOG_INFO;
}

const char* levelName(LogLevel level) {
    switch (level) {
    case LogLevel::debug:
        return "debug";
    case LogLevel::info:
        return "info";
    case LogLevel::notice:
        return "notice";
    case LogLevel::error:
        return "error";
    case LogLevel::fault:
        return "fault";
    }
    return "info";
}

bool toStderr() {
    // The environment is read once, at the first message; later changes have no effect.
    static const bool on = [] {
        const char* v = std::getenv("VORNHALE_LOG_STDERR");
        return v != nullptr && std::strcmp(v, "1") == 0;
    }();
    return on;
}
} // namespace

void Logger::log(LogLevel level, const std::string& message) const {
    // The message is an argument, never the format, so percent signs in it print unchanged.
    syslog(priority(level), "[%s:%s] %s", subsystem_.c_str(), category_.c_str(), message.c_str());
    if (toStderr()) {
        // One mutex for all Logger objects, since they share stderr.
        static std::mutex m;
        std::lock_guard lock(m);
        std::fprintf(stderr, "%s [%s:%s] %s\n", levelName(level), subsystem_.c_str(), category_.c_str(),
                     message.c_str());
    }
}

} // namespace vornhale
