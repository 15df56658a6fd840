#include "Vornhale/Views/ViewTask.hpp"

#include <QMetaObject>

namespace vornhale::views {

ViewTask::ViewTask(QObject* parent) : QObject(parent) {}

ViewTask::~ViewTask() {
    stop_.request_stop();
    for (Worker& worker : workers_) worker.thread.request_stop();
    // Joined here, while this object still takes the answers they post; Qt drops those unread.
    workers_.clear();
}

void ViewTask::restart() {
    cancel();
    running_ = true;
}

void ViewTask::cancel() {
    stop_.request_stop();
    stop_ = std::stop_source();
    ++generation_;
    running_ = false;
    pending_ = 0;
    reap();
}

void ViewTask::launch(std::function<void(std::stop_token)> work, std::function<void()> deliver) {
    reap();
    const std::uint64_t generation = generation_;
    auto finished = std::make_shared<std::atomic<bool>>(false);
    ++pending_;
    std::jthread thread([this, work = std::move(work), deliver = std::move(deliver), generation, finished,
                         stop = stop_.get_token()](std::stop_token own) mutable {
        // Either stop ends the wait: the generation's (restarted) or the worker's (task going).
        std::stop_source both;
        std::stop_callback fromGeneration(stop, [&both] { both.request_stop(); });
        std::stop_callback fromOwner(own, [&both] { both.request_stop(); });
        work(both.get_token());
        QMetaObject::invokeMethod(
            this,
            [this, deliver = std::move(deliver), generation] {
                if (!isCurrent(generation)) return;
                --pending_;
                deliver();
            },
            Qt::QueuedConnection);
        *finished = true;
    });
    workers_.push_back({std::move(thread), std::move(finished)});
}

void ViewTask::reap() {
    // A finished thread joins at once; the others go on until their work returns.
    workers_.remove_if([](const Worker& worker) { return worker.finished->load(); });
}

} // namespace vornhale::views
