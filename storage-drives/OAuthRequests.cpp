#include "storage-drives/OAuthRequests.hpp"

#include <nlohmann/json.hpp>

#include "platform/Base64.hpp"
#include "platform/SecureRandom.hpp"
#include "platform/Sha256.hpp"
#include "storage-drives/HTTPClient.hpp"
#include "storage-drives/RetryAfter.hpp"
#include "storage/ProviderError.hpp"

namespace vornhale::drives {

namespace {

std::string urlSafe(const Bytes& bytes) {
    std::string text = base64::encode(bytes);
    std::string out;
    for (char c : text) {
        if (c == '=') continue;
        out.push_back(c == '+' ? '-' : c == '/' ? '_' : c);
    }
    return out;
}

std::optional<nlohmann::json> parsedObject(const Bytes& body) {
    auto value = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

// A member that must be a string when present; false when it is there with another type.
bool readText(const nlohmann::json& object, const char* name, std::optional<std::string>& out) {
    auto found = object.find(name);
    if (found == object.end()) return true;
    if (!found->is_string()) return false;
    out = found->get<std::string>();
    return true;
}

} // namespace

std::optional<TokenResponse> TokenResponse::fromJson(const Bytes& body) {
    auto object = parsedObject(body);
    if (!object) return std::nullopt;
    TokenResponse response;
    std::optional<std::string> access;
    if (!readText(*object, "access_token", access) || !access) return std::nullopt;
    response.accessToken = *access;
    if (auto expires = object->find("expires_in"); expires != object->end()) {
        if (!expires->is_number_integer()) return std::nullopt;
        response.expiresIn = expires->get<std::int64_t>();
    }
    if (!readText(*object, "refresh_token", response.refreshToken) || !readText(*object, "scope", response.scope) ||
        !readText(*object, "id_token", response.idToken))
        return std::nullopt;
    return response;
}

OAuthFailure::OAuthFailure(std::string code, std::string detail, int status)
    : Error("The sign-in service refused the request (" + code + ")."), code_(std::move(code)),
      detail_(std::move(detail)), status_(status) {}

namespace OAuthRequests {

TokenResponse tokenRequest(const FormPairs& form, const std::string& tokenURL, HTTPClient& http, std::stop_token stop) {
    HTTPRequest request{"POST", tokenURL,
                        {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}},
                        std::chrono::seconds(60)};
    std::string encoded = formEncoded(form);
    auto response = http.send(request, Bytes(encoded.begin(), encoded.end()), RedirectPolicy::follow, std::nullopt,
                              {}, stop);
    if (response.status == 200)
        if (auto token = TokenResponse::fromJson(response.body)) return *token;
    if (auto object = parsedObject(response.body)) {
        std::optional<std::string> code, description;
        if (readText(*object, "error", code) && code) {
            readText(*object, "error_description", description);
            throw OAuthFailure(*code, description.value_or(*code), response.status);
        }
    }
    if (response.status == 429) throw ProviderError::rateLimited(retryAfterDelay(response.header("Retry-After")));
    throw ProviderError::unavailable("The sign-in service answered with HTTP " + std::to_string(response.status) + ".");
}

std::string randomURLSafe(std::size_t byteCount) { return urlSafe(secureRandomBytes(byteCount)); }

std::string codeChallenge(const std::string& verifier) {
    auto digest = Sha256::digest(verifier.data(), verifier.size());
    return urlSafe(Bytes(digest.begin(), digest.end()));
}

} // namespace OAuthRequests

} // namespace vornhale::drives
