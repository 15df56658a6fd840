/*
 * Exercises the cache with resolvers that block, so that lookups overlap while a run is still
 * going. Each test starts callers on their own threads, sleeps briefly so that they reach the
 * cache, acts, and then opens the gate. The number of resolver runs shows which callers shared
 * one, and a later lookup with another resolver shows whether a result was kept.
 */
#include "storage-drives/FolderCache.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace vornhale::drives {
namespace {

using namespace std::chrono_literals;

// A resolver that counts its runs and waits until the test lets it finish.
struct Gate {
    std::atomic<int> runs{0};
    std::promise<void> open;
    // A shared future lets several runs wait on one promise, and a run that starts after the
    // opening passes straight through.
    std::shared_future<void> opened = open.get_future().share();
    FolderCache<std::string>::Resolver resolver(std::string value) {
        // The lambda holds a pointer to the gate, so the gate must outlive the runs it hands out.
        return [this, value](std::stop_token) -> std::optional<std::string> {
            ++runs;
            opened.wait();
            return value;
        };
    }
};

TEST(FolderCache, SimultaneousLookupsShareOneRunPerKindOfLookup) {
    FolderCache<std::string> cache;
    Gate gate;
    auto a = std::async(std::launch::async, [&] { return cache.value("x/y", true, gate.resolver("id1")); });
    auto b = std::async(std::launch::async, [&] { return cache.value("x/y", true, gate.resolver("id2")); });
    auto c = std::async(std::launch::async, [&] { return cache.value("x/y", false, gate.resolver("id3")); });
    std::this_thread::sleep_for(50ms);
    // The lookups passing true share a run, and the one passing false has its own, which makes two
    // runs for three callers.
    EXPECT_EQ(gate.runs, 2);
    gate.open.set_value();
    // Whichever of the two callers came first supplied the resolver, so the value may be id1 or
    // id2 and only their equality is certain.
    EXPECT_EQ(a.get(), b.get());
    c.get();
    std::atomic<int> later{0};
    cache.value("x/y", true, [&](std::stop_token) -> std::optional<std::string> { ++later; return "new"; });
    EXPECT_EQ(later, 0); // known now
}

TEST(FolderCache, AResultFoundAcrossAResetReachesItsCallersButIsNotKept) {
    FolderCache<std::string> cache;
    Gate gate;
    auto a = std::async(std::launch::async, [&] { return cache.value("p", false, gate.resolver("old")); });
    std::this_thread::sleep_for(30ms);
    // The reset has to fall while the resolver still waits at the gate, which is why the gate
    // opens only afterwards.
    cache.reset();
    gate.open.set_value();
    EXPECT_EQ(a.get(), "old");
    EXPECT_EQ(cache.value("p", false, [](std::stop_token) -> std::optional<std::string> { return "fresh"; }), "fresh");
}

TEST(FolderCache, NothingFoundAndFailuresAreNotKept) {
    FolderCache<std::string> cache;
    EXPECT_FALSE(cache.value("p", false, [](std::stop_token) -> std::optional<std::string> { return std::nullopt; }));
    EXPECT_THROW(cache.value("p", false, [](std::stop_token) -> std::optional<std::string> { throw std::runtime_error("x"); }),
                 std::runtime_error);
    // This resolver runs only because neither the empty answer nor the exception was stored under
    // the same key.
    EXPECT_EQ(cache.value("p", false, [](std::stop_token) -> std::optional<std::string> { return "id"; }), "id");
}

TEST(FolderCache, AStoppedCallerLeavesWhileTheRunGoesOnForOthers) {
    FolderCache<std::string> cache;
    Gate gate;
    std::stop_source stop;
    auto leaving = std::async(std::launch::async, [&] { return cache.value("p", true, gate.resolver("id"), stop.get_token()); });
    auto staying = std::async(std::launch::async, [&] { return cache.value("p", true, gate.resolver("id")); });
    std::this_thread::sleep_for(30ms);
    stop.request_stop();
    // The gate is still closed here, so the stopped caller must leave without waiting for the run
    // to end.
    EXPECT_THROW(leaving.get(), OperationCancelled);
    gate.open.set_value();
    EXPECT_EQ(staying.get(), "id");
    EXPECT_EQ(gate.runs, 1);
}

} // namespace
} // namespace vornhale::drives
