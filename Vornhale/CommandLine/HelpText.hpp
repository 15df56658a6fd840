#pragma once

#include <string_view>

namespace vornhale::CommandLineInterface {

// What `vornhale help` prints, without its final newline: the columns line up because the
// command's name is eight letters.
extern const std::string_view helpText;

} // namespace vornhale::CommandLineInterface
