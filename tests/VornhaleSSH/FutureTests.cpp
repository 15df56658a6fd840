/*
 * Checks futures, promises and timers on two kinds of event loop. Loops from an EventLoopGroup run
 * on their own threads, so those tests wait for results from the test thread. An EmbeddedEventLoop
 * moves when the test calls run or advanceTime, which makes order and time exact. The death tests
 * run code in a child process, because they examine how a process aborts or exits.
 */
#include "VornhaleSSH/net/Future.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "VornhaleSSH/net/EmbeddedEventLoop.hpp"
#include "VornhaleSSH/net/EventLoopGroup.hpp"

using namespace vornhale::net;
using namespace std::chrono_literals;

namespace {

TEST(Future, CompletedOnAnotherThreadCallsBackOnItsLoop) {
    EventLoopGroup group(2);
    AsioEventLoop& loop = group.next();
    Promise<int> promise = loop.makePromise<int>();
    Promise<bool> seen(loop);
    // Registered before the promise is completed. The callback reports through a second promise,
    // and waiting for that one also keeps the captured locals alive until the callback has run.
    promise.futureResult().whenComplete([&](const Result<int>& r) { seen.succeed(loop.inEventLoop() && r.get() == 42); });
    std::thread other([&] { promise.succeed(42); });
    other.join();
    EXPECT_TRUE(seen.futureResult().wait());
    // The second completion is refused and returns false, and the value stays 42.
    EXPECT_FALSE(promise.succeed(7));  // once only
    EXPECT_EQ(promise.futureResult().wait(), 42);
}

TEST(Future, MapFlatMapAndHopRunOnTheirLoops) {
    EventLoopGroup group(2);
    AsioEventLoop& a = group.next();
    AsioEventLoop& b = group.next();
    Promise<int> start(a);
    // The value 1 becomes 2 on loop a, then "2b" in a task submitted to b, then "2bb" in the map
    // after the hop. A "?" in the result would show a step that ran off b. The submitted task
    // copies v, because it can run after the lambda that made it has returned.
    auto result = start.futureResult()
                      .map([&](int v) {
                          EXPECT_TRUE(a.inEventLoop());
                          return v + 1;
                      })
                      .flatMap([&](int v) { return b.submit([&b, v] { return std::to_string(v) + (b.inEventLoop() ? "b" : "?"); }); })
                      .hop(b)
                      .map([&](const std::string& s) { return s + (b.inEventLoop() ? "b" : "?"); });
    start.succeed(1);
    EXPECT_EQ(result.wait(), "2bb");
    EXPECT_EQ(&result.eventLoop(), &b);
}

TEST(Future, FailuresPassThroughMapAndFlatMapErrorRecovers) {
    EmbeddedEventLoop loop;
    Promise<int> promise(loop);
    bool mapped = false;
    auto failed = promise.futureResult().map([&](int v) {
        mapped = true;
        return v;
    });
    // Turns the failure back into a value. The exception is rethrown to learn its type and text:
    // "boom" gives 9, and any other runtime_error text would give -1 and fail the test.
    auto recovered = failed.flatMapError([&](std::exception_ptr e) {
        try {
            std::rethrow_exception(e);
        } catch (const std::runtime_error& error) {
            return makeSucceededFuture<int>(loop, std::string(error.what()) == "boom" ? 9 : -1);
        }
    });
    promise.fail(std::runtime_error("boom"));
    // The callbacks run on the loop, which has no thread of its own here, so it must be run before
    // the futures are waited for.
    loop.run();
    EXPECT_FALSE(mapped);
    EXPECT_THROW(failed.wait(), std::runtime_error);
    EXPECT_EQ(recovered.wait(), 9);
}

TEST(Future, AThrowingMapFailsItsFuture) {
    EmbeddedEventLoop loop;
    // The explicit int return type is needed, since a body that just throws would otherwise be
    // deduced as void.
    auto f = makeSucceededFuture<void>(loop).map([](auto) -> int { throw std::logic_error("no"); });
    loop.run();
    EXPECT_THROW(f.wait(), std::logic_error);
}

TEST(Future, WaitGivesUpWhenStopped) {
    EmbeddedEventLoop loop;
    Promise<void> never(loop);
    // The promise is never completed, so the stop request is the sole way out of the wait.
    std::stop_source stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(20ms);
        stop.request_stop();
    });
    EXPECT_THROW(never.futureResult().wait(stop.get_token()), WaitCancelled);
    // Joined before the stop source goes out of scope. Destroying a thread that is still joinable
    // would end the process.
    stopper.join();
}

TEST(FutureDeathTest, WaitingOnALoopThreadStopsTheProcess) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // Set before the child starts so that it inherits the variable. EXPECT_DEATH matches its text
    // against the child's stderr.
    setenv("VORNHALE_LOG_STDERR", "1", 1);
    EXPECT_DEATH(
        {
            EventLoopGroup group(1);
            AsioEventLoop& loop = group.next();
            Promise<void> inner(loop);
            loop.submit([inner] { inner.futureResult().wait(); }).wait();
        },
        "Programming error: a future waited for on an event loop thread");
}

// Times count from the start: the first advance reaches 9 ms and fires nothing, the second reaches
// 34 ms. Tasks due together run in the order they were scheduled, so "10" precedes "10b".
TEST(EmbeddedEventLoop, TimersFireInOrderOnTheVirtualClock) {
    EmbeddedEventLoop loop;
    std::vector<std::string> fired;
    TimePoint start = loop.now();
    loop.scheduleTask(30ms, [&] { fired.push_back("30"); });
    loop.scheduleTask(10ms, [&] { fired.push_back("10"); });
    loop.scheduleTask(10ms, [&] { fired.push_back("10b"); });
    auto cancelled = loop.scheduleTask(20ms, [&] { fired.push_back("20"); });
    loop.scheduleTask(15ms, [&] {
        // Inside a callback the clock shows that task's due time, 15 ms, and not the 34 ms the
        // advance is heading for.
        fired.push_back("15@" + std::to_string((loop.now() - start) / 1ms));
        // Due at 16 ms, which is still inside the advance under way, so it runs in the same call
        // and ahead of the 30 ms task.
        loop.scheduleTask(1ms, [&] { fired.push_back("16"); });
    });
    cancelled.cancel();
    loop.advanceTime(9ms);
    EXPECT_TRUE(fired.empty());
    loop.advanceTime(25ms);
    EXPECT_EQ(fired, (std::vector<std::string>{"10", "10b", "15@15", "16", "30"}));
    // 9 + 25 = 34: the clock ends at the requested time, not at the last timer's 30 ms.
    EXPECT_EQ(loop.now() - start, 34ms);
}

TEST(EmbeddedEventLoop, RepeatedTasksRepeatUntilCancelled) {
    EmbeddedEventLoop loop;
    int runs = 0;
    // First run after 5 ms, then every 10 ms: 5, 15 and 25. The third run cancels the task from
    // inside itself, so the long advance below adds no more.
    RepeatedTask task = loop.scheduleRepeatedTask(5ms, 10ms, [&](RepeatedTask& self) {
        if (++runs == 3) self.cancel();
    });
    loop.advanceTime(4ms);
    EXPECT_EQ(runs, 0);
    loop.advanceTime(1ms);
    EXPECT_EQ(runs, 1);
    loop.advanceTime(100ms);
    EXPECT_EQ(runs, 3);

    int other = 0;
    // With no initial delay it runs at 0, 1 and 2 ms during the 2 ms advance, which makes three.
    // Cancelling from outside stops it there.
    RepeatedTask outside = loop.scheduleRepeatedTask(0ms, 1ms, [&](RepeatedTask&) { ++other; });
    loop.advanceTime(2ms);
    outside.cancel();
    loop.advanceTime(10ms);
    EXPECT_EQ(other, 3);
}

TEST(AsioEventLoop, ScheduledTasksRunAndCancelledOnesDoNot) {
    EventLoopGroup group(1);
    AsioEventLoop& loop = group.next();
    Promise<std::string> done(loop);
    // Were this to run, it would complete the promise at 5 ms, well before the 30 ms task. A
    // promise takes one result, so "later" proves it did not.
    auto cancelled = loop.scheduleTask(5ms, [done] { done.succeed("cancelled one ran"); });
    cancelled.cancel();
    loop.scheduleTask(30ms, [done] { done.succeed("later"); });
    EXPECT_EQ(done.futureResult().wait(), "later");
}

} // namespace

namespace {

// Gives 0 when the status file cannot be opened or has no such line. The caller treats that as a
// wrong count, so it shows up as a failure.
int threadCount() {
    int threads = 0;
    if (auto* status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, status))
            if (std::sscanf(line, "Threads: %d", &threads) == 1) break;
        std::fclose(status);
    }
    return threads;
}

// Counts this process's threads at exit, after the shared group has gone. A joined thread
// still counts for a moment: the kernel wakes its joiner before it takes the thread off the
// process's list, so a busy machine gets two seconds to finish that.
void exitWithThreadCount() {
    int threads = threadCount();
    for (int look = 0; threads != 1 && look < 200; ++look) {
        ::usleep(10000);
        threads = threadCount();
    }
    // _Exit sets the status without running further exit handlers. The status carries the count:
    // three threads left give 13, and an unreadable count gives 10. With one thread left the
    // function returns and the exit status stays 0.
    if (threads != 1) std::_Exit(10 + threads);
}

TEST(EventLoopGroupDeathTest, NoLoopThreadOutlivesExit) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(
        {
            // Registered before the group is made, so it runs after the group is destroyed.
            std::atexit(exitWithThreadCount);
            EventLoopGroup& shared = EventLoopGroup::shared();
            EXPECT_GE(shared.size(), 1u);
            EXPECT_LE(shared.size(), 4u);
            EXPECT_TRUE(shared.next().submit([] { return 1; }).wait() == 1);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// OpenSSL's per-thread state (error queue, random generators) is freed when its thread ends,
// but only while OpenSSL has not been cleaned up at exit. A process whose first OpenSSL call
// runs on a loop thread must still free it: the leak check at exit fails the child otherwise.
TEST(EventLoopGroupDeathTest, CryptoFirstUsedOnALoopThreadIsFreedAtExit) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // The child leaves through std::exit so that exit handlers and the leak check run. Status 3
    // marks a key that could not be made, apart from a leak.
    EXPECT_EXIT(
        {
            EventLoopGroup& shared = EventLoopGroup::shared();
            const bool made = shared.next()
                                  .submit([] {
                                      EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
                                      EVP_PKEY_free(key);
                                      return key != nullptr;
                                  })
                                  .wait();
            std::exit(made ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
