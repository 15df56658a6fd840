#pragma once

#include <cstdint>
#include <random>

#include "platform/Uuid.hpp"

namespace vornhale {

// The one random source of demo mode. Seeded with a fixed constant and never again, so the
// same calls give the same world in every process, while each new draw still differs from
// the last. Real ids never come from here.
class DemoRandom {
public:
    DemoRandom();

    // Uniform over [lower, upper], both included.
    std::int64_t integer(std::int64_t lower, std::int64_t upper);
    double real(double lower, double upper);
    // A version-4 UUID made of two draws.
    Uuid uuid();

private:
    std::mt19937_64 engine_;
};

} // namespace vornhale
