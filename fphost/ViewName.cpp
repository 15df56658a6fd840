/*
 * Judges a name by its bytes alone, without looking at any file system.
 */
#include "fphost/ViewName.hpp"

namespace vornhale::fp {

bool isViewName(std::string_view name) {
    constexpr std::size_t longestName = 255;
    if (name.empty() || name.size() > longestName || name == "." || name == "..")
        return false;
    // The explicit length 2 keeps the NUL in the set; a plain literal would end before it.
    return name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

} // namespace vornhale::fp
