#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace vornhale {

// The last progress text of a long folder operation, which reports from any thread; read
// and written only under its lock.
struct LastWord {
    std::mutex lock;
    std::optional<std::string> value;

    void set(std::string text) {
        std::lock_guard guard(lock);
        value = std::move(text);
    }
    std::optional<std::string> get() {
        std::lock_guard guard(lock);
        return value;
    }
};

} // namespace vornhale
