#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vornhale {

namespace fs = std::filesystem;

class NotificationObserver;

// Named notifications between processes, without payload. A post replaces the stamp file
// `<directory>/<name>` in one rename; observers watch the directory with inotify.
class Notifications {
public:
    explicit Notifications(fs::path directory) : directory_(std::move(directory)) {}

    const fs::path& directory() const { return directory_; }

    // Throws Error for a name that is not one file name, PosixError when the stamp cannot be written.
    void post(std::string_view name) const;

    // Calls `callback` with the name on the observer's own thread for the posts of any of
    // `names` made after this returns. Posts that arrive before the callback gets to them
    // are coalesced into one call per name, in the order they were first posted.
    std::unique_ptr<NotificationObserver> observe(std::vector<std::string> names,
                                                  std::function<void(const std::string&)> callback) const;

private:
    fs::path directory_;
};

// Registration of one callback; stops and joins its thread when stopped or destroyed.
// Neither may be done from within the callback itself: stop() there only asks the thread to end.
class NotificationObserver {
public:
    NotificationObserver(const fs::path& directory, std::vector<std::string> names,
                         std::function<void(const std::string&)> callback);
    ~NotificationObserver();
    NotificationObserver(const NotificationObserver&) = delete;
    NotificationObserver& operator=(const NotificationObserver&) = delete;

    void stop();

private:
    void run(std::stop_token stop);

    std::vector<std::string> names_;
    std::function<void(const std::string&)> callback_;
    int inotify_ = -1;
    int watch_ = -1;
    int wake_ = -1;
    std::jthread thread_;
};

} // namespace vornhale
