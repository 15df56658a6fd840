/*
 * Runs single downloads of the engine against a storage that fails, stalls or shortens its answers
 * on cue, and checks what they leave behind. The fixture stores a 100-byte object; a test adjusts
 * the folder, calls make(), and then starts downloads, mostly on a second thread so that its own
 * thread can steer the storage or the clock meanwhile. Before steering, the test waits until the
 * download has reached the expected point, since acting earlier would race with it. The outcome is
 * read from the result, the storage's call count, the failed events and the engine's runtime
 * state.
 */
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "FetchFolder.hpp"
#include "core/engine/EngineError.hpp"

using namespace vornhale;
using vornhale::testing::errorKind;
using vornhale::testing::FaultyStorage;
using vornhale::testing::FetchFolder;

namespace {

using Op = FaultyStorage::Operation;

class DownloadStepTest : public ::testing::Test {
protected:
    FetchFolder folder;

    // The engine is not made here, because some tests must first change the options or store
    // another object.
    void SetUp() override { folder.putObject("R1/a.bin", std::string(100, 'a')); }

    // The upper bound is exclusive, so (10, 20) asks for 10 bytes. The 100 is the size of the
    // object stored in SetUp and must change with it. The default token has no stop source and so
    // can never cancel.
    Bytes ranged(std::int64_t lower, std::int64_t upper, std::stop_token stop = {}) {
        return folder.engine->download("disk", "a.bin", upper - lower, 100, 0, false,
                                       RoomEngine::rangedDownload("R1/a.bin", std::nullopt, {lower, upper}), stop);
    }
    ProviderRuntime runtime() { return folder.engine->runtimeState().providers.at("disk"); }
};

// Whether a thread of this process is asleep (blocked on a lock or condition).
bool isBlocked(pid_t tid) {
    // The line reads like "42 (name) S 1 ...". The name may itself contain spaces and parentheses,
    // so the last ')' is the one that closes it, and the state letter stands two characters
    // further on. Text without that shape counts as not blocked.
    const std::string stat = vornhale::testing::readText(fmt::format("/proc/self/task/{}/stat", tid));
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

TEST_F(DownloadStepTest, TransientFailuresAreRetriedAfterGrowingWaits) {
    folder.make();
    // Two failures are cued, so the third attempt succeeds.
    folder.storage->fail(Op::download, ProviderError::rateLimited(), 2);
    auto result = std::async(std::launch::async, [&] { return ranged(10, 20); });

    const double start = folder.clock->now();
    // The wait must be seen before the clock moves. Advanced too early, the clock would already
    // stand at start + 0.7 when the wait began, and its deadline would no longer be the one
    // expected here.
    ASSERT_TRUE(folder.clock->awaitWaitUntil(start + 0.7));
    EXPECT_EQ(folder.storage->calls(Op::download), 1);
    folder.clock->advance(0.7);
    ASSERT_TRUE(folder.clock->awaitWaitUntil(start + 0.7 + 1.4));
    EXPECT_EQ(folder.storage->calls(Op::download), 2);
    folder.clock->advance(1.4);

    EXPECT_EQ(result.get(), Bytes(10, 'a'));
    EXPECT_EQ(folder.storage->calls(Op::download), 3);
    EXPECT_TRUE(folder.events(RoomEvent::Kind::failed).empty());
    // A download that succeeds in the end counts as no failure, however many attempts it took.
    EXPECT_EQ(runtime().failures, 0);
    EXPECT_EQ(folder.engine->runtimeState().downloaded, 10);
    EXPECT_TRUE(folder.engine->runtimeState().transfers.empty());
}

TEST_F(DownloadStepTest, AThirdTransientFailureIsFinalAndLoggedOnce) {
    folder.make();
    folder.storage->fail(Op::download, ProviderError::unavailable("The share went away."), 3);
    auto result = std::async(std::launch::async, [&] { return ranged(0, 10); });
    const double start = folder.clock->now();
    ASSERT_TRUE(folder.clock->awaitWaitUntil(start + 0.7));
    folder.clock->advance(0.7);
    // The second wait doubles the first: 0.7 + 1.4 = 2.1 after the start.
    ASSERT_TRUE(folder.clock->awaitWaitUntil(start + 2.1));
    folder.clock->advance(1.4);

    try {
        result.get();
        FAIL() << "the download succeeded";
    } catch (const ProviderError& e) {
        EXPECT_EQ(e.code(), ProviderError::Code::unavailable);
    }
    EXPECT_EQ(folder.storage->calls(Op::download), 3);
    const auto failed = folder.events(RoomEvent::Kind::failed);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].path, "a.bin");
    EXPECT_EQ(failed[0].detail, ProviderError::unavailable("The share went away.").what());
    // The event carries the 10 bytes asked for, not the file's 100.
    EXPECT_EQ(failed[0].bytes, 10);
    EXPECT_EQ(runtime().failures, 1);
    EXPECT_TRUE(folder.engine->runtimeState().transfers.empty());
}

TEST_F(DownloadStepTest, FinalErrorsAreNotRetried) {
    folder.make();
    struct Case {
        const char* what;
        std::function<void()> cue;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {"a short answer", [&] { folder.storage->shorten(1); }, "The storage returned the wrong amount of data."},
        {"a missing object", [&] { folder.storage->fail(Op::download, ProviderError::notFound()); },
         ProviderError::notFound().what()},
    };
    int calls = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.cue();
        EXPECT_THROW(ranged(0, 10), ProviderError);
        // The storage is shared by the cases, so its count runs on: 1 after the first case, 2
        // after the second. A retry would push it higher.
        EXPECT_EQ(folder.storage->calls(Op::download), ++calls);
        // The second case finds its own detail at the front although the first has already failed,
        // so this relies on events coming newest first.
        EXPECT_EQ(folder.events(RoomEvent::Kind::failed).front().detail, c.detail);
    }
}

TEST_F(DownloadStepTest, PausingWhileWaitingForTheGateFailsOnceTheSlotComes) {
    // With a single slot, the held first download keeps the second one waiting inside the engine,
    // before it reaches the storage.
    folder.options.downloadConcurrency = 1;
    folder.make();
    folder.storage->hold();
    auto first = std::async(std::launch::async, [&] { return ranged(0, 10); });
    ASSERT_TRUE(folder.storage->awaitWaiting(1));

    std::atomic<pid_t> tid{0};
    auto second = std::async(std::launch::async, [&] {
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        return ranged(10, 20);
    });
    // The id is 0 until the second thread has stored it. The storage cannot signal this wait, as
    // the request never gets there, so the thread's own state is polled.
    ASSERT_TRUE(vornhale::testing::eventually([&] { return tid != 0 && isBlocked(tid); }));
    folder.setPaused(true);
    // Pausing alone does not wake the waiting download; it fails after the first gives up the
    // slot. The first, already at the storage, still completes.
    EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    folder.storage->release();

    EXPECT_EQ(first.get(), Bytes(10, 'a'));
    EXPECT_EQ(errorKind([&] { second.get(); }), EngineError::Kind::networkPaused);
    EXPECT_EQ(folder.storage->calls(Op::download), 1);
    EXPECT_EQ(runtime().failures, 0);
    EXPECT_TRUE(folder.events(RoomEvent::Kind::failed).empty());
    EXPECT_EQ(errorKind([&] { ranged(0, 10); }), EngineError::Kind::networkPaused);
}

TEST_F(DownloadStepTest, DownloadsOfOneFileShareOneTransfer) {
    folder.make();
    folder.storage->hold();
    auto a = std::async(std::launch::async, [&] { return ranged(0, 10); });
    auto b = std::async(std::launch::async, [&] { return ranged(10, 30); });
    ASSERT_TRUE(folder.storage->awaitWaiting(2));

    auto state = folder.engine->runtimeState();
    ASSERT_EQ(state.transfers.size(), 1u);
    // Both ranges belong to the 100-byte file, so the transfer shows that total and counts two
    // requests, rather than showing 10 or 20 bytes.
    const Transfer t = state.transfers.begin()->second;
    EXPECT_EQ(t.direction, Transfer::Direction::down);
    EXPECT_EQ(t.name, "a.bin");
    EXPECT_EQ(t.providerID, "disk");
    EXPECT_EQ(t.total, 100);
    EXPECT_EQ(state.transferRequests.at(t.id), 2);

    folder.storage->release();
    a.get();
    b.get();
    EXPECT_TRUE(folder.engine->runtimeState().transfers.empty());
    EXPECT_TRUE(folder.engine->runtimeState().transferRequests.empty());
}

TEST_F(DownloadStepTest, APackedDownloadHasATransferOfItsOwn) {
    folder.make();
    folder.storage->hold();
    auto whole = std::async(std::launch::async, [&] {
        // Both downloads read the same object, yet this one is listed separately and has no
        // request count. Its total of 100 comes from the byte count, the size after it being 0.
        return folder.engine->download("disk", "3 small files", 100, 0, 0, true,
                                       RoomEngine::wholeDownload("R1/a.bin", std::nullopt));
    });
    auto part = std::async(std::launch::async, [&] { return ranged(0, 10); });
    ASSERT_TRUE(folder.storage->awaitWaiting(2));
    const auto state = folder.engine->runtimeState();
    ASSERT_EQ(state.transfers.size(), 2u);
    bool found = false;
    for (const auto& [id, t] : state.transfers) {
        if (t.name != "3 small files") continue;
        found = true;
        EXPECT_EQ(t.total, 100);
        EXPECT_EQ(t.done, 0);
        EXPECT_FALSE(state.transferRequests.contains(id));
    }
    EXPECT_TRUE(found);
    folder.storage->release();
    EXPECT_EQ(whole.get().size(), 100u);
    part.get();
    EXPECT_TRUE(folder.engine->runtimeState().transfers.empty());
}

TEST_F(DownloadStepTest, ACancelledDownloadLeavesNoFailure) {
    folder.make();
    folder.storage->hold();
    std::stop_source stop;
    auto result = std::async(std::launch::async, [&] { return ranged(0, 10, stop.get_token()); });
    ASSERT_TRUE(folder.storage->awaitWaiting(1));
    stop.request_stop();
    // The storage is still held here, so the cancelled download has to end without waiting for its
    // answer.
    EXPECT_THROW(result.get(), OperationCancelled);
    folder.storage->release();
    EXPECT_TRUE(folder.events(RoomEvent::Kind::failed).empty());
    EXPECT_EQ(runtime().failures, 0);
    EXPECT_EQ(folder.storage->requests().size(), 1u);
    EXPECT_TRUE(folder.engine->runtimeState().transfers.empty());
}

TEST_F(DownloadStepTest, OnlyLargeSlowAnswersMeasureTheSpeed) {
    const std::string big(2 * 1048576, 'b');
    folder.putObject("R1/big.bin", big);
    folder.make();
    const double before = runtime().downloadSpeed;

    folder.engine->download("disk", "big.bin", 100, 100, 0, false,
                            RoomEngine::rangedDownload("R1/big.bin", std::nullopt, {0, 100}));
    // Exact equality is meant: a 100-byte answer must leave the estimate untouched.
    EXPECT_EQ(runtime().downloadSpeed, before);

    // The delay is a lower bound on the time taken. A slower machine only lowers the measured
    // speed, so the upper limit below still holds.
    folder.storage->cue(Op::download, FaultyStorage::Delay{std::chrono::milliseconds(100)});
    const Bytes data = folder.engine->download("disk", "big.bin", 2 * 1048576, 0, 0, true,
                                               RoomEngine::wholeDownload("R1/big.bin", std::nullopt));
    EXPECT_EQ(data.size(), big.size());
    const double after = runtime().downloadSpeed;
    EXPECT_NE(after, before);
    // The new estimate leans on the old one: 0.7 old + 0.3 measured, measured at most 20 MiB/s here.
    EXPECT_GT(after, 0.7 * before);
    // 2 MiB in at least 0.1 s is at most 20971520 bytes per second, of which 0.3 is 6291456. The
    // added 1 absorbs rounding.
    EXPECT_LT(after, 0.7 * before + 0.3 * 2 * 1048576 / 0.1 + 1);
}

} // namespace
