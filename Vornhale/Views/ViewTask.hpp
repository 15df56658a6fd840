#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include <QObject>

namespace vornhale::views {

// A view's background work, restarted whenever the value it is keyed by changes. Each start is
// a new generation: the work of an older one is asked to stop, and what it still answers is
// dropped, so a replaced or ended task never writes the view's state. Blocking work runs on
// threads of the task; answers come back on the thread the task lives on (the GUI thread).
class ViewTask : public QObject {
public:
    explicit ViewTask(QObject* parent = nullptr);
    // Stops every worker and waits for it; answers still queued are never delivered.
    ~ViewTask() override;
    ViewTask(const ViewTask&) = delete;
    ViewTask& operator=(const ViewTask&) = delete;

    // A new generation: the task runs, and the work of earlier ones is stopped and dropped.
    void restart();
    // Ends the current generation without starting another.
    void cancel();
    bool isRunning() const { return running_; }
    std::uint64_t generation() const { return generation_; }
    bool isCurrent(std::uint64_t generation) const { return running_ && generation == generation_; }
    // Work of the current generation that has not answered yet.
    int pending() const { return pending_; }

    // Runs `work` on a thread of its own with this generation's stop token; then, on the task's
    // thread and only while the generation is current, `answer` with its result or, when it threw,
    // `failed` with what it threw. Does nothing while the task is not running.
    template <typename Result>
    void run(std::function<Result(std::stop_token)> work, std::function<void(Result)> answer,
             std::function<void(std::exception_ptr)> failed) {
        if (!running_) return;
        auto result = std::make_shared<std::optional<Result>>();
        auto error = std::make_shared<std::exception_ptr>();
        launch(
            [work = std::move(work), result, error](std::stop_token stop) {
                try {
                    result->emplace(work(stop));
                } catch (...) {
                    *error = std::current_exception();
                }
            },
            [answer = std::move(answer), failed = std::move(failed), result, error] {
                if (*error)
                    failed(*error);
                else
                    answer(std::move(**result));
            });
    }

private:
    struct Worker {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    void launch(std::function<void(std::stop_token)> work, std::function<void()> deliver);
    void reap();

    bool running_ = false;
    std::uint64_t generation_ = 0;
    int pending_ = 0;
    std::stop_source stop_;
    std::list<Worker> workers_;
};

} // namespace vornhale::views
