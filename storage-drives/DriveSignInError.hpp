#pragma once

#include <string>

#include "platform/Error.hpp"

namespace vornhale::drives {

// The errors of a drive sign-in; what() is the text the user sees, payload() what it carries.
class DriveSignInError : public Error {
public:
    enum class Case { listenerFailed, denied, authorizationFailed, tokenExchangeFailed, missingPermission, timedOut, missingRefreshToken };

    DriveSignInError(Case which, std::string payload = {});
    Case which() const noexcept { return which_; }
    const std::string& payload() const noexcept { return payload_; }
    bool operator==(const DriveSignInError& other) const { return which_ == other.which_ && payload_ == other.payload_; }

private:
    Case which_;
    std::string payload_;
};

} // namespace vornhale::drives
