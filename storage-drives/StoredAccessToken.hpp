#pragma once

#include <optional>
#include <string>

namespace vornhale::drives {

// An access token with its expiry (seconds since 1970, UTC), as kept in memory and, as
// compact JSON {"token","expiresAt"}, in the keychain.
struct StoredAccessToken {
    // A token is handed out only while its expiry is more than this far away.
    static constexpr double usableMargin = 60;
    // The lifetime of a new token whose reply names none.
    static constexpr double defaultLifetime = 3600;

    std::string token;
    double expiresAt = 0;

    bool operator==(const StoredAccessToken&) const = default;

    std::string jsonText() const;
    // Nothing for absent text, text that is not JSON, or a missing or mistyped member.
    static std::optional<StoredAccessToken> fromJsonText(const std::optional<std::string>& text);

    bool usable(double now) const { return expiresAt - now > usableMargin; }
    static double now();
};

} // namespace vornhale::drives
