#pragma once

#include <map>
#include <optional>
#include <stop_token>
#include <string>

#include "storage-drives/DriveService.hpp"
#include "storage-drives/HTTPClient.hpp"

namespace vornhale::drives {

class TokenSource;

// A drive storage's request path: the bearer token on authorized requests, and after a
// 401 one more try with a fresh token.
class AuthorizedHTTP {
public:
    AuthorizedHTTP(HTTPClient& http, TokenSource& tokens, DriveService service)
        : http_(http), tokens_(tokens), service_(service) {}

    // A second 401 is ProviderError::unauthorized ("<name> refuses this sign-in. Sign in to
    // <name> again."); every other status is the answer. A caller's "Authorization" on an
    // authorized request is replaced.
    HTTPResponse send(const std::string& method, const std::string& url, const std::map<std::string, std::string>& headers,
                      const std::optional<Bytes>& body, bool authorized, RedirectPolicy redirects = RedirectPolicy::follow,
                      std::optional<std::int64_t> responseLimit = std::nullopt,
                      const HTTPClient::SentFunction& onSent = {}, std::stop_token stop = {});

private:
    HTTPClient& http_;
    TokenSource& tokens_;
    DriveService service_;
};

} // namespace vornhale::drives
