#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <QString>

namespace vornhale::views {

// A count with the current locale's digit grouping ("1,234").
QString groupedCount(std::int64_t count);
// Bytes as the shared byte-count formatter writes them, a negative count as 0.
QString sizeText(std::int64_t bytes);
// The names joined as alternatives by the locale's list format ("a or b", "a, b, or c").
QString alternatives(const std::vector<std::string>& names);

} // namespace vornhale::views
