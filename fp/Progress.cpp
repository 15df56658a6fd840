/*
 * Keeps the flag and the handler under one mutex, so a handler set while cancel runs is not lost
 * between them.
 */
#include "fp/Progress.hpp"

namespace vornhale::fp {

void Progress::cancel() {
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
        cancelled_ = true;
        handler = std::move(handler_);
    }
    // Called after unlocking, so the handler may use this progress without deadlock.
    if (handler) handler();
}

void Progress::setCancellationHandler(std::function<void()> handler) {
    {
        std::lock_guard lock(mutex_);
        if (!cancelled_) {
            handler_ = std::move(handler);
            return;
        }
    }
    if (handler) handler();
}

} // namespace vornhale::fp
