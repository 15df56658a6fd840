// The view task: answers of the current generation arrive on the task's thread, a restart
// stops what an earlier generation has under way and drops its answers, and a task that goes
// waits for its workers.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <QCoreApplication>

#include <gtest/gtest.h>

#include "Vornhale/Views/ViewTask.hpp"
#include "support/ManualClock.hpp"

using namespace vornhale;
using namespace vornhale::views;

namespace {

// A gate that work waits at until the test opens it or the work is asked to stop.
struct Gate {
    // Guards open, which the waiting worker reads and the test's thread may set.
    std::mutex lock;
    // The plain condition variable has no wait that takes a stop token; this kind does, so a stop
    // wakes the waiting work.
    std::condition_variable_any opened;
    bool open = false;
    // Waits; false when stopped first.
    bool pass(std::stop_token stop) {
        std::unique_lock held(lock);
        // The result is the value of open when the wait ends, so a gate already open lets work
        // pass even after a stop was requested.
        return opened.wait(held, stop, [this] { return open; });
    }
    void release() {
        {
            std::lock_guard held(lock);
            open = true;
        }
        opened.notify_all();
    }
};

// Answers reach this thread through its event loop. Several turns are made because handling one
// event can post another, but nothing here waits for a worker; callers repeat it under
// eventually().
void deliver() {
    for (int turn = 0; turn < 3; ++turn) QCoreApplication::processEvents();
}

TEST(ViewTask, AnswersOfTheCurrentGenerationArriveOnTheTasksThread) {
    ViewTask task;
    // A task that is not running starts no work, so a generation has to begin before run().
    task.restart();
    std::thread::id answeredOn;
    std::thread::id workedOn;
    int answer = 0;
    task.run<int>(
        [&](std::stop_token) {
            workedOn = std::this_thread::get_id();
            return 42;
        },
        [&](int value) {
            answer = value;
            answeredOn = std::this_thread::get_id();
        },
        [](std::exception_ptr) { ADD_FAILURE() << "no failure expected"; });
    // Still 1 even if the worker has already finished, because the answer is handed over only when
    // deliver() turns the loop.
    EXPECT_EQ(task.pending(), 1);
    ASSERT_TRUE(vornhale::testing::eventually([&] {
        deliver();
        return task.pending() == 0;
    }));
    EXPECT_EQ(answer, 42);
    EXPECT_EQ(answeredOn, std::this_thread::get_id());
    EXPECT_NE(workedOn, std::this_thread::get_id());

    std::string failure;
    // The exception leaves the worker as a pointer and is rethrown in the failure callback to get
    // at its text.
    task.run<int>([](std::stop_token) -> int { throw std::runtime_error("unreadable"); },
                  [](int) { ADD_FAILURE() << "no answer expected"; },
                  [&](std::exception_ptr error) {
                      try {
                          std::rethrow_exception(error);
                      } catch (const std::exception& e) {
                          failure = e.what();
                      }
                  });
    ASSERT_TRUE(vornhale::testing::eventually([&] {
        deliver();
        return task.pending() == 0;
    }));
    EXPECT_EQ(failure, "unreadable");
}

TEST(ViewTask, ARestartStopsTheEarlierGenerationAndDropsItsAnswers) {
    ViewTask task;
    task.restart();
    Gate gate;
    std::atomic<bool> stopped{false};
    bool delivered = false;
    // The gate is never opened in this test, so the work can end only by being stopped.
    task.run<int>(
        [&](std::stop_token stop) {
            stopped = !gate.pass(stop);
            return 1;
        },
        [&](int) { delivered = true; }, [&](std::exception_ptr) { delivered = true; });
    const auto first = task.generation();
    task.restart();
    EXPECT_GT(task.generation(), first);
    EXPECT_FALSE(task.isCurrent(first));
    // Work of a replaced generation no longer counts, even while its worker is still on the way
    // out.
    EXPECT_EQ(task.pending(), 0);
    // The stop is only a request to another thread, so the test waits for its effect, and the flag
    // is atomic because the worker sets it.
    ASSERT_TRUE(vornhale::testing::eventually([&] { return stopped.load(); })) << "the old work was asked to stop";
    int later = 0;
    task.run<int>([](std::stop_token) { return 7; }, [&](int value) { later = value; }, [](std::exception_ptr) {});
    // Waiting for 7 also keeps the event loop turning, which is when an old answer would have come
    // through.
    ASSERT_TRUE(vornhale::testing::eventually([&] {
        deliver();
        return later == 7;
    }));
    EXPECT_FALSE(delivered) << "the replaced generation's answer is dropped";

    task.cancel();
    EXPECT_FALSE(task.isRunning());
    bool ran = false;
    task.run<int>([&](std::stop_token) {
        ran = true;
        return 0;
    }, [](int) {}, [](std::exception_ptr) {});
    EXPECT_EQ(task.pending(), 0) << "a task that is not running starts nothing";
    deliver();
    EXPECT_FALSE(ran);
}

TEST(ViewTask, ATaskThatGoesStopsAndWaitsForItsWorkers) {
    // The gate and the flags stand outside the block so that they outlive the worker that refers
    // to them.
    Gate gate;
    std::atomic<bool> finished{false};
    bool delivered = false;
    {
        ViewTask task;
        task.restart();
        task.run<int>(
            [&](std::stop_token stop) {
                gate.pass(stop);
                finished = true;
                return 1;
            },
            [&](int) { delivered = true; }, [&](std::exception_ptr) { delivered = true; });
    }
    // Checked without any wait: the destructor must have stopped the work and joined its thread
    // before the block ended.
    EXPECT_TRUE(finished) << "joined before the task went";
    // Turning the loop now would bring out an answer still queued after the task has gone.
    deliver();
    EXPECT_FALSE(delivered);
}

} // namespace
