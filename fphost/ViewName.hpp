#pragma once

#include <string_view>

namespace vornhale::fp {

// Whether a name the extension gives an item can stand as one entry of the view: one path
// segment of at most 255 bytes, neither empty nor "." nor "..", with no "/" and no NUL.
// Anything else would name another place than the item, so the view skips it.
bool isViewName(std::string_view name);

} // namespace vornhale::fp
