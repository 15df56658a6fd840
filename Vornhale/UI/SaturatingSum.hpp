#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>

namespace vornhale::ui {

// Byte counts come from status files a damaged engine or disk may fill with anything: sums of
// them stop at the 64-bit limits instead of overflowing.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b);
std::int64_t saturatingSum(std::span<const std::int64_t> values);
std::int64_t saturatingSum(std::initializer_list<std::int64_t> values);

} // namespace vornhale::ui
