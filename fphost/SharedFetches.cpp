/*
 * Maps each key to a run that its waiters share. The first waiter starts the body on the pool; all
 * sleep on one condition variable until their run is done or their own request is interrupted. The
 * last waiter to leave an unfinished run cancels it and takes it out of the map.
 */
#include "fphost/SharedFetches.hpp"

#include <cerrno>

namespace vornhale::fp {

void SharedFetches::start(std::uint64_t key, const std::shared_ptr<Run>& run, Body body) {
    pool_.post([this, key, run, body = std::move(body)] {
        const int error = body([this, run](std::shared_ptr<Progress> progress) {
            bool cancelled = false;
            {
                std::lock_guard lock(mutex_);
                run->progress = progress;
                cancelled = run->cancelled;
            }
            // Everyone stopped waiting before the extension even answered the call.
            if (cancelled && progress) progress->cancel();
        });
        {
            std::lock_guard lock(mutex_);
            run->done = true;
            run->error = error;
            // The key may already belong to a newer run: when run A was cancelled and a later open
            // started B, A's end must leave B in place.
            if (const auto found = runs_.find(key); found != runs_.end() && found->second == run) runs_.erase(found);
        }
        changed_.notify_all();
    });
}

int SharedFetches::await(std::uint64_t key, Body body, FuseRequest* request) {
    std::shared_ptr<Run> run;
    bool starts = false;
    {
        std::lock_guard lock(mutex_);
        auto& slot = runs_[key];
        if (!slot) {
            slot = std::make_shared<Run>();
            starts = true;
        }
        run = slot;
        // Counted under the same lock as the lookup, so the run cannot be abandoned between
        // finding it and joining it.
        ++run->waiting;
    }
    if (starts) start(key, run, std::move(body));
    auto interrupted = std::make_shared<bool>(false);
    // May run at once, when the interrupt came first.
    if (request)
        request->onInterrupt([this, interrupted] {
            {
                std::lock_guard lock(mutex_);
                *interrupted = true;
            }
            changed_.notify_all();
        });
    std::shared_ptr<Progress> cancelling;
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return run->done || *interrupted; });
        --run->waiting;
        // A finished run wins over an interrupt that arrived at the same time.
        if (run->done) return run->error;
        if (run->waiting == 0) {
            run->cancelled = true;
            cancelling = run->progress;
            // A cancelled fetch is nobody's to share: the next open fetches again.
            if (const auto found = runs_.find(key); found != runs_.end() && found->second == run) runs_.erase(found);
        }
    }
    // Called without mutex_, so that whatever the cancelling sets off can take it.
    if (cancelling) cancelling->cancel();
    return EINTR;
}

} // namespace vornhale::fp
