#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace vornhale::drives {

// Jobs that must not hold up their caller nor be stopped by the caller's stop, run one
// after another on a thread the owner holds. Jobs still queued when the owner goes are
// dropped; the one running is stopped through its token and waited for.
class BackgroundWork {
public:
    using Job = std::function<void(std::stop_token)>;

    BackgroundWork();
    ~BackgroundWork();
    BackgroundWork(const BackgroundWork&) = delete;
    BackgroundWork& operator=(const BackgroundWork&) = delete;

    void post(Job job);
    // Blocks until every job posted so far has run (for tests and orderly ends).
    void drain();

private:
    void run(std::stop_token stop);

    std::mutex lock_;
    std::condition_variable_any changed_;
    std::deque<Job> jobs_;
    bool busy_ = false;
    std::jthread thread_; // last: it stops and joins before the queue goes
};

} // namespace vornhale::drives
