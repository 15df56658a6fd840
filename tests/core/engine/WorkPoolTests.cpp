/*
 * Posts jobs to a small pool of threads and reads each outcome through the promise posted with the
 * job, be it a value, an error or a cancellation. Jobs receive a stop token, which stop() triggers
 * and which a long job has to watch itself.
 */
#include "core/engine/WorkPool.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace vornhale {
namespace {

TEST(WorkPool, RunsJobsAndHandsBackResultsAndErrors) {
    WorkPool pool(2);
    auto value = std::make_shared<std::promise<int>>();
    auto failing = std::make_shared<std::promise<void>>();
    pool.post(value, [](std::stop_token) { return 42; });
    pool.post(failing, [](std::stop_token) { throw Error("no"); });
    EXPECT_EQ(value->get_future().get(), 42);
    EXPECT_THROW(failing->get_future().get(), Error);
}

TEST(WorkPool, RunsNoMoreThanItsThreadsAtOnce) {
    WorkPool pool(2);
    std::atomic<int> running{0}, most{0};
    std::vector<std::shared_future<void>> done;
    for (int i = 0; i < 8; ++i) {
        auto promise = std::make_shared<std::promise<void>>();
        done.push_back(promise->get_future().share());
        pool.post(promise, [&](std::stop_token) {
            // Keeps the highest number of jobs seen running together. A failed exchange reloads
            // the current maximum, so the loop ends once it is stored or another job has recorded
            // as many.
            const int now = ++running;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            // Long enough for both threads to be busy together, since the test expects exactly 2.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            --running;
        });
    }
    for (auto& d : done) d.get();
    EXPECT_EQ(most.load(), 2);
}

// stop() cancels the running jobs, fails the queued ones and returns only once every job
// ended; a job posted then fails at once, and open() takes jobs again.
TEST(WorkPool, StopCancelsJoinsAndRefusesUntilOpened) {
    // With a single thread, the second job has to stay queued behind the first.
    WorkPool pool(1);
    std::atomic<bool> ended{false};
    auto running = std::make_shared<std::promise<void>>();
    auto queued = std::make_shared<std::promise<void>>();
    std::promise<void> started;
    pool.post(running, [&](std::stop_token stop) {
        started.set_value();
        while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // A stop() that returned without waiting for the job would find the flag still false.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ended = true;
        throw OperationCancelled();
    });
    bool dropped = false;
    pool.post(queued, [](std::stop_token) {}, [&] { dropped = true; });
    // Makes sure that stop() meets a job already running, not two queued ones.
    started.get_future().wait();
    pool.stop();
    EXPECT_TRUE(ended.load());
    EXPECT_TRUE(dropped);
    EXPECT_THROW(running->get_future().get(), OperationCancelled);
    EXPECT_THROW(queued->get_future().get(), OperationCancelled);
    EXPECT_EQ(pool.pending(), 0u);

    auto refused = std::make_shared<std::promise<void>>();
    pool.post(refused, [](std::stop_token) {});
    EXPECT_THROW(refused->get_future().get(), OperationCancelled);

    pool.open();
    auto again = std::make_shared<std::promise<int>>();
    pool.post(again, [](std::stop_token) { return 1; });
    EXPECT_EQ(again->get_future().get(), 1);
}

} // namespace
} // namespace vornhale
