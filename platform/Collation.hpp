#pragma once

#include <string>
#include <string_view>

namespace vornhale::collation {

// The order a file browser shows names in, for the current locale: letter
// case ignored, runs of digits compared by their value ("file2" before
// "file10"). Gives a negative number, zero or a positive number as `a` sorts
// before, with or after `b`. Safe to call from any thread.
int compareLocalizedStandard(std::string_view a, std::string_view b);

// The bytes that order names as compareLocalizedStandard does when compared as bytes, equal
// for names it finds equal: made once per name, they let a long listing be sorted without
// collating every pair again.
std::string sortKeyLocalizedStandard(std::string_view name);

} // namespace vornhale::collation
