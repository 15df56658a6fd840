#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornhale {

// A user name and password given for one challenge.
struct HTTPCredential {
    std::string user;
    std::string password;
    bool operator==(const HTTPCredential&) const = default;
};

// One challenge of a WWW-Authenticate header: its scheme as written and its
// parameters, names in lower case, quoted values unquoted.
struct HTTPChallenge {
    std::string scheme;
    std::map<std::string, std::string> parameters;
    bool operator==(const HTTPChallenge&) const = default;

    // Every challenge of one header value ("Digest realm=\"a\", qop=\"auth\", Basic realm=\"b\"").
    static std::vector<HTTPChallenge> parse(std::string_view headerValue);
};

// The Authorization value answering a Basic challenge.
std::string basicAuthorization(const HTTPCredential& credential);

// Answers to Digest challenges (MD5 and SHA-256, with or without "-sess", qop "auth"
// or none).
class DigestAuthorization {
public:
    // Whether the challenge can be answered: a known algorithm, a nonce and a qop that
    // offers "auth" when one is given.
    static bool canAnswer(const HTTPChallenge& challenge);

    // The Authorization value for the request's method and target (path and query as
    // sent), with a fresh client nonce; none when the challenge cannot be answered.
    static std::optional<std::string> answer(const HTTPChallenge& challenge, const HTTPCredential& credential,
                                             std::string_view method, std::string_view target);

    // The same with the client nonce and count given: the response is then fixed.
    static std::optional<std::string> answer(const HTTPChallenge& challenge, const HTTPCredential& credential,
                                             std::string_view method, std::string_view target,
                                             std::string_view clientNonce, unsigned nonceCount);

    // The "response" value alone, as lower-case hex.
    static std::optional<std::string> response(const HTTPChallenge& challenge, const HTTPCredential& credential,
                                               std::string_view method, std::string_view target,
                                               std::string_view clientNonce, unsigned nonceCount);
};

} // namespace vornhale
