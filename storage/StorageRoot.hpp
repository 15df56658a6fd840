#pragma once

#include <string>
#include <string_view>

namespace vornhale {

// The top-level folder a kept folder's objects lie under at every storage:
// the folder's name made portable and cut to 64 bytes, then "~" and the first
// six hexadecimal digits of the SHA-256 of its id ("Projects~ba7816" for
// "Projects" with id "abc"). Pure, never fails; derived once when a folder
// configuration is made, so a later rename moves nothing.
std::string makeStorageRoot(std::string_view name, std::string_view id);

} // namespace vornhale
