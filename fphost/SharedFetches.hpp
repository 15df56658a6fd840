#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "fp/Progress.hpp"
#include "platform/fuse/FuseRequest.hpp"
#include "platform/fuse/TaskPool.hpp"

namespace vornhale::fp {

// One fetch per file at a time, run on a thread of its own and shared by everyone who waits
// for it. A waiter whose request the kernel interrupts stops waiting at once; once nobody
// waits any more the fetch's progress is cancelled, and whoever comes next starts afresh.
class SharedFetches {
public:
    // Hands the run the fetch's progress, once the extension returned it.
    using Started = std::function<void(std::shared_ptr<Progress>)>;
    // The fetch itself; its errno (0 for success).
    using Body = std::function<int(const Started& started)>;

    explicit SharedFetches(std::size_t threads) : pool_(threads) {}

    // Waits for the key's fetch, starting `body` when none is under way; the fetch's errno, or
    // EINTR when `request` (if given) was interrupted first.
    int await(std::uint64_t key, Body body, FuseRequest* request);
    // Waits for the fetches under way.
    void finish() { pool_.finish(); }

private:
    struct Run {
        bool done = false;
        int error = 0;
        int waiting = 0;
        bool cancelled = false;
        std::shared_ptr<Progress> progress;
    };
    void start(std::uint64_t key, const std::shared_ptr<Run>& run, Body body);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::uint64_t, std::shared_ptr<Run>> runs_;
    TaskPool pool_;
};

} // namespace vornhale::fp
