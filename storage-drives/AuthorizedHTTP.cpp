/*
 * Sends a drive request, adding a bearer token from the token source when the caller asks for
 * authorization. An authorized request goes out at most twice: a 401 to the first try leads to a
 * second token and one resend, and a 401 to that becomes an error.
 */
#include "storage-drives/AuthorizedHTTP.hpp"

#include <algorithm>
#include <cctype>

#include "storage-drives/TokenSource.hpp"
#include "storage/ProviderError.hpp"

namespace vornhale::drives {

namespace {

bool isAuthorization(const std::string& name) {
    // Must stay lower case, since only the other side of the comparison is lowered. The size check
    // comes first because std::equal takes its length from name alone.
    static const std::string wanted = "authorization";
    return name.size() == wanted.size() && std::equal(name.begin(), name.end(), wanted.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

void setBearer(HTTPRequest& request, const std::string& token) {
    // The retry reuses the same request, so the earlier bearer has to go or two Authorization
    // fields would be sent.
    std::erase_if(request.headers, [](const auto& field) { return isAuthorization(field.first); });
    request.headers.emplace_back("Authorization", "Bearer " + token);
}

} // namespace

HTTPResponse AuthorizedHTTP::send(const std::string& method, const std::string& url,
                                  const std::map<std::string, std::string>& headers, const std::optional<Bytes>& body,
                                  bool authorized, RedirectPolicy redirects, std::optional<std::int64_t> responseLimit,
                                  const HTTPClient::SentFunction& onSent, std::stop_token stop) {
    HTTPRequest request{method, url, {headers.begin(), headers.end()}, std::chrono::seconds(60)};
    if (!authorized) return http_.send(request, body, redirects, responseLimit, onSent, stop);
    auto token = tokens_.accessToken(std::nullopt, stop);
    setBearer(request, token);
    auto response = http_.send(request, body, redirects, responseLimit, onSent, stop);
    if (response.status != 401) return response;
    // Passing the refused token tells the source which one failed; the first call had none to
    // name. Body and onSent are used again for the resend.
    setBearer(request, tokens_.accessToken(token, stop));
    response = http_.send(request, body, redirects, responseLimit, onSent, stop);
    if (response.status == 401) {
        auto name = displayName(service_);
        throw ProviderError::unauthorized(name + " refuses this sign-in. Sign in to " + name + " again.");
    }
    return response;
}

} // namespace vornhale::drives
