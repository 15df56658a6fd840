#pragma once

// Jobs spread over a few threads, as the storages' callers run them.

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace vornhale::bench {

// Runs `count` jobs, `atOnce` threads taking the next job number each; gives the wall time
// in seconds.
template <typename Job> double inParallel(int atOnce, int count, Job job) {
    std::atomic<int> next{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int w = 0; w < atOnce; ++w)
        workers.emplace_back([&] {
            for (int i; (i = next++) < count;) job(i);
        });
    for (auto& t : workers) t.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace vornhale::bench
