#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Error.hpp"

namespace vornhale {

// The model's own failures; what() is the text the user sees.
class ModelError : public Error {
public:
    enum class Kind { storageInUse, noStorage, unknownFolder };

    // A storage that still holds `bytes` of files that are only there.
    static ModelError storageInUse(const std::string& name, std::int64_t bytes);
    static ModelError noStorage();
    static ModelError unknownFolder();

    Kind kind() const { return kind_; }

private:
    ModelError(Kind kind, const std::string& message) : Error(message), kind_(kind) {}

    Kind kind_;
};

} // namespace vornhale
