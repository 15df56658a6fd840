#include "storage-http/HTTPClient.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/Sha256.hpp"
#include "platform/Text.hpp"
#include "storage/ProviderError.hpp"
#include "support/ScriptedHttpServer.hpp"
#include "support/TestSupport.hpp"

namespace vornhale {
namespace {

using testing::ScriptedHttpServer;
using namespace std::chrono_literals;

HTTPClient::Request get(const std::string& url, std::chrono::milliseconds timeout = 10s) {
    HTTPClient::Request request;
    request.url = url;
    request.timeout = timeout;
    return request;
}

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A server that answers every request with the same raw bytes, then closes.
ScriptedHttpServer::Script answer(std::string raw) {
    return [raw](const ScriptedHttpServer::Request&, ScriptedHttpServer::Connection& c) { c.write(raw); };
}

template <typename F> ProviderError providerErrorOf(F&& f) {
    try {
        f();
    } catch (const ProviderError& e) {
        return e;
    }
    ADD_FAILURE() << "no ProviderError";
    return ProviderError::other("none thrown");
}

template <typename F> std::optional<int> limitStatusOf(F&& f) {
    try {
        f();
    } catch (const HTTPClient::BodyLimitExceeded& e) {
        return e.status();
    }
    return std::nullopt;
}

struct LimitCase {
    const char* name;
    std::string raw;             // the whole answer
    std::string method;          // of the request
    std::optional<std::int64_t> limit;
    bool refused;                // BodyLimitExceeded expected
    std::string body;            // otherwise the body returned
    bool stallAfter = false;     // the server keeps the connection open after the raw bytes
    friend void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }
};

class BodyLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(BodyLimit, IsJudgedOnTheFinalResponse) {
    const auto& c = GetParam();
    ScriptedHttpServer server([&](const ScriptedHttpServer::Request&, ScriptedHttpServer::Connection& connection) {
        connection.write(c.raw);
        if (c.stallAfter) connection.waitForClose(20s);
    });
    HTTPClient client(4);
    auto request = get(server.url("/x"), 15s);
    request.method = c.method;
    auto started = std::chrono::steady_clock::now();
    if (c.refused) {
        auto status = limitStatusOf([&] { client.send(request, HTTPClient::Body::none(), c.limit); });
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, 200);
        // Refused from the announced length: no waiting for a body that never comes.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    } else {
        auto response = client.send(request, HTTPClient::Body::none(), c.limit);
        EXPECT_EQ(text(response.body), c.body);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BodyLimit,
    ::testing::Values(
        LimitCase{"announcedTooLong", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "GET", 5, true, "", true},
        LimitCase{"growsPastLimit", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabcdef", "GET", 5, true, ""},
        LimitCase{"exactlyTheLimit", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabcde", "GET", 5, false, "abcde"},
        LimitCase{"zeroTakesEmpty", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "GET", 0, false, ""},
        LimitCase{"zeroRefusesOne", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\na", "GET", 0, true, ""},
        LimitCase{"noLengthUnderLimit", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabc", "GET", 5, false, "abc"},
        LimitCase{"chunkedPastLimit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n4\r\nefgh\r\n0\r\n\r\n",
                  "GET", 5, true, ""},
        LimitCase{"interimLengthDoesNotCount",
                  "HTTP/1.1 103 Early Hints\r\nContent-Length: 100\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", "GET", 3,
                  false, "abc"},
        LimitCase{"headLengthDoesNotCount", "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n", "HEAD", 0, false, ""},
        LimitCase{"noContentLengthDoesNotCount", "HTTP/1.1 204 No Content\r\nContent-Length: 1000\r\n\r\n", "DELETE", 0,
                  false, ""},
        LimitCase{"notModifiedLengthDoesNotCount", "HTTP/1.1 304 Not Modified\r\nContent-Length: 1000\r\n\r\n", "GET", 0,
                  false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Bodies of several MiB, which are received into room reserved and mapped in ahead of them:
// whatever the answer does, the body is its own bytes or the exchange fails.
struct LargeCase {
    const char* name;
    // The answers to the first request and, for a challenge, to the one with a credential.
    std::function<std::string()> first, second;
    std::optional<std::int64_t> limit;
    enum Outcome { body, unavailable, refused } outcome;
    int status = 200;       // of the returned response
    std::string expected{}; // its body
    friend void PrintTo(const LargeCase& c, std::ostream* os) { *os << c.name; }
};

std::string noise(std::size_t size, std::uint32_t seed) {
    std::string out(size, '\0');
    for (auto& c : out) {
        seed = seed * 1664525 + 1013904223;
        c = static_cast<char>(seed >> 24);
    }
    return out;
}

std::string chunked(const std::string& body, std::size_t piece) {
    std::string out;
    for (std::size_t at = 0; at < body.size(); at += piece) {
        const auto part = body.substr(at, piece);
        out += fmt::format("{:x}\r\n", part.size()) + part + "\r\n";
    }
    return out + "0\r\n\r\n";
}

const std::string sixMiB = noise(6 << 20, 1), twoMiB = noise(2 << 20, 2);

std::string announced(int status, const std::string& body) {
    return fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\n\r\n", status, body.size()) + body;
}

class LargeBody : public ::testing::TestWithParam<LargeCase> {};

TEST_P(LargeBody, ArrivesWholeOrFails) {
    const auto& c = GetParam();
    ScriptedHttpServer server([&](const ScriptedHttpServer::Request& r, ScriptedHttpServer::Connection& connection) {
        connection.write(r.header("Authorization").empty() || !c.second ? c.first() : c.second());
    });
    HTTPClient client(4, [](const std::string&) -> std::optional<HTTPCredential> { return HTTPCredential{"u", "p"}; });
    const auto request = get(server.url("/big"), 15s);
    switch (c.outcome) {
    case LargeCase::body: {
        const auto response = client.send(request, HTTPClient::Body::none(), c.limit);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body.size(), c.expected.size());
        EXPECT_TRUE(text(response.body) == c.expected);
        break;
    }
    case LargeCase::unavailable: {
        const auto e = providerErrorOf([&] { client.send(request, HTTPClient::Body::none(), c.limit); });
        EXPECT_EQ(e.code(), ProviderError::Code::unavailable) << e.what();
        break;
    }
    case LargeCase::refused:
        EXPECT_TRUE(limitStatusOf([&] { client.send(request, HTTPClient::Body::none(), c.limit); }).has_value());
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LargeBody,
    ::testing::Values(
        LargeCase{"announced", [] { return announced(206, sixMiB); }, {}, std::nullopt, LargeCase::body, 206, sixMiB},
        LargeCase{"cutShort", [] { return announced(206, sixMiB).substr(0, 3 << 20); }, {}, std::nullopt,
                  LargeCase::unavailable},
        LargeCase{"announcedLongerThanSent",
                  [] { return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", 8 << 20) + sixMiB; }, {},
                  std::nullopt, LargeCase::unavailable},
        LargeCase{"untilClose", [] { return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + sixMiB; }, {},
                  std::nullopt, LargeCase::body, 200, sixMiB},
        LargeCase{"chunked", [] { return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(sixMiB, 1 << 20); },
                  {}, std::nullopt, LargeCase::body, 200, sixMiB},
        LargeCase{"untilClosePastTheLimit", [] { return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + sixMiB; }, {},
                  4 << 20, LargeCase::refused},
        LargeCase{"errorStatusWithALargeBody", [] { return announced(500, twoMiB); }, {}, std::nullopt, LargeCase::body,
                  500, twoMiB},
        // The challenge's own large body goes; the answer after it is received afresh.
        LargeCase{"challengeThenAnswer",
                  [] {
                      return fmt::format("HTTP/1.1 401 No\r\nWWW-Authenticate: Basic realm=\"x\"\r\nContent-Length: {}\r\n\r\n",
                                         twoMiB.size()) + twoMiB;
                  },
                  [] { return announced(206, sixMiB); }, std::nullopt, LargeCase::body, 206, sixMiB},
        LargeCase{"interimThenAnswer",
                  [] { return "HTTP/1.1 103 Early Hints\r\nContent-Length: 99999999\r\n\r\n" + announced(206, twoMiB); }, {},
                  std::nullopt, LargeCase::body, 206, twoMiB}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HTTPClientFake, TheRefusalCarriesTheFinalStatus) {
    ScriptedHttpServer server(answer("HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x')));
    HTTPClient client(4);
    auto status = limitStatusOf([&] { client.send(get(server.url("/x")), HTTPClient::Body::none(), 10); });
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 404);
}

TEST(HTTPClientFake, AnEndlessBodyStopsAtTheWholeObjectLimit) {
    std::atomic<std::int64_t> written{0};
    ScriptedHttpServer server([&](const ScriptedHttpServer::Request&, ScriptedHttpServer::Connection& c) {
        c.write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
        std::string block(1 << 20, 'z');
        while (!server.stopping() && c.write(block)) written += static_cast<std::int64_t>(block.size());
    });
    HTTPClient client(4);
    auto error = providerErrorOf([&] { client.send(get(server.url("/endless"), 30s)); });
    EXPECT_EQ(error.code(), ProviderError::Code::other);
    EXPECT_STREQ(error.what(), "The service sent more data than was asked for.");
    EXPECT_GE(written.load(), HTTPClient::defaultBodyLimit - (8 << 20)); // it read about 64 MiB, not less
}

TEST(HTTPClientFake, AnAnnouncedLengthPastTheWholeObjectLimitIsRefusedAtOnce) {
    ScriptedHttpServer server([&](const ScriptedHttpServer::Request&, ScriptedHttpServer::Connection& c) {
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 67108865\r\n\r\n");
        c.waitForClose(20s);
    });
    HTTPClient client(4);
    auto error = providerErrorOf([&] { client.send(get(server.url("/big"), 15s)); });
    EXPECT_STREQ(error.what(), "The service sent more data than was asked for.");
}

TEST(HTTPClientFake, AnAnswerThatIsNotHTTPSaysSo) {
    for (std::string raw : {"SSH-2.0-OpenSSH_9.2\r\n", "220 mail.example ESMTP ready\r\n"}) {
        ScriptedHttpServer server(answer(raw));
        HTTPClient client(4);
        auto error = providerErrorOf([&] { client.send(get(server.url("/"))); });
        EXPECT_EQ(error.code(), ProviderError::Code::unavailable) << raw;
        EXPECT_STREQ(error.what(), "The server did not answer with HTTP.") << raw;
    }
}

TEST(HTTPClientFake, AStallLongerThanTheTimeoutIsUnavailable) {
    ScriptedHttpServer server([&](const ScriptedHttpServer::Request&, ScriptedHttpServer::Connection& c) {
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab");
        c.waitForClose(20s);
    });
    HTTPClient client(4);
    auto error = providerErrorOf([&] { client.send(get(server.url("/slow"), 1s)); });
    EXPECT_EQ(error.code(), ProviderError::Code::unavailable);
    EXPECT_FALSE(error.detail().empty());
}

TEST(HTTPClientFake, AStopBeforeTheRequestStartsNothing) {
    ScriptedHttpServer server(answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
    HTTPClient client(4);
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(client.send(get(server.url("/")), HTTPClient::Body::none(), std::nullopt, {}, stop.get_token()),
                 OperationCancelled);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(server.accepted(), 0);
}

TEST(HTTPClientFake, AStopDuringTheRequestThrowsOnceAndTheClientGoesOn) {
    std::atomic<bool> closedByClient{false};
    ScriptedHttpServer server([&](const ScriptedHttpServer::Request& r, ScriptedHttpServer::Connection& c) {
        if (r.target == "/stall") {
            c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
            closedByClient = c.waitForClose(20s);
            return;
        }
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    HTTPClient client(4);
    std::stop_source stop;
    std::thread stopper([&] {
        server.waitForRequests(1);
        std::this_thread::sleep_for(100ms);
        stop.request_stop();
    });
    int thrown = 0;
    try {
        client.send(get(server.url("/stall"), 30s), HTTPClient::Body::none(), std::nullopt, {}, stop.get_token());
    } catch (const OperationCancelled&) {
        ++thrown;
    }
    stopper.join();
    EXPECT_EQ(thrown, 1);
    // The connection is let go, and a later request of the same client is untouched.
    auto response = client.send(get(server.url("/next")));
    EXPECT_EQ(text(response.body), "ok");
    for (int i = 0; i < 100 && !closedByClient; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(closedByClient.load());
}

TEST(HTTPClientFake, TwentySendsHoldAtMostSixteenConnections) {
    ScriptedHttpServer* self = nullptr;
    // The open connections are counted until the first answer goes: after it the server can
    // accept the client's next connection before its own thread has counted the answered one
    // closed.
    std::atomic<int> mostBeforeAnAnswer{0};
    std::atomic<bool> answered{false};
    ScriptedHttpServer server([&](const ScriptedHttpServer::Request&, ScriptedHttpServer::Connection& c) {
        // Hold each answer until sixteen are open at once, or a while has passed.
        for (int i = 0; i < 60 && self->open() < 16; ++i) std::this_thread::sleep_for(50ms);
        std::this_thread::sleep_for(100ms);
        if (!answered) {
            const int now = self->open();
            int seen = mostBeforeAnAnswer;
            while (now > seen && !mostBeforeAnAnswer.compare_exchange_weak(seen, now)) {
            }
        }
        answered = true;
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    });
    self = &server;
    HTTPClient client(16);
    std::atomic<int> succeeded{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < 20; ++i)
        senders.emplace_back([&, i] {
            auto response = client.send(get(server.url("/c" + std::to_string(i)), 30s));
            if (response.status == 200 && text(response.body) == "ok") ++succeeded;
        });
    for (auto& t : senders) t.join();
    EXPECT_EQ(succeeded.load(), 20);
    EXPECT_EQ(mostBeforeAnAnswer.load(), 16);
    EXPECT_EQ(server.accepted(), 20);
}

TEST(HTTPClientFake, ASHA256DigestChallengeIsAnsweredOnce) {
    const std::string nonce = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
    ScriptedHttpServer server([&](const ScriptedHttpServer::Request& r, ScriptedHttpServer::Connection& c) {
        if (r.header("Authorization").empty()) {
            c.write("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\n"
                    "WWW-Authenticate: Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", "
                    "algorithm=SHA-256, nonce=\"" + nonce + "\", opaque=\"FQhe\"\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nin");
    });
    std::vector<std::string> asked;
    HTTPClient client(4, [&](const std::string& scheme) -> std::optional<HTTPCredential> {
        asked.push_back(scheme);
        return HTTPCredential{"Mufasa", "Circle of Life"};
    });
    auto response = client.send(get(server.url("/dir/index.html?q=1")));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(asked, std::vector<std::string>{"Digest"});
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // Checked against a digest computed here from the header's own fields.
    auto params = HTTPChallenge::parse(requests[1].header("Authorization"));
    ASSERT_EQ(params.size(), 1u);
    auto& p = params[0].parameters;
    EXPECT_EQ(params[0].scheme, "Digest");
    EXPECT_EQ(p["uri"], "/dir/index.html?q=1");
    EXPECT_EQ(p["qop"], "auth");
    EXPECT_EQ(p["nc"], "00000001");
    EXPECT_EQ(p["opaque"], "FQhe");
    const auto H = [](const std::string& s) {
        auto d = Sha256::digest(s.data(), s.size());
        return text::hex(d.data(), d.size());
    };
    std::string ha1 = H("Mufasa:http-auth@example.org:Circle of Life");
    std::string ha2 = H("GET:/dir/index.html?q=1");
    EXPECT_EQ(p["response"], H(ha1 + ":" + nonce + ":00000001:" + p["cnonce"] + ":auth:" + ha2));
}

TEST(HTTPClientFake, ARepeatedChallengeEndsOnThe401) {
    ScriptedHttpServer server(answer("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\n"
                                     "Content-Length: 4\r\n\r\nnope"));
    int asked = 0;
    HTTPClient client(4, [&](const std::string&) -> std::optional<HTTPCredential> {
        ++asked;
        return HTTPCredential{"u", "p"};
    });
    auto response = client.send(get(server.url("/")));
    EXPECT_EQ(response.status, 401);
    EXPECT_EQ(text(response.body), "nope");
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST(HTTPClientFake, NoCredentialLeavesThe401AsItIs) {
    ScriptedHttpServer server(answer("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\n"
                                     "Content-Length: 0\r\n\r\n"));
    HTTPClient client(4, [&](const std::string&) -> std::optional<HTTPCredential> { return std::nullopt; });
    EXPECT_EQ(client.send(get(server.url("/"))).status, 401);
    HTTPClient anonymous(4);
    EXPECT_EQ(anonymous.send(get(server.url("/"))).status, 401);
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST(HTTPClientFake, ThePathIsSentAsWrittenAndNothingIsAddedToTheRequest) {
    ScriptedHttpServer server(answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
    HTTPClient client(4);
    auto request = get(server.url("/a/../b/./c?x=1#frag"));
    request.headers = {{"X-Test", "1"}};
    client.send(request);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/a/../b/./c?x=1");
    EXPECT_EQ(requests[0].header("X-Test"), "1");
    EXPECT_EQ(requests[0].header("Accept"), "");
    EXPECT_EQ(requests[0].header("Cookie"), "");
    EXPECT_EQ(requests[0].header("Authorization"), "");
}

TEST(HTTPClientFake, AHeaderWithALineBreakIsRefusedBeforeAnythingIsSent) {
    ScriptedHttpServer server(answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
    HTTPClient client(4);
    for (auto header : std::vector<std::pair<std::string, std::string>>{
             {"Destination", "/a\r\nX-Injected: 1"}, {"X-Name\nX-Other", "1"}, {"Destination", std::string("/a\0b", 4)}}) {
        auto request = get(server.url("/"));
        request.headers = {header};
        auto error = providerErrorOf([&] { client.send(request); });
        EXPECT_EQ(error.code(), ProviderError::Code::invalidConfiguration);
    }
    EXPECT_EQ(server.accepted(), 0);
}

TEST(HTTPClientFake, BodiesFromMemoryAndFileArriveWholeWithProgress) {
    testing::TempDir dir;
    std::string content(3 * 1024 * 1024 + 7, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 % 251);
    testing::writeText(dir / "body", content);
    ScriptedHttpServer server(answer("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"));
    HTTPClient client(4);
    auto request = get(server.url("/put"));
    request.method = "PUT";
    std::vector<std::int64_t> sent;
    auto onSent = [&](std::int64_t n) { sent.push_back(n); };
    EXPECT_EQ(client.send(request, HTTPClient::Body::file(dir / "body"), std::nullopt, onSent).status, 201);
    ASSERT_FALSE(sent.empty());
    EXPECT_TRUE(std::is_sorted(sent.begin(), sent.end()));
    EXPECT_EQ(sent.back(), static_cast<std::int64_t>(content.size()));
    request.method = "POST";
    EXPECT_EQ(client.send(request, HTTPClient::Body::data(Bytes(content.begin(), content.begin() + 10))).status, 201);
    request.method = "PUT";
    EXPECT_EQ(client.send(request).status, 201);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "PUT");
    EXPECT_TRUE(requests[0].body == content);
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].body, content.substr(0, 10));
    EXPECT_EQ(requests[2].header("Content-Length"), "0");
}

// A connection kept from an earlier request that dies before any answer: a bodiless read,
// DELETE or MKCOL, a PROPFIND, or a request whose body still waited for 100 Continue, is sent
// again on a new one; anything else fails as unavailable, sent once.
TEST(HTTPClientFake, ARequestCutOnAKeptConnectionIsSentAgainOnlyWhenNothingCanHaveBeenDone) {
    testing::TempDir dir;
    testing::writeText(dir / "body", std::string(2 << 20, 'f'));
    struct Case {
        std::string method;
        HTTPClient::Body body;
        std::size_t size;  // of the body
        std::size_t cutAt; // body bytes read before the reset
        bool sentAgain;
        bool expect = true; // false: the body goes without waiting for 100 Continue
    };
    const std::vector<Case> cases = {
        {"PUT", HTTPClient::Body::file(dir / "body"), 2 << 20, 0, true}, // reset while it waits for 100 Continue
        {"PUT", HTTPClient::Body::data(Bytes(3 << 20, 'd')), 3 << 20, 1 << 20, false, false}, // reset in the body
        {"POST", HTTPClient::Body::data(Bytes(100, 'p')), 100, 100, false, false}, // reset before the answer
        {"POST", HTTPClient::Body::none(), 0, 0, false},                          // a new multipart upload
        {"MOVE", HTTPClient::Body::none(), 0, 0, false},
        {"MKCOL", HTTPClient::Body::none(), 0, 0, true}, // made again, a folder answers 405
        {"PROPFIND", HTTPClient::Body::data(Bytes(50, 'x')), 50, 50, true, false}, // only reads
        {"GET", HTTPClient::Body::none(), 0, 0, true},
        {"DELETE", HTTPClient::Body::none(), 0, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " of " + std::to_string(c.size) + (c.expect ? "" : " without Expect"));
        testing::CutOnceServer server(c.cutAt);
        HTTPClient client(1);
        ASSERT_EQ(text(client.send(get(server.url("/warm"))).body), "/warm");
        auto request = get(server.url("/cut"));
        request.method = c.method;
        if (!c.expect) request.headers.emplace_back("Expect", "");
        std::vector<std::string> sends{c.method + " " + std::to_string(c.cutAt) + " cut"};
        if (c.sentAgain) {
            EXPECT_EQ(text(client.send(request, c.body).body), "/cut");
            sends.push_back(c.method + " " + std::to_string(c.size));
        } else {
            EXPECT_EQ(providerErrorOf([&] { client.send(request, c.body); }).code(), ProviderError::Code::unavailable);
        }
        EXPECT_EQ(server.cutSends(), sends);
        EXPECT_EQ(text(client.send(get(server.url("/after"))).body), "/after");
    }
}

TEST(HTTPClientFake, AMissingBodyFileIsOtherAndSendsNothing) {
    ScriptedHttpServer server(answer("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"));
    HTTPClient client(4);
    auto request = get(server.url("/put"));
    request.method = "PUT";
    auto error = providerErrorOf([&] { client.send(request, HTTPClient::Body::file("/nonexistent/vornhale/body")); });
    EXPECT_EQ(error.code(), ProviderError::Code::other);
    EXPECT_EQ(server.accepted(), 0);
}

TEST(HTTPClientFake, BadAddressesAreConfigurationErrorsAndRefusalsUnavailable) {
    HTTPClient client(4);
    for (std::string url : {"ftp://127.0.0.1/x", "gopher://127.0.0.1/", "http://[::1"}) {
        auto error = providerErrorOf([&] { client.send(get(url)); });
        EXPECT_EQ(error.code(), ProviderError::Code::invalidConfiguration) << url;
        EXPECT_FALSE(error.detail().empty()) << url;
    }
    int port;
    { // a port nothing listens on any more
        ScriptedHttpServer gone(answer(""));
        port = gone.port();
    }
    auto error = providerErrorOf([&] { client.send(get("http://127.0.0.1:" + std::to_string(port) + "/")); });
    EXPECT_EQ(error.code(), ProviderError::Code::unavailable);
    EXPECT_NE(error.detail().find("127.0.0.1"), std::string::npos) << error.detail();
}

} // namespace
} // namespace vornhale
