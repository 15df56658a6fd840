#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Error.hpp"
#include "storage/StorageProvider.hpp"

namespace vornhale::drives {

// Whether a redirect is followed or handed back as the answer.
enum class RedirectPolicy { follow, stop };

struct HTTPResponse {
    int status = 0;
    // Names lower-cased; of two names that differ only in case, the later wins.
    std::map<std::string, std::string> headers;
    Bytes body;

    // The value under the lower-cased name, or none.
    std::optional<std::string> header(std::string_view name) const;
};

// A request as the caller builds it.
struct HTTPRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    // The longest wait without a byte moving.
    std::chrono::seconds timeout{60};
};

// The drive storages' HTTP client over libcurl: one share handle (connections, DNS, TLS
// sessions) for every request of one owner. Every HTTP status is an answer, never an
// error. It follows redirects itself (at most ten hops) so that it decides which request
// headers a new origin gets.
class HTTPClient {
public:
    // Body bytes sent so far for one request (a running total). Called on the sending thread.
    using SentFunction = std::function<void(std::int64_t sent)>;

    // What an error page may bring; the rest is not read.
    static constexpr std::int64_t errorBodyLimit = 64 * 1024;
    // What a successful answer may bring when the caller set no limit.
    static constexpr std::int64_t defaultResponseLimit = 16LL * 1024 * 1024;
    static constexpr int maxRedirects = 10;
    static constexpr const char* tooMuchData = "The service sent more data than was asked for.";

    HTTPClient();
    ~HTTPClient();
    HTTPClient(const HTTPClient&) = delete;
    HTTPClient& operator=(const HTTPClient&) = delete;

    // Blocks the calling thread until the exchange is over; callable from many threads at
    // once. Throws OperationCancelled on a stop, ProviderError::other when a 2xx body passes
    // the limit, ProviderError::unavailable for a transport failure.
    HTTPResponse send(const HTTPRequest& request, const std::optional<Bytes>& body = std::nullopt,
                      RedirectPolicy redirects = RedirectPolicy::follow,
                      std::optional<std::int64_t> responseLimit = std::nullopt, const SentFunction& onSent = {},
                      std::stop_token stop = {});

private:
    struct Share;
    HTTPResponse attempt(const HTTPRequest& request, const std::optional<Bytes>& body, std::int64_t limit,
                         const SentFunction& onSent, std::stop_token stop, std::string& location);
    std::unique_ptr<Share> share_;
};

// "Range" = "bytes=<lower>-<upper - 1>"; never called with an empty range.
std::map<std::string, std::string> rangeHeaders(ByteRange range);

// Whether two URLs have the same scheme, host and port as written (an absent port equals
// only an absent one); false when either does not parse.
bool sameOrigin(const std::string& a, const std::string& b);

// `reference` read relative to `base`, in absolute form; nothing when it is no URL.
std::optional<std::string> resolvedURL(const std::string& base, const std::string& reference);

// The URL without its query and fragment, for logs and messages: a session URL's query
// is a capability.
std::string urlForLog(std::string_view url);

} // namespace vornhale::drives
