/*
 * A promise and its futures are handles on one shared state, which holds the loop, the outcome and
 * the callbacks still waiting. Completing the promise, from whatever thread, stores the outcome
 * once, wakes blocked waiters and has the callbacks run on the state's loop. The chaining methods
 * build on whenComplete and a new promise, so a failure travels down a chain until flatMapError
 * takes it up. Code on a loop has to chain, as wait is only for threads that are not running one.
 */
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "VornhaleSSH/net/EventLoop.hpp"
#include "platform/Check.hpp"
#include "platform/Error.hpp"

namespace vornhale::net {

// A blocking wait for a future was given up because its caller was cancelled.
class WaitCancelled : public Error {
public:
    WaitCancelled() : Error("The wait was cancelled.") {}
};

namespace detail {
// Stands in for the value of a void future, as a variant cannot hold void.
struct Unit {};
template <typename T> using Stored = std::conditional_t<std::is_void_v<T>, Unit, T>;

// The mutex guards result and callbacks. The result is set once and not changed again, so code
// that has seen it set may read it without the lock. The loop is not owned and must outlive its
// use here.
template <typename T> struct FutureState {
    explicit FutureState(EventLoop& l) : loop(&l) {}
    EventLoop* loop;
    std::mutex mutex;
    std::condition_variable_any done;
    std::optional<std::variant<Stored<T>, std::exception_ptr>> result;
    std::vector<std::function<void()>> callbacks;
};
} // namespace detail

// What a future ended with: a value (none for void) or a failure.
template <typename T> class Result {
public:
    explicit Result(std::variant<detail::Stored<T>, std::exception_ptr> v) : value_(std::move(v)) {}
    // Index 0 is the value and index 1 the failure; going by index rather than type also works
    // when T is itself an exception_ptr.
    bool ok() const { return value_.index() == 0; }
    std::exception_ptr error() const { return ok() ? nullptr : std::get<1>(value_); }
    // The value, or the failure thrown.
    decltype(auto) get() const {
        if (!ok()) std::rethrow_exception(std::get<1>(value_));
        // This is a reference into the Result, valid only while the Result lives.
        if constexpr (!std::is_void_v<T>) return std::get<0>(value_);
    }

private:
    std::variant<detail::Stored<T>, std::exception_ptr> value_;
};

template <typename T> class Future {
public:
    using Value = T;
    explicit Future(std::shared_ptr<detail::FutureState<T>> state) : state_(std::move(state)) {}

    EventLoop& eventLoop() const { return *state_->loop; }
    bool isDone() const {
        std::lock_guard lock(state_->mutex);
        return state_->result.has_value();
    }

    // The callback runs on the future's loop: at once when completed and called there.
    void whenComplete(std::function<void(const Result<T>&)> callback) const {
        auto state = state_;
        // Holds the state, so the outcome is still there if the promise and futures have gone by
        // the time this runs. Each callback gets its own copy of the outcome.
        auto run = [state, callback = std::move(callback)] { callback(Result<T>(*state->result)); };
        std::unique_lock lock(state->mutex);
        // complete stores the result and takes the callbacks under this same lock, so a callback
        // is either in the list it takes or finds the result here, and is neither missed nor run
        // twice.
        if (!state->result) {
            state->callbacks.push_back(std::move(run));
            return;
        }
        // Released first, since the callback may call isDone or whenComplete on this same future,
        // and the mutex is not recursive.
        lock.unlock();
        if (state->loop->inEventLoop())
            run();
        else
            state->loop->execute(std::move(run));
    }

    // The body's return value, or what it throws, completes the new future; a failure skips the
    // body and is passed on. On a Future<void> the body still takes one argument, a detail::Unit.
    template <typename F> auto map(F body) const -> Future<std::invoke_result_t<F, const detail::Stored<T>&>>;
    // Chains an operation that gives a future of its own.
    template <typename F> auto flatMap(F body) const -> std::invoke_result_t<F, const detail::Stored<T>&>;
    // Gives a failure a second chance: the body's future stands in for it.
    Future<T> flatMapError(std::function<Future<T>(std::exception_ptr)> body) const;
    // The same outcome, its callbacks run on another loop.
    Future<T> hop(EventLoop& to) const;

    // Blocks the calling thread until the future completes; returns its value or throws its
    // failure, or WaitCancelled when `stop` is requested first. Never called on a loop thread.
    decltype(auto) wait(std::stop_token stop = {}) const {
        // Blocking a loop's thread could hold up the very job that would complete the future.
        VORNHALE_PRECONDITION(EventLoop::current() == nullptr, "a future waited for on an event loop thread");
        std::unique_lock lock(state_->mutex);
        state_->done.wait(lock, stop, [&] { return state_->result.has_value(); });
        // A result that is there wins over a stop request; only a stop without a result throws.
        if (!state_->result) throw WaitCancelled();
        // Copied under the lock and later returned by value, so the caller holds nothing that
        // points into the shared state.
        Result<T> result(*state_->result);
        lock.unlock();
        if constexpr (std::is_void_v<T>)
            result.get();
        else
            return T(result.get());
    }

private:
    std::shared_ptr<detail::FutureState<T>> state_;
};

// Copies share one state, so any of them may complete it. Dropping them all without completing
// leaves the future pending for good, so every path has to end in succeed, fail or completeWith.
template <typename T> class Promise {
public:
    explicit Promise(EventLoop& loop) : state_(std::make_shared<detail::FutureState<T>>(loop)) {}

    Future<T> futureResult() const { return Future<T>(state_); }

    // Completion happens once; later attempts are ignored and report false.
    template <typename U = T>
        requires(!std::is_void_v<U>)
    bool succeed(U value) const {
        return complete(std::variant<detail::Stored<T>, std::exception_ptr>(std::in_place_index<0>, std::move(value)));
    }
    template <typename U = T>
        requires std::is_void_v<U>
    bool succeed() const {
        return complete(std::variant<detail::Stored<T>, std::exception_ptr>(std::in_place_index<0>, detail::Unit{}));
    }
    bool fail(std::exception_ptr error) const {
        return complete(std::variant<detail::Stored<T>, std::exception_ptr>(std::in_place_index<1>, error));
    }
    // Wraps an exception object; an exception_ptr goes to the overload above, which is preferred
    // as a non-template, and is stored as it is.
    template <typename E> bool fail(E error) const { return fail(std::make_exception_ptr(std::move(error))); }
    bool complete(const Result<T>& result) const {
        if (result.ok()) {
            if constexpr (std::is_void_v<T>)
                return succeed();
            else
                return succeed(result.get());
        }
        return fail(result.error());
    }
    // Completes with what the other future ends with.
    void completeWith(const Future<T>& other) const {
        // The captured copy keeps the shared state alive until the other future is done.
        auto self = *this;
        other.whenComplete([self](const Result<T>& r) { self.complete(r); });
    }

private:
    bool complete(std::variant<detail::Stored<T>, std::exception_ptr> value) const {
        std::vector<std::function<void()>> callbacks;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->result) return false;
            state_->result = std::move(value);
            // Taken out under the lock but run after it is released, so a callback can use this
            // future again without a deadlock.
            callbacks.swap(state_->callbacks);
        }
        state_->done.notify_all();
        if (callbacks.empty()) return true;
        // On the loop the callbacks run before succeed or fail returns, so a caller there should
        // have its own state in order first. From another thread they go over as one job, in the
        // order they were added.
        if (state_->loop->inEventLoop()) {
            for (auto& callback : callbacks) callback();
        } else {
            state_->loop->execute([callbacks = std::move(callbacks)] {
                for (auto& callback : callbacks) callback();
            });
        }
        return true;
    }

    std::shared_ptr<detail::FutureState<T>> state_;
};

template <typename T> Promise<T> EventLoop::makePromise() { return Promise<T>(*this); }

// A future that is already done, on the given loop.
template <typename T> Future<T> makeSucceededFuture(EventLoop& loop, detail::Stored<T> value = {}) {
    Promise<T> promise(loop);
    if constexpr (std::is_void_v<T>)
        promise.succeed();
    else
        promise.succeed(std::move(value));
    return promise.futureResult();
}
template <typename T> Future<T> makeFailedFuture(EventLoop& loop, std::exception_ptr error) {
    Promise<T> promise(loop);
    promise.fail(error);
    return promise.futureResult();
}

namespace detail {
// Runs the body with the value and completes the promise with its result or failure.
template <typename R, typename F, typename... A> void fulfil(const Promise<R>& promise, F& body, A&&... args) {
    // The promise is completed on both paths, so an exception from the body reaches whoever holds
    // the future instead of the loop.
    try {
        if constexpr (std::is_void_v<R>) {
            body(std::forward<A>(args)...);
            promise.succeed();
        } else {
            promise.succeed(body(std::forward<A>(args)...));
        }
    } catch (...) {
        promise.fail(std::current_exception());
    }
}
} // namespace detail

template <typename F> auto EventLoop::submit(F job) -> Future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    Promise<R> promise(*this);
    // execute takes a std::function, so the job must be copyable; mutable lets it change its own
    // captures.
    execute([promise, job = std::move(job)]() mutable { detail::fulfil(promise, job); });
    return promise.futureResult();
}

template <typename T>
template <typename F>
auto Future<T>::map(F body) const -> Future<std::invoke_result_t<F, const detail::Stored<T>&>> {
    using R = std::invoke_result_t<F, const detail::Stored<T>&>;
    // On the same loop as the source, so callbacks on the new future run there directly once the
    // body has finished.
    Promise<R> promise(eventLoop());
    whenComplete([promise, body = std::move(body)](const Result<T>& r) mutable {
        if (!r.ok()) {
            promise.fail(r.error());
            return;
        }
        if constexpr (std::is_void_v<T>)
            detail::fulfil(promise, body, detail::Unit{});
        else
            detail::fulfil(promise, body, r.get());
    });
    return promise.futureResult();
}

template <typename T>
template <typename F>
auto Future<T>::flatMap(F body) const -> std::invoke_result_t<F, const detail::Stored<T>&> {
    using FR = std::invoke_result_t<F, const detail::Stored<T>&>;
    using R = typename FR::Value;
    // This future stays on the source's loop even when the body's future belongs to another;
    // completing it from there posts the callbacks back here.
    Promise<R> promise(eventLoop());
    whenComplete([promise, body = std::move(body)](const Result<T>& r) mutable {
        if (!r.ok()) {
            promise.fail(r.error());
            return;
        }
        // Covers a body that throws before it has a future to give; without this the new promise
        // would never be completed.
        try {
            if constexpr (std::is_void_v<T>)
                promise.completeWith(body(detail::Unit{}));
            else
                promise.completeWith(body(r.get()));
        } catch (...) {
            promise.fail(std::current_exception());
        }
    });
    return promise.futureResult();
}

template <typename T> Future<T> Future<T>::flatMapError(std::function<Future<T>(std::exception_ptr)> body) const {
    Promise<T> promise(eventLoop());
    whenComplete([promise, body = std::move(body)](const Result<T>& r) {
        // A success passes through and the body is not called. Otherwise the outcome is that of
        // the body's future, so a second failure replaces the first.
        if (r.ok()) {
            promise.complete(r);
            return;
        }
        try {
            promise.completeWith(body(r.error()));
        } catch (...) {
            promise.fail(std::current_exception());
        }
    });
    return promise.futureResult();
}

template <typename T> Future<T> Future<T>::hop(EventLoop& to) const {
    if (&to == &eventLoop()) return *this;
    // Completed on the old loop's thread, this promise belongs to the new loop and so posts its
    // callbacks there.
    Promise<T> promise(to);
    promise.completeWith(*this);
    return promise.futureResult();
}

} // namespace vornhale::net
