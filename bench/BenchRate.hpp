#pragma once

// How often a step runs per second: the best of five rounds after a warm-up.

#include <algorithm>
#include <chrono>

namespace vornhale::bench {

template <typename F> double perSecond(F&& f, int warmUp = 1000, int batch = 256, double roundSeconds = 0.3) {
    using Clock = std::chrono::steady_clock;
    for (int i = 0; i < warmUp; ++i) f();
    double best = 0;
    for (int round = 0; round < 5; ++round) {
        const auto start = Clock::now();
        long count = 0;
        double elapsed = 0;
        do {
            for (int i = 0; i < batch; ++i) f();
            count += batch;
            elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        } while (elapsed < roundSeconds);
        best = std::max(best, double(count) / elapsed);
    }
    return best;
}

} // namespace vornhale::bench
