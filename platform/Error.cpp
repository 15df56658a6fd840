/*
 * Turns errno values into typed exceptions and symbolic names.
 */
#include "platform/Error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace vornhale {

// The base is built first, so context is still whole when formatted and is moved from only
// afterwards.
PosixError::PosixError(std::string context, int code)
    : Error(fmt::format("{}: {}", context, std::strerror(code))), context_(std::move(context)), code_(code) {}

void throwErrno(const std::string& context) { throw PosixError(context, errno); }

std::string errnoName(int code) {
    if (const char* name = strerrorname_np(code)) return name;
    return "E" + std::to_string(code);
}

} // namespace vornhale
