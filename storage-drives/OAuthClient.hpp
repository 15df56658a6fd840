#pragma once

#include <optional>
#include <string>

namespace vornhale::drives {

// The application's registration at a drive service.
struct OAuthClient {
    std::string clientID;
    std::optional<std::string> clientSecret;
    bool operator==(const OAuthClient&) const = default;
};

} // namespace vornhale::drives
