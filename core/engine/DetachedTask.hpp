#pragma once

#include <exception>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

namespace vornhale {

// Work that goes on when its caller stops waiting for it (a read-ahead, a download that
// others wait on): it runs on a thread of its own that nobody joins, and hands its result
// or its error to `promise`. The body holds whatever it needs itself (an engine weakly),
// so that a task never keeps its owner from going away before it starts.
template <typename T, typename Body> void runDetached(std::shared_ptr<std::promise<T>> promise, Body body) {
    auto work = [promise, body = std::move(body)]() mutable {
        try {
            if constexpr (std::is_void_v<T>) {
                body();
                promise->set_value();
            } else {
                promise->set_value(body());
            }
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    };
    try {
        std::thread(std::move(work)).detach();
    } catch (...) {
        // No thread could be made: the waiters learn why instead of waiting forever.
        promise->set_exception(std::current_exception());
    }
}

} // namespace vornhale
