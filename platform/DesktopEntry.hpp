#pragma once

#include <string>

namespace vornhale::desktop {

// A program path as one argument of a desktop entry's Exec key: quoted where it holds a
// reserved character, with the quoting's escapes, then escaped as a string value. Throws
// Error for a path holding a control character, which no quoting keeps on its one line;
// `what` names the entry in that message.
std::string execArgument(const std::string& path, const std::string& what);

} // namespace vornhale::desktop
