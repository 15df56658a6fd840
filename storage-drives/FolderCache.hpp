/*
 * Remembers resolved folder identifiers and lets concurrent callers share one lookup. value
 * answers from known_, joins a run in pending_, or starts a new one, then waits outside the lock;
 * the run stores its result and wakes the waiters. lock_ guards all the maps, the generation and
 * the list of runs, and is not held while a resolver works.
 */
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "storage-drives/SharedResult.hpp"

namespace vornhale::drives {

// Folder identifiers by path ("" is the storage's own folder). Concurrent lookups of one
// path with the same `creating` share one resolver run, which goes on a thread the cache
// holds; a caller's stop ends its own wait, not the run. Results found before a reset are
// handed to their callers but not kept.
template <typename Value> class FolderCache {
public:
    using Resolver = std::function<std::optional<Value>(std::stop_token)>;

    FolderCache() = default;
    FolderCache(const FolderCache&) = delete;
    FolderCache& operator=(const FolderCache&) = delete;
    ~FolderCache() {
        std::list<Run> runs;
        {
            // The runs are taken out under the lock but joined without it, because each needs
            // lock_ once more to finish.
            std::lock_guard guard(lock_);
            runs.swap(runs_);
        }
        for (auto& run : runs) run.thread.request_stop();
        // The jthreads join as the list goes.
    }

    std::optional<Value> value(const std::string& path, bool creating, Resolver resolve, std::stop_token stop = {}) {
        std::shared_ptr<SharedResult<std::optional<Value>>> result;
        {
            std::lock_guard guard(lock_);
            if (auto found = known_.find(path); found != known_.end()) return found->second;
            // The prefix separates the two kinds of lookup: "a/b" waits under "+a/b" when creating
            // and "?a/b" when not, so a caller that wants the folder made does not join a run that
            // only looks.
            const std::string key = (creating ? "+" : "?") + path;
            if (auto running = pending_.find(key); running != pending_.end()) {
                result = running->second;
            } else {
                result = std::make_shared<SharedResult<std::optional<Value>>>();
                pending_[key] = result;
                start(path, key, generation_, std::move(resolve), result);
            }
        }
        return result->wait(stop);
    }

    void reset() {
        std::lock_guard guard(lock_);
        known_.clear();
        // Runs already under way carry the old number, which keeps their results out of known_.
        ++generation_;
    }

private:
    struct Run {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };

    // Under lock_.
    void start(const std::string& path, const std::string& key, unsigned long generation, Resolver resolve,
               std::shared_ptr<SharedResult<std::optional<Value>>> result) {
        // Removing a run joins its thread while lock_ is held. That cannot deadlock, since
        // finished is set only after the thread's last use of the lock.
        runs_.remove_if([](const Run& run) { return run.finished->load(); });
        auto finished = std::make_shared<std::atomic<bool>>(false);
        runs_.push_back(Run{std::jthread([this, path, key, generation, resolve = std::move(resolve), result,
                                          finished](std::stop_token runStop) {
                                std::optional<Value> found;
                                std::exception_ptr error;
                                try {
                                    found = resolve(runStop);
                                } catch (...) {
                                    // Kept and passed on to the waiters; an exception leaving the
                                    // thread would end the process.
                                    error = std::current_exception();
                                }
                                {
                                    std::lock_guard guard(lock_);
                                    // A folder that was not found is not remembered, so the next
                                    // lookup asks again.
                                    if (!error && found && generation == generation_) known_[path] = *found;
                                    // Erased in the same locked step that stores the value, so a
                                    // new caller finds either the run or its result.
                                    pending_.erase(key);
                                }
                                if (error) result->fail(error);
                                else result->succeed(found);
                                *finished = true;
                            }),
                            finished});
    }

    std::mutex lock_;
    std::map<std::string, Value> known_;
    std::map<std::string, std::shared_ptr<SharedResult<std::optional<Value>>>> pending_;
    unsigned long generation_ = 0;
    std::list<Run> runs_;
};

} // namespace vornhale::drives
