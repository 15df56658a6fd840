#pragma once

#include <string_view>

namespace vornhale::collation {

// The order a file browser shows names in, for the current locale: letter
// case ignored, runs of digits compared by their value ("file2" before
// "file10"). Gives a negative number, zero or a positive number as `a` sorts
// before, with or after `b`. Safe to call from any thread.
int compareLocalizedStandard(std::string_view a, std::string_view b);

} // namespace vornhale::collation
