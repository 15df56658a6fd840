/*
 * Checks that a waiting task does not block others, and that finish() runs what was posted,
 * survives a task that throws and turns a later post into a direct call.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/fuse/TaskPool.hpp"

namespace vornhale {
namespace {

TEST(TaskPoolTest, ATaskThatWaitsDoesNotHoldBackTheNext) {
    TaskPool pool(4);
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> secondRan;
    pool.post([released] { released.wait(); });
    pool.post([&] { secondRan.set_value(); });
    // The second task finishes while the first still waits.
    secondRan.get_future().wait();
    release.set_value();
}

TEST(TaskPoolTest, FinishingRunsEveryPostedTaskAndLaterOnesRunAtOnce) {
    std::atomic<int> ran{0};
    TaskPool pool(2);
    for (int i = 0; i < 100; ++i) pool.post([&] { ++ran; });
    pool.post([] { throw std::runtime_error("a failing task"); });
    pool.finish();
    EXPECT_EQ(ran, 100);
    const auto caller = std::this_thread::get_id();
    std::thread::id where;
    pool.post([&] { where = std::this_thread::get_id(); });
    // Read without any wait, which is right only because post() ran the task before returning.
    EXPECT_EQ(where, caller);
}

} // namespace
} // namespace vornhale
