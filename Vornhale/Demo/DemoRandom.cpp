/*
 * Turns draws from a single seeded engine into integers, reals and ids. Results depend on the
 * order and number of calls: real takes one draw, uuid two and integer at least one, so an added
 * call shifts every later value.
 */
#include "Vornhale/Demo/DemoRandom.hpp"

#include <limits>

namespace vornhale {

namespace {

constexpr std::uint64_t seed = 0x5652'4e48'414c'4531ULL;

} // namespace

DemoRandom::DemoRandom() : engine_(seed) {}

std::int64_t DemoRandom::integer(std::int64_t lower, std::int64_t upper) {
    const auto span = static_cast<std::uint64_t>(upper - lower) + 1;
    // Rejection keeps every value equally likely (span 0 stands for the whole range).
    if (span == 0) return static_cast<std::int64_t>(engine_());
    // The limit is a multiple of span. For integer(0, 100) span is 101, and draws from the
    // incomplete last group of 101 are repeated, since they would favour the low remainders.
    const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % span;
    std::uint64_t draw = engine_();
    while (draw >= limit) draw = engine_();
    return lower + static_cast<std::int64_t>(draw % span);
}

double DemoRandom::real(double lower, double upper) {
    // Dividing by the largest draw reaches both ends.
    const double unit = static_cast<double>(engine_()) / static_cast<double>(std::numeric_limits<std::uint64_t>::max());
    return lower + (upper - lower) * unit;
}

Uuid DemoRandom::uuid() {
    Uuid id;
    for (int half = 0; half < 2; ++half) {
        const std::uint64_t draw = engine_();
        for (int i = 0; i < 8; ++i) id.bytes[static_cast<std::size_t>(half * 8 + i)] = static_cast<std::uint8_t>(draw >> (56 - 8 * i));
    }
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40); // version 4
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
    return id;
}

} // namespace vornhale
