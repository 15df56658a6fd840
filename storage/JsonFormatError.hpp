#pragma once

#include <string>

#include "platform/Error.hpp"

namespace vornhale {

// A stored JSON record or a configuration that cannot be read: a required key missing or
// null, or a value of the wrong JSON type. The message names the key.
class JsonFormatError : public Error {
public:
    explicit JsonFormatError(const std::string& message) : Error(message) {}
};

} // namespace vornhale
