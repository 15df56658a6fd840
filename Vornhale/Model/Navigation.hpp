#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace vornhale {

// What the window shows, as far as the model sets it: the notice shown in the main window.
// One per process; callable from any thread, observers called on the setting thread.
class Navigation {
public:
    struct Notice {
        std::string text;
        std::optional<std::filesystem::path> url; // the place the notice opens
        bool operator==(const Notice&) const = default;
    };
    using Observer = std::function<void(const std::optional<Notice>& notice)>;

    static Navigation& shared();

    std::optional<Notice> notice() const;
    // Observers are told of every notice set, even one equal to the last.
    void setNotice(std::optional<Notice> notice);

    int observe(Observer observer);
    void stopObserving(int token);

private:
    mutable std::mutex lock_;
    std::optional<Notice> notice_;
    std::map<int, Observer> observers_;
    int next_ = 1;
};

} // namespace vornhale
