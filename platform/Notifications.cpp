/*
 * Carries named signals between processes through renames in a shared directory. Posting renames a
 * temporary file onto the stamp, and the kernel reports that to each inotify watch on the
 * directory. An observer's thread sleeps in poll on two descriptors, inotify for posts and an
 * eventfd for stopping. It gathers the queued events into a list of distinct names and only then
 * runs the callback, so a slow callback delays later calls while posts queue up in the kernel.
 */
#include "platform/Notifications.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "platform/Error.hpp"
#include "platform/Files.hpp"
#include "platform/Log.hpp"

namespace vornhale {

namespace {

// The name is joined to the directory as its last part: a slash or ".." would lead elsewhere, and
// a NUL would cut the path short where it is passed as a C string.
void checkName(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        throw Error("Invalid notification name \"" + std::string(name) + "\"");
}

const Logger& log() {
    static const Logger logger("app.kelvo.vornhale", "notifications");
    return logger;
}

} // namespace

void Notifications::post(std::string_view name) const {
    checkName(name);
    files::makeDirectories(directory_, 0700);
    // A fresh file renamed over the stamp: each post is one IN_MOVED_TO, never a half-seen write.
    static std::atomic<unsigned long> counter{0};
    // The process id and the counter keep temporary names apart between processes and between
    // threads of one process, as in ".post-812-3".
    const fs::path stamp = directory_ / std::string(name);
    const fs::path temp =
        directory_ / (".post-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)));
    files::Fd fd = files::openFile(temp, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Closed before the rename so that the IN_CLOSE_WRITE event carries the temporary name, which
    // observers of other names pass over. Closed afterwards, it would be reported under the
    // stamp's name as a second event.
    fd.reset();
    if (::rename(temp.c_str(), stamp.c_str()) != 0) {
        // Saved first, since unlink may overwrite errno.
        int code = errno;
        ::unlink(temp.c_str());
        throw PosixError("rename " + stamp.string(), code);
    }
}

std::unique_ptr<NotificationObserver> Notifications::observe(std::vector<std::string> names,
                                                             std::function<void(const std::string&)> callback) const {
    return std::make_unique<NotificationObserver>(directory_, std::move(names), std::move(callback));
}

NotificationObserver::NotificationObserver(const fs::path& directory, std::vector<std::string> names,
                                           std::function<void(const std::string&)> callback)
    : names_(std::move(names)), callback_(std::move(callback)) {
    // Checked before any descriptor is opened. The descriptors are plain ints and the destructor
    // does not run when a constructor throws, so each failure below closes by hand what was opened
    // before it.
    for (const auto& name : names_) checkName(name);
    files::makeDirectories(directory, 0700);
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ < 0) throwErrno("inotify_init1");
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0) {
        int code = errno;
        ::close(inotify_);
        throw PosixError("eventfd", code);
    }
    // The watch exists before the constructor returns, so no later post is missed.
    watch_ = ::inotify_add_watch(inotify_, directory.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_ONLYDIR);
    if (watch_ < 0) {
        int code = errno;
        ::close(inotify_);
        ::close(wake_);
        throw PosixError("inotify_add_watch " + directory.string(), code);
    }
    // Started last, because run() uses the names, the callback and both descriptors from its first
    // moment.
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

NotificationObserver::~NotificationObserver() {
    stop();
    // Closing the instance waits for the kernel to retire the watch (0-20 ms); removing the
    // watch first lets that begin before the close, which then waits less often.
    ::inotify_rm_watch(inotify_, watch_);
    ::close(inotify_);
    ::close(wake_);
}

void NotificationObserver::stop() {
    if (!thread_.joinable()) return;
    // The request comes before the write, so the thread that wakes from poll already sees it.
    // Nothing reads the eventfd, so it stays readable and a later poll returns at once as well.
    thread_.request_stop();
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    // A thread cannot join itself. It stays joinable here, so a later stop() from another thread
    // still waits for it.
    if (thread_.get_id() == std::this_thread::get_id()) return;
    thread_.join();
}

void NotificationObserver::run(std::stop_token stop) {
    // Room for 64 events with names of the greatest length, aligned because the events are read in
    // place.
    alignas(inotify_event) char buffer[64 * (sizeof(inotify_event) + NAME_MAX + 1)];
    while (!stop.stop_requested()) {
        pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            log().error("poll failed: {}", errnoName(errno));
            return;
        }
        if (stop.stop_requested()) return;
        // Drain everything queued so far, then call once per name: posts that piled up coalesce.
        std::vector<std::string> due;
        for (;;) {
            ssize_t n = ::read(inotify_, buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR) continue;
                // EAGAIN only means that the queue of the non-blocking descriptor is empty.
                if (errno != EAGAIN) log().error("reading notifications failed: {}", errnoName(errno));
                break;
            }
            for (char* p = buffer; p < buffer + n;) {
                auto* event = reinterpret_cast<inotify_event*>(p);
                // Advanced before the continues below. len counts the NUL padding after the name
                // too, so the string is built up to the first NUL instead.
                p += sizeof(inotify_event) + event->len;
                if (event->mask & IN_Q_OVERFLOW) {
                    // Events were dropped: every name may have been posted.
                    for (const auto& name : names_)
                        if (std::find(due.begin(), due.end(), name) == due.end()) due.push_back(name);
                    continue;
                }
                // Events without a name concern the directory itself, not a stamp.
                if (event->len == 0) continue;
                std::string name(event->name);
                if (std::find(names_.begin(), names_.end(), name) != names_.end() &&
                    std::find(due.begin(), due.end(), name) == due.end())
                    due.push_back(std::move(name));
            }
        }
        for (const auto& name : due) {
            if (stop.stop_requested()) return;
            // An exception leaving the thread's function would end the process; caught here, the
            // remaining names still get their calls.
            try {
                callback_(name);
            } catch (const std::exception& e) {
                log().error("observer of {} failed: {}", name, e.what());
            }
        }
    }
}

} // namespace vornhale
