#include "Vornhale/UI/SaturatingSum.hpp"

#include <limits>

namespace vornhale::ui {

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::int64_t saturatingSum(std::span<const std::int64_t> values) {
    // Added in order, each step held at the limits: a huge count then a huge negative one ends
    // near zero only if the first did not already pass the limit, which real counts never do.
    std::int64_t sum = 0;
    for (const std::int64_t value : values) sum = saturatingAdd(sum, value);
    return sum;
}

std::int64_t saturatingSum(std::initializer_list<std::int64_t> values) {
    return saturatingSum(std::span<const std::int64_t>(values.begin(), values.size()));
}

} // namespace vornhale::ui
