#include "storage-http/HTTPErrors.hpp"

#include <chrono>

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace vornhale {
namespace {

using Code = ProviderError::Code;

struct StatusCase {
    int status;
    std::optional<double> retryAfter;
    std::optional<std::string> location;
    ProviderError expected;
};

TEST(ProviderErrorForStatus, FollowsTheTable) {
    const std::vector<StatusCase> cases = {
        {503, 10.0, {}, ProviderError::rateLimited(10.0)},
        {429, {}, {}, ProviderError::rateLimited()},
        {507, {}, {}, ProviderError::quotaExceeded()},
        {401, {}, {}, ProviderError::unauthorized("msg")},
        {403, {}, {}, ProviderError::unauthorized("msg")},
        {302, {}, std::string("https://dav.example/final/"),
         ProviderError::invalidConfiguration(
             "The server redirects to https://dav.example/final/; use the final address instead. (HTTP 302)")},
        {301, {}, {}, ProviderError::invalidConfiguration("The server redirects; use the final address instead. (HTTP 301)")},
        {408, {}, {}, ProviderError::unavailable("msg")},
        {500, {}, {}, ProviderError::unavailable("msg")},
        {599, {}, {}, ProviderError::unavailable("msg")},
        {404, {}, {}, ProviderError::other("msg")},
        {400, {}, {}, ProviderError::other("msg")},
        {200, {}, {}, ProviderError::other("msg")},
    };
    for (const auto& c : cases) EXPECT_EQ(providerError(c.status, "msg", c.retryAfter, c.location), c.expected) << c.status;
}

TEST(ProviderErrorForStatus, QuotesARedirectWithoutItsSecrets) {
    struct Case {
        std::string location, shown;
    };
    const std::vector<Case> cases = {
        {"https://user:secret@dav.example/final/?X-Amz-Signature=abc#top", "https://dav.example/final/"},
        {"http://token@host:8080/a?b", "http://host:8080/a"},
        {"https://host/p@q/r", "https://host/p@q/r"}, // an "@" in the path is not user information
        {"//user@host/path", "//host/path"},
        {"/relative/path?sig=1", "/relative/path"},
        {"https://host", "https://host"},
    };
    for (const auto& c : cases) {
        auto error = providerError(307, "", std::nullopt, c.location);
        EXPECT_EQ(error.detail(), "The server redirects to " + c.shown + "; use the final address instead. (HTTP 307)")
            << c.location;
    }
}

TEST(ParseRetryAfter, ReadsSecondsAndDates) {
    using namespace std::chrono;
    Date now = Date(sys_days(year(2025) / 3 / 1) + hours(8) + minutes(30));
    struct Case {
        std::optional<std::string> value;
        std::optional<double> expected;
    };
    const std::vector<Case> cases = {
        {"120", 120.0},
        {"  2.5 \n", 2.5},
        {"-5", 0.0},
        {"0", 0.0},
        {"Sat, 01 Mar 2025 08:30:30 GMT", 30.0},
        {"Sat, 01 Mar 2025 08:29:00 GMT", 0.0},
        {"Fri, 01 Mar 2025 08:30:30 GMT", std::nullopt}, // the day name does not match the date
        {"Sat, 01 Mar 2025 08:30:30 CET", std::nullopt},
        {"soon", std::nullopt},
        {"inf", std::nullopt},
        {"nan", std::nullopt},
        {"0x10", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseRetryAfter(c.value, now), c.expected) << c.value.value_or("(absent)");
}

TEST(TranslateTransportError, MapsLibcurlCodes) {
    struct Case {
        int code;
        std::string text;
        ProviderError expected;
    };
    const std::vector<Case> cases = {
        {CURLE_URL_MALFORMAT, "URL rejected", ProviderError::invalidConfiguration("URL rejected")},
        {CURLE_UNSUPPORTED_PROTOCOL, "Protocol \"ftp\" not supported", ProviderError::invalidConfiguration("Protocol \"ftp\" not supported")},
        {CURLE_UNSUPPORTED_PROTOCOL, "Received HTTP/0.9 when not allowed", ProviderError::unavailable("The server did not answer with HTTP.")},
        {CURLE_WEIRD_SERVER_REPLY, "weird", ProviderError::unavailable("The server did not answer with HTTP.")},
        {CURLE_READ_ERROR, "read failed", ProviderError::other("read failed")},
        {CURLE_COULDNT_CONNECT, "Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server",
         ProviderError::unavailable("Could not connect to 127.0.0.1 port 9.")},
        {CURLE_COULDNT_CONNECT, "Failed to connect to ::1 port 8443 after 2 ms: Connection refused",
         ProviderError::unavailable("Could not connect to ::1 port 8443.")},
        {CURLE_COULDNT_CONNECT, "Failed to connect", ProviderError::unavailable("Could not connect to the server.")},
        {CURLE_COULDNT_CONNECT, "", ProviderError::unavailable("Could not connect to the server.")},
        {CURLE_OPERATION_TIMEDOUT, "Operation too slow", ProviderError::unavailable("Operation too slow")},
        {CURLE_PEER_FAILED_VERIFICATION, "certificate", ProviderError::unavailable("certificate")},
        {CURLE_COULDNT_RESOLVE_HOST, "", ProviderError::unavailable(curl_easy_strerror(CURLE_COULDNT_RESOLVE_HOST))},
    };
    for (const auto& c : cases) EXPECT_EQ(translateTransportError(c.code, c.text), c.expected) << c.code;
}

} // namespace
} // namespace vornhale
