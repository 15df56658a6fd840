#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/Error.hpp"
#include "storage-drives/FormEncoding.hpp"

namespace vornhale::drives {

class HTTPClient;

// The answer of a successful token request; members not listed are ignored.
struct TokenResponse {
    std::string accessToken;
    std::optional<std::int64_t> expiresIn;
    std::optional<std::string> refreshToken;
    std::optional<std::string> scope;
    std::optional<std::string> idToken;

    // Nothing for a body that is not JSON, lacks "access_token", or mistypes a member
    // ("expires_in" must be a whole number).
    static std::optional<TokenResponse> fromJson(const Bytes& body);
};

// The service's own OAuth error. Its text names only the code: the token source and the
// sign-in turn it into their own messages.
class OAuthFailure : public Error {
public:
    OAuthFailure(std::string code, std::string detail, int status);
    const std::string& code() const noexcept { return code_; }
    const std::string& detail() const noexcept { return detail_; }
    int status() const noexcept { return status_; }

private:
    std::string code_;
    std::string detail_;
    int status_;
};

namespace OAuthRequests {

// Posts the form to the token endpoint. Throws OAuthFailure for an OAuth error body,
// ProviderError::rateLimited for a 429 without one, ProviderError::unavailable for any
// other answer, and the client's own errors unchanged. Neither the form nor the answer
// is ever logged.
TokenResponse tokenRequest(const FormPairs& form, const std::string& tokenURL, HTTPClient& http,
                           std::stop_token stop = {});

// base64url without padding of `byteCount` secure random bytes (32 give 43 characters).
std::string randomURLSafe(std::size_t byteCount);

// The S256 challenge of a PKCE verifier.
std::string codeChallenge(const std::string& verifier);

} // namespace OAuthRequests

} // namespace vornhale::drives
