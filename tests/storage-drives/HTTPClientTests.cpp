/*
 * Runs HTTPClient against small scripted servers on the loopback and checks how it treats
 * redirects, size limits, cancellation, progress and broken connections. The tests script raw
 * answer bytes or a handler, send requests with client.send, and compare the response, or the
 * error it throws, with what the server saw. Handlers run beside the test, so values they share
 * with it are either set before the request is sent or atomic. Provider errors fall into two codes
 * here: unavailable for a connection, answer or redirect chain that leads nowhere, and other for
 * an answer over the size limit.
 */
#include "storage-drives/HTTPClient.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "storage/ProviderError.hpp"
#include "support/ScriptedHttpServer.hpp"
#include "DriveTesting.hpp"

namespace vornhale::drives {
namespace {

using testing::ScriptedHttpServer;
using namespace std::chrono_literals;

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// `extra` goes in right before the blank line that ends the head, so it must consist of whole
// header lines with their own \r\n. The closing Connection header tells the client not to reuse
// the connection.
std::string reply(int status, const std::string& body, const std::string& extra = {}) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

HTTPRequest get(const std::string& url, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return HTTPRequest{"GET", url, std::move(headers), 10s};
}

// Answers "/target" with 200 and the request's own Authorization and Range; anything else
// redirects with 302 to the URL the test named.
struct RedirectingServer {
    // Filled in by the test after the server has started, since a target URL needs the port, and
    // read anew for every request that is redirected. It is declared before the server so that it
    // outlives the handler that reads it through `this`; the object must not be moved or copied.
    std::string location;
    ScriptedHttpServer server{[this](const ScriptedHttpServer::Request& r, ScriptedHttpServer::Connection& c) {
        if (r.target == "/target")
            c.write(reply(200, "auth=" + r.header("Authorization") + ";range=" + r.header("Range")));
        else
            c.write(reply(302, "moved", "Location: " + location + "\r\n"));
    }};
};

TEST(DriveHTTPClient, StoppedRedirectIsTheAnswerAndAFollowedOneReachesItsTarget) {
    RedirectingServer s;
    s.location = s.server.url("/target");
    HTTPClient client;
    auto stopped = client.send(get(s.server.url("/start")), std::nullopt, RedirectPolicy::stop);
    EXPECT_EQ(stopped.status, 302);
    EXPECT_EQ(stopped.header("Location"), s.server.url("/target"));
    auto followed = client.send(get(s.server.url("/start")), std::nullopt, RedirectPolicy::follow);
    EXPECT_EQ(followed.status, 200);
    EXPECT_EQ(text(followed.body), "auth=;range=");
}

TEST(DriveHTTPClient, AuthorizationFollowsOnlyToTheSameSchemeHostAndPortAndRangeAlways) {
    RedirectingServer first;
    RedirectingServer other;
    const std::string port = std::to_string(first.server.port());
    struct Case {
        std::string location;
        bool keepsAuthorization;
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:" + port + "/target", true},
        {"/target", true},
        {"http://localhost:" + port + "/target", false},
        {other.server.url("/target"), false},
    };
    HTTPClient client;
    for (const auto& c : cases) {
        first.location = c.location;
        auto response = client.send(get(first.server.url("/start"), {{"Authorization", "Bearer secret"}, {"Range", "bytes=5-9"}}));
        EXPECT_EQ(response.status, 200) << c.location;
        EXPECT_EQ(text(response.body), std::string("auth=") + (c.keepsAuthorization ? "Bearer secret" : "") + ";range=bytes=5-9")
            << c.location;
    }
}

TEST(DriveHTTPClient, SeeOtherAfterPostBecomesAGetWithoutBodyAndTemporaryRedirectKeepsBoth) {
    // HTTP has a 303 followed with GET and a 307 followed with the method and body unchanged. The
    // final answer echoes both, so "GET:" with nothing after the colon shows that the body was
    // dropped.
    ScriptedHttpServer server([](const ScriptedHttpServer::Request& r, ScriptedHttpServer::Connection& c) {
        if (r.target == "/see") c.write(reply(303, "", "Location: /target\r\n"));
        else if (r.target == "/keep") c.write(reply(307, "", "Location: /target\r\n"));
        else c.write(reply(200, r.method + ":" + r.body));
    });
    HTTPClient client;
    Bytes body{'a', 'b', 'c'};
    auto seen = client.send(HTTPRequest{"POST", server.url("/see"), {}, 10s}, body);
    EXPECT_EQ(text(seen.body), "GET:");
    auto kept = client.send(HTTPRequest{"POST", server.url("/keep"), {}, 10s}, body);
    EXPECT_EQ(text(kept.body), "POST:abc");
}

TEST(DriveHTTPClient, EndlessRedirectsFailAfterTenHops) {
    RedirectingServer s;
    s.location = "/again";
    HTTPClient client;
    auto error = providerErrorOf([&] { client.send(get(s.server.url("/start"))); });
    EXPECT_EQ(error.code(), ProviderError::Code::unavailable);
    // The first request and ten followed redirects make 11; the redirect in the eleventh answer is
    // not followed.
    EXPECT_EQ(s.server.requests().size(), 11u);
}

TEST(DriveHTTPClient, SuccessfulAnswersAreHeldToTheLimitAtTheHeadAndInTheBody) {
    struct Case {
        std::string raw;
        bool fails;
    };
    const std::string hundred(100, 'x');
    // With a limit of 100, the first case can be refused from its Content-Length of 101. The
    // chunked one announces no total, so its 0x65 = 101 bytes have to be counted as they arrive.
    // Exactly 100 pass, and the 404 with 200 bytes shows that the limit does not apply to error
    // answers.
    const std::vector<Case> cases = {
        {reply(200, hundred + "x"), true},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n65\r\n" + hundred + "x\r\n0\r\n\r\n", true},
        {reply(200, hundred), false},
        {reply(404, hundred + hundred), false},
    };
    HTTPClient client;
    for (const auto& c : cases) {
        ScriptedHttpServer server([&](const ScriptedHttpServer::Request&, ScriptedHttpServer::Connection& conn) { conn.write(c.raw); });
        if (c.fails) {
            auto error = providerErrorOf([&] { client.send(get(server.url("/")), std::nullopt, RedirectPolicy::follow, 100); });
            EXPECT_EQ(error.code(), ProviderError::Code::other);
            EXPECT_EQ(error.description(), "The service sent more data than was asked for.");
        } else {
            auto response = client.send(get(server.url("/")), std::nullopt, RedirectPolicy::follow, 100);
            EXPECT_EQ(response.body.size(), c.raw.size() - c.raw.find("\r\n\r\n") - 4);
        }
    }
}

TEST(DriveHTTPClient, ARequestWithoutLimitStopsAtTheCeiling) {
    ScriptedHttpServer server([](const ScriptedHttpServer::Request&, ScriptedHttpServer::Connection& c) {
        // Announces one byte past the ceiling but sends no body, so the refusal has to come from
        // the head. Holding the connection open keeps an early end from being the cause.
        c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(HTTPClient::defaultResponseLimit + 1) + "\r\n\r\n");
        c.waitForClose(5s);
    });
    HTTPClient client;
    auto error = providerErrorOf([&] { client.send(get(server.url("/"))); });
    EXPECT_EQ(error.description(), "The service sent more data than was asked for.");
}

TEST(DriveHTTPClient, AHugeErrorPageIsCutAt64KiB) {
    constexpr std::size_t size = 20u << 20;
    std::atomic<std::size_t> written{0};
    ScriptedHttpServer server([&](const ScriptedHttpServer::Request&, ScriptedHttpServer::Connection& c) {
        c.write("HTTP/1.1 500 Oops\r\nContent-Length: " + std::to_string(size) + "\r\nX-Kind: page\r\n\r\n");
        const std::string block(64 * 1024, 'e');
        while (written < size && c.write(block)) written += block.size();
    });
    HTTPClient client;
    auto response = client.send(get(server.url("/")));
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.header("x-kind"), "page");
    // 65,536 bytes of 20,971,520 are kept, and the cut is not an error: status and headers still
    // arrive.
    EXPECT_EQ(response.body.size(), static_cast<std::size_t>(HTTPClient::errorBodyLimit));
    EXPECT_LT(written.load(), size); // the client went away long before the page's end
}

TEST(DriveHTTPClient, HeaderNamesComeBackLowerCasedAndAreFoundInAnyCase) {
    ScriptedHttpServer server([](const ScriptedHttpServer::Request&, ScriptedHttpServer::Connection& c) {
        c.write(reply(206, "abc", "Content-Range: bytes 0-2/10\r\n"));
    });
    HTTPClient client;
    auto response = client.send(get(server.url("/"), {{"Range", "bytes=0-2"}}));
    // The map holds lower-cased names, so direct lookups must use them; header() takes a name in
    // any spelling and gives an empty result for one that is absent.
    EXPECT_EQ(response.headers.at("content-range"), "bytes 0-2/10");
    EXPECT_EQ(response.header("CONTENT-RANGE"), "bytes 0-2/10");
    EXPECT_FALSE(response.header("Content-Type"));
}

TEST(DriveHTTPClient, AStopMidTransferCancelsIt) {
    ScriptedHttpServer server([](const ScriptedHttpServer::Request&, ScriptedHttpServer::Connection& c) {
        // 7 of 1000 announced bytes leave the client waiting in the middle of the body, which is
        // where the stop has to take effect.
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npartial");
        c.waitForClose(20s);
    });
    HTTPClient client;
    std::stop_source stop;
    // Stopping before the request has reached the server would test something else, so the thread
    // waits for it and then a little longer for the partial body to arrive.
    std::thread stopper([&] {
        server.waitForRequests(1);
        std::this_thread::sleep_for(100ms);
        stop.request_stop();
    });
    EXPECT_THROW(client.send(get(server.url("/")), std::nullopt, RedirectPolicy::follow, std::nullopt, {}, stop.get_token()),
                 OperationCancelled);
    stopper.join();
}

TEST(DriveHTTPClient, SentBytesAreRunningTotals) {
    ScriptedHttpServer server([](const ScriptedHttpServer::Request& r, ScriptedHttpServer::Connection& c) {
        c.write(reply(200, std::to_string(r.body.size())));
    });
    HTTPClient client;
    std::vector<std::int64_t> totals;
    Bytes body(3 << 20, 7);
    auto response = client.send(HTTPRequest{"PUT", server.url("/"), {}, 10s}, body, RedirectPolicy::follow, std::nullopt,
                                [&](std::int64_t sent) { totals.push_back(sent); });
    EXPECT_EQ(text(response.body), std::to_string(body.size()));
    ASSERT_FALSE(totals.empty());
    EXPECT_TRUE(std::is_sorted(totals.begin(), totals.end()));
    EXPECT_EQ(totals.back(), static_cast<std::int64_t>(body.size()));
}

TEST(DriveHTTPClient, AnAnswerThatIsNotHTTPIsUnavailable) {
    ScriptedHttpServer server([](const ScriptedHttpServer::Request&, ScriptedHttpServer::Connection&) {});
    HTTPClient client;
    EXPECT_EQ(providerErrorOf([&] { client.send(get(server.url("/"))); }).code(), ProviderError::Code::unavailable);
}

// A connection kept from an earlier request that dies before any answer: a bodiless GET or
// DELETE is sent again on a new one; a request whose body had gone, or a bodiless PUT,
// fails as unavailable, sent once, for its caller to judge (an upload session asks what it
// holds).
TEST(DriveHTTPClient, ARequestCutOnAKeptConnectionIsSentAgainOnlyWhenABodilessReadOrDelete) {
    struct Case {
        std::string method;
        std::optional<Bytes> body;
        std::size_t cutAt; // body bytes read before the reset
        bool sentAgain;
    };
    const std::vector<Case> cases = {
        {"PUT", Bytes(4 << 20, 'c'), 3'000'000, false}, // a chunk of an upload session
        {"POST", Bytes{'a', '=', '1'}, 3, false},      // a token request, reset before the answer
        {"PUT", Bytes{}, 0, false},
        {"GET", std::nullopt, 0, true},
        {"DELETE", std::nullopt, 0, true},
    };
    for (const auto& c : cases) {
        const std::size_t size = c.body ? c.body->size() : 0;
        SCOPED_TRACE(c.method + " of " + std::to_string(size));
        testing::CutOnceServer server(c.cutAt);
        HTTPClient client;
        // Leaves a kept connection in the client for the next request to use. Without it /cut
        // would go over a new connection and the case would not arise.
        ASSERT_EQ(text(client.send(get(server.url("/warm"))).body), "/warm");
        const HTTPRequest request{c.method, server.url("/cut"), {}, 10s};
        // For the first case this is "PUT 3000000 cut", the smaller of the cut and the 4,194,304
        // bytes of the body. Where the request is repeated, a second entry with the full size
        // follows, such as "GET 0".
        std::vector<std::string> sends{c.method + " " + std::to_string(std::min(c.cutAt, size)) + " cut"};
        if (c.sentAgain) {
            EXPECT_EQ(text(client.send(request, c.body).body), "/cut");
            sends.push_back(c.method + " " + std::to_string(size));
        } else {
            EXPECT_EQ(providerErrorOf([&] { client.send(request, c.body); }).code(), ProviderError::Code::unavailable);
        }
        EXPECT_EQ(server.cutSends(), sends);
        EXPECT_EQ(text(client.send(get(server.url("/after"))).body), "/after");
    }
}

TEST(DriveHTTPClient, RangeHeadersNameTheLastByte) {
    // ByteRange ends before its second number while HTTP names the last byte, so 10 to 20 becomes
    // 10-19, ten bytes.
    EXPECT_EQ(rangeHeaders(ByteRange{10, 20}), (std::map<std::string, std::string>{{"Range", "bytes=10-19"}}));
    // Query and fragment are cut off, which keeps the session id of an upload address out of the
    // log.
    EXPECT_EQ(urlForLog("https://h/upload?session=abc#x"), "https://h/upload");
}

} // namespace
} // namespace vornhale::drives
