#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/Error.hpp"
#include "storage-http/HTTPAuthentication.hpp"
#include "storage/StorageProvider.hpp"

namespace vornhale {

// The header fields of a response, in the order received.
struct HTTPHeaders {
    std::vector<std::pair<std::string, std::string>> fields;

    // The first value of the named field (names compare without case), or none.
    std::optional<std::string> value(std::string_view name) const;
    std::vector<std::string> values(std::string_view name) const;
    bool operator==(const HTTPHeaders&) const = default;
};

// The HTTP client of the S3 and WebDAV storages, one per provider, over libcurl. It
// never follows a redirect and never judges a status: every HTTP answer comes back as
// a Response. It throws for a transport failure, a body over the limit, an answer that
// is not HTTP, and a stop.
class HTTPClient {
public:
    // A complete request: the client adds nothing to it but what HTTP/1.1 itself needs.
    struct Request {
        std::string method = "GET";
        std::string url;
        std::vector<std::pair<std::string, std::string>> headers;
        // The longest wait for more data (and for the connection).
        std::chrono::milliseconds timeout = std::chrono::seconds(300);
    };

    struct Response {
        int status = 0;
        HTTPHeaders http;
        Bytes body;
    };

    // The request body: bytes held in memory, a local file streamed from disk (its
    // length when sending starts), or none.
    struct Body {
        struct Data {
            Bytes bytes;
        };
        struct File {
            std::filesystem::path path;
        };
        struct None {};
        std::variant<Data, File, None> content = None{};

        static Body data(Bytes bytes) { return Body{Data{std::move(bytes)}}; }
        static Body file(std::filesystem::path path) { return Body{File{std::move(path)}}; }
        static Body none() { return Body{}; }
    };

    // The response whose body passed the caller's limit; status 0 when no HTTP answer
    // had arrived. Never carries a partial body.
    class BodyLimitExceeded : public Error {
    public:
        explicit BodyLimitExceeded(int status);
        int status() const noexcept { return status_; }

    private:
        int status_;
    };

    // Asked once, on the thread calling send, for a 401 that offers Basic or Digest:
    // the scheme ("Basic", "Digest") to the credential, or none.
    using CredentialProvider = std::function<std::optional<HTTPCredential>(const std::string& scheme)>;
    // Request-body bytes sent so far for one request (a total, not an increment). Called
    // on the client's own thread; must not block.
    using SentFunction = std::function<void(std::int64_t sent)>;

    // Bodies of requests that set no limit of their own stop here.
    static constexpr std::int64_t defaultBodyLimit = StorageProvider::wholeObjectLimit;
    static constexpr const char* tooMuchData = "The service sent more data than was asked for.";

    // TLS is always verified against the system's store; `extraCAFile` adds
    // certificates to trust besides.
    explicit HTTPClient(int maxConnectionsPerHost, CredentialProvider credential = {},
                        std::optional<std::filesystem::path> extraCAFile = std::nullopt);
    ~HTTPClient();
    HTTPClient(const HTTPClient&) = delete;
    HTTPClient& operator=(const HTTPClient&) = delete;

    // Blocks until the exchange is over; callable from any number of threads at once.
    // A stop throws OperationCancelled; one asked before the request was registered
    // starts nothing. A 401 to the first attempt that offers Digest or Basic (Digest
    // preferred) is answered once with the provider's credential; that answer is final.
    Response send(const Request& request, const Body& body = Body::none(),
                  std::optional<std::int64_t> bodyLimit = std::nullopt, const SentFunction& onSent = {},
                  std::stop_token stop = {});

private:
    struct Exchange;
    class Engine;
    Response attempt(const Request& request, const Body& body, std::optional<std::int64_t> bodyLimit,
                     const SentFunction& onSent, std::stop_token stop,
                     const std::optional<std::string>& authorization);

    CredentialProvider credential_;
    std::optional<std::filesystem::path> extraCAFile_;
    // Lanes, each a multi handle with its own thread: one thread copying every body of
    // several large transfers bounds them all.
    std::vector<std::unique_ptr<Engine>> engines_;
};

} // namespace vornhale
