#pragma once

#include <cstddef>

#include "platform/Error.hpp"

namespace vornhale {

// `size` bytes from the kernel's cryptographically strong source; throws PosixError.
Bytes secureRandomBytes(std::size_t size);

} // namespace vornhale
