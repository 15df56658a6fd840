#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vornhale::settingstext {

// White space and line breaks as Unicode's White_Space property has them.
std::string trim(std::string_view text);
// Pieces between runs of white space, empty pieces dropped.
std::vector<std::string> split(std::string_view text);
bool hasWhiteSpace(std::string_view text);
// U+000A to U+000D, U+0085, U+2028, U+2029.
bool hasLineBreak(std::string_view text);

} // namespace vornhale::settingstext
