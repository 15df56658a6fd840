#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/Error.hpp"

namespace vornhale::base64 {

// Standard alphabet with "=" padding, no line breaks.
std::string encode(const Bytes& data);
// Strict: only the standard alphabet, complete padding, no blanks; anything else gives nothing.
std::optional<Bytes> decode(std::string_view text);

} // namespace vornhale::base64
