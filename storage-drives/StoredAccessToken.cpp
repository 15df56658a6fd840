/*
 * Converts an access token to and from its JSON text and supplies the clock its expiry is measured
 * against.
 */
#include "storage-drives/StoredAccessToken.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

namespace vornhale::drives {

std::string StoredAccessToken::jsonText() const { return nlohmann::json{{"token", token}, {"expiresAt", expiresAt}}.dump(); }

std::optional<StoredAccessToken> StoredAccessToken::fromJsonText(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto value = nlohmann::json::parse(*text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    auto token = value.find("token");
    auto expiresAt = value.find("expiresAt");
    // A whole-number expiry passes too, as is_number covers integers and floats.
    if (token == value.end() || !token->is_string() || expiresAt == value.end() || !expiresAt->is_number())
        return std::nullopt;
    return StoredAccessToken{token->get<std::string>(), expiresAt->get<double>()};
}

// Keeps the fraction of a second and uses the same scale as expiresAt, so usable can subtract the
// two.
double StoredAccessToken::now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

} // namespace vornhale::drives
