#include "fileprovider/RuntimeQueue.hpp"

#include <condition_variable>
#include <map>
#include <mutex>

#include "fileprovider/ItemIdentifiers.hpp"

namespace vornhale {

struct RuntimeQueue::State {
    std::mutex mutex;
    std::condition_variable changed;
    // By deadline; a multimap keeps the arrival order of equal deadlines.
    std::multimap<Clock::time_point, std::function<void()>> work;
    bool ending = false;
};

RuntimeQueue::RuntimeQueue() : state_(std::make_shared<State>()) { thread_ = std::thread(run, state_); }

RuntimeQueue::~RuntimeQueue() {
    std::multimap<Clock::time_point, std::function<void()>> dropped;
    {
        std::lock_guard lock(state_->mutex);
        state_->ending = true;
        dropped.swap(state_->work);
    }
    state_->changed.notify_all();
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
    // Dropped outside the lock: the work may hold what owns this queue.
}

void RuntimeQueue::after(double seconds, std::function<void()> work) {
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds > 0 ? seconds : 0));
    {
        std::lock_guard lock(state_->mutex);
        if (state_->ending) return;
        state_->work.emplace(deadline, std::move(work));
    }
    state_->changed.notify_all();
}

double RuntimeQueue::uptime() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

void RuntimeQueue::run(std::shared_ptr<State> state) {
    std::unique_lock lock(state->mutex);
    while (!state->ending) {
        if (state->work.empty()) {
            state->changed.wait(lock);
            continue;
        }
        const auto first = state->work.begin();
        if (first->first > Clock::now()) {
            state->changed.wait_until(lock, first->first);
            continue;
        }
        auto work = std::move(first->second);
        state->work.erase(first);
        lock.unlock();
        try {
            work();
        } catch (const std::exception& e) {
            // One failed step (a manager call, a reload) must not end the folder's timing.
            fileProviderLog().error("scheduled work failed: {}", e.what());
        }
        // Whatever the work held goes here, before the lock is taken again: its owner's
        // destructor may end this queue.
        work = nullptr;
        lock.lock();
    }
}

} // namespace vornhale
