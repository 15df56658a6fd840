#pragma once

// How often a step runs per second, and sides of a comparison measured in turns.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

namespace vornhale::bench {

// How often `f` runs per second over one round of at least `roundSeconds`, run in batches.
template <typename F> double roundRate(F& f, int batch = 256, double roundSeconds = 0.3) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    long count = 0;
    double elapsed = 0;
    do {
        for (int i = 0; i < batch; ++i) f();
        count += batch;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < roundSeconds);
    return double(count) / elapsed;
}

// The best of five rounds after a warm-up.
template <typename F> double perSecond(F&& f, int warmUp = 1000, int batch = 256, double roundSeconds = 0.3) {
    for (int i = 0; i < warmUp; ++i) f();
    double best = 0;
    for (int round = 0; round < 5; ++round) best = std::max(best, roundRate(f, batch, roundSeconds));
    return best;
}

namespace detail {

template <typename Better>
std::vector<double> bestInTurns(int rounds, const std::vector<std::function<double()>>& sides, Better better) {
    std::vector<double> best(sides.size(), -1);
    for (int round = 0; round < rounds; ++round)
        for (std::size_t turn = 0; turn < sides.size(); ++turn) {
            const std::size_t side = round % 2 == 0 ? turn : sides.size() - 1 - turn;
            const double figure = sides[side]();
            if (figure >= 0 && (best[side] < 0 || better(figure, best[side]))) best[side] = figure;
        }
    return best;
}

} // namespace detail

// The sides of a comparison measured in turns: each round gives every side one go, one after
// the other (every other round in the reverse order, so that no side always follows the same
// one), and a busy spell of the shared machine falls on all of them alike rather than on
// whichever ran then. A go gives its figure, or a negative one when it failed, which is left
// out. These give each side's best figure in the order of `sides`, -1 when none of its goes
// succeeded: the highest of rates, the shortest of times.
inline std::vector<double> bestRatesInTurns(int rounds, const std::vector<std::function<double()>>& sides) {
    return detail::bestInTurns(rounds, sides, [](double a, double b) { return a > b; });
}
inline std::vector<double> bestTimesInTurns(int rounds, const std::vector<std::function<double()>>& sides) {
    return detail::bestInTurns(rounds, sides, [](double a, double b) { return a < b; });
}

} // namespace vornhale::bench
