#pragma once

#include <string>

#include "platform/Error.hpp"

namespace vornhale {

// A folder this process cannot serve: no entry in config.json, no manager for its domain,
// being retired, or served by another process.
class Unavailable : public Error {
public:
    explicit Unavailable(const std::string& id, const std::string& why);
};

} // namespace vornhale
