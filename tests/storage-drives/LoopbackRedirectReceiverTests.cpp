// The sign-in's redirect address, reached by curl as a browser would and by a raw socket.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "DriveTesting.hpp"
#include "storage-drives/DriveSignInError.hpp"
#include "storage-drives/LoopbackRedirectReceiver.hpp"
#include "storage/StorageProvider.hpp"
#include "support/TestSupport.hpp"

namespace vornhale::drives {
namespace {

using testing::run;
using testing::shellQuote;
using Fields = LoopbackRedirectReceiver::Fields;

constexpr const char* notOurs = "This page is not part of a Vornhale sign-in.";
constexpr const char* connected = "Vornhale is connected. You can close this window.";
constexpr const char* notCompleted = "Sign-in was not completed. You can close this window and try again in Vornhale.";

struct Reply {
    std::string status; // the status line without "HTTP/1.1 "
    std::string head;
    std::string body;
};

Reply parse(const std::string& raw) {
    Reply reply;
    const auto end = raw.find("\r\n\r\n");
    reply.head = raw.substr(0, end);
    reply.body = end == std::string::npos ? "" : raw.substr(end + 4);
    const auto line = reply.head.substr(0, reply.head.find("\r\n"));
    if (line.starts_with("HTTP/1.1 ")) reply.status = line.substr(9);
    return reply;
}

// What a browser gets for a request; `options` are curl's own.
Reply fetch(const std::string& url, const std::string& options = "") {
    const auto result = run("curl -sS -g -i " + options + " " + shellQuote(url) + " 2>&1");
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return parse(result.output);
}

// A request head sent whole over a plain socket, and the answer read to the end.
Reply sendRaw(std::uint16_t port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    for (std::size_t sent = 0; sent < request.size();) {
        const auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break; // the receiver answered and closed before taking it all
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR); // all of it is sent
    std::string raw;
    char chunk[4096];
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) raw.append(chunk, static_cast<std::size_t>(n));
    ::close(fd);
    return parse(raw);
}

std::string headOf(std::size_t size, bool ended) {
    std::string head = "GET /?code=big&state=S1 HTTP/1.1\r\nX-Fill: ";
    const std::size_t tail = ended ? 4 : 0;
    head.append(size - head.size() - tail, 'a');
    if (ended) head += "\r\n\r\n";
    return head;
}

class LoopbackRedirectReceiverTest : public ::testing::Test {
protected:
    void SetUp() override { port = receiver.start(false); }
    std::string at(const std::string& target) const { return "http://127.0.0.1:" + std::to_string(port) + target; }
    LoopbackRedirectReceiver receiver{"S1"};
    std::uint16_t port = 0;
};

TEST_F(LoopbackRedirectReceiverTest, ARedirectWithItsStateAndACodeGetsTheConnectedPageAndGivesEveryField) {
    auto waited = std::async(std::launch::async, [&] { return receiver.redirect(std::chrono::seconds(20)); });
    const auto reply = fetch(at("/?code=c%2F1&state=S1&extra=a+b&extra=later&flag"));
    EXPECT_EQ(reply.status, "200 OK");
    EXPECT_NE(reply.body.find(connected), std::string::npos) << reply.body;
    EXPECT_TRUE(reply.body.starts_with("<!doctype html>\n")) << reply.body;
    // Content-Length is the page's count of bytes.
    EXPECT_NE(reply.head.find("\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n"), std::string::npos)
        << reply.head;
    for (const char* line : {"Content-Type: text/html; charset=utf-8", "Cache-Control: no-store", "Connection: close"})
        EXPECT_NE(reply.head.find(line), std::string::npos) << line;
    EXPECT_EQ(waited.get(), (Fields{{"code", "c/1"}, {"state", "S1"}, {"extra", "later"}, {"flag", ""}}));
    receiver.stop();
}

TEST_F(LoopbackRedirectReceiverTest, StrayRequestsGetTheNotOursPageAndTheWaitGoesOn) {
    struct Case {
        std::string target;
        std::string options;
        std::string status;
    };
    const std::vector<Case> cases{
        {"/?code=c&state=other", "", "400 Bad Request"},
        {"/?code=c", "", "400 Bad Request"},
        {"/?state=S1", "", "400 Bad Request"},
        {"/?code=&state=S1", "", "400 Bad Request"},
        {"/", "", "400 Bad Request"},
        {"/callback?code=c&state=S1", "", "404 Not Found"},
        {"/favicon.ico", "", "404 Not Found"},
        {"/?code=c&state=S1", "-X POST -d x=1", "400 Bad Request"},
        {"/?code=c%ZZ&state=S1", "", "400 Bad Request"},
    };
    auto waited = std::async(std::launch::async, [&] { return receiver.redirect(std::chrono::seconds(30)); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " " + c.options);
        const auto reply = fetch(at(c.target), c.options);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_NE(reply.body.find(notOurs), std::string::npos) << reply.body;
    }
    EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_EQ(fetch(at("/?state=S1&code=good")).status, "200 OK");
    EXPECT_EQ(waited.get().at("code"), "good");
}

TEST_F(LoopbackRedirectReceiverTest, TheServicesRefusalsEndTheWaitWithTheirErrors) {
    struct Case {
        std::string query;
        DriveSignInError error;
        std::string text;
    };
    const std::vector<Case> cases{
        {"error=access_denied&state=S1", {DriveSignInError::Case::denied, "access_denied"}, "Access was not granted."},
        {"error=access_denied&error_description=No+thanks&state=S1",
         {DriveSignInError::Case::denied, "No+thanks"}, "Access was not granted."},
        {"error=server_error&error_description=Try%20later&state=S1",
         {DriveSignInError::Case::authorizationFailed, "Try later"}, "Sign-in failed: Try later"},
        {"error=invalid_scope&state=S1", {DriveSignInError::Case::authorizationFailed, "invalid_scope"},
         "Sign-in failed: invalid_scope"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        LoopbackRedirectReceiver one("S1");
        const auto onePort = one.start(false);
        const auto reply = fetch("http://127.0.0.1:" + std::to_string(onePort) + "/?" + c.query);
        EXPECT_EQ(reply.status, "200 OK");
        EXPECT_NE(reply.body.find(notCompleted), std::string::npos) << reply.body;
        const auto error = signInErrorOf([&] { one.redirect(std::chrono::seconds(5)); });
        EXPECT_EQ(error, c.error) << error.payload();
        EXPECT_EQ(std::string(error.what()), c.text);
        one.stop();
    }
}

TEST_F(LoopbackRedirectReceiverTest, TheFirstDecidingRedirectStandsEvenBeforeTheWaitAndTheSecondStillGetsItsPage) {
    EXPECT_EQ(fetch(at("/?code=first&state=S1")).status, "200 OK");
    const auto second = fetch(at("/?error=access_denied&state=S1"));
    EXPECT_EQ(second.status, "200 OK");
    EXPECT_NE(second.body.find(notCompleted), std::string::npos);
    EXPECT_EQ(receiver.redirect(std::chrono::seconds(5)).at("code"), "first");
    // Asked again, the same outcome.
    EXPECT_EQ(receiver.redirect(std::chrono::seconds(5)).at("code"), "first");
}

TEST_F(LoopbackRedirectReceiverTest, AHeadPastItsBoundGets431AndOneWithinItIsServed) {
    const auto tooLong = sendRaw(port, headOf(16'385, false));
    EXPECT_EQ(tooLong.status, "431 Request Header Fields Too Large");
    EXPECT_NE(tooLong.body.find(notOurs), std::string::npos);
    const auto within = sendRaw(port, headOf(16'000, true));
    EXPECT_EQ(within.status, "200 OK");
    EXPECT_EQ(receiver.redirect(std::chrono::seconds(5)).at("code"), "big");
}

TEST_F(LoopbackRedirectReceiverTest, AConnectionClosedBeforeItsHeadIsWholeChangesNothing) {
    sendRaw(port, "GET /?code=c&state=S1 HTTP/1.1\r\nHost: x\r\n"); // closes its side unfinished
    const auto error = signInErrorOf([&] { receiver.redirect(std::chrono::milliseconds(300)); });
    EXPECT_EQ(error.which(), DriveSignInError::Case::timedOut);
}

TEST_F(LoopbackRedirectReceiverTest, NoRedirectWithinTheTimeoutEndsTheWait) {
    const auto began = std::chrono::steady_clock::now();
    const auto error = signInErrorOf([&] { receiver.redirect(std::chrono::seconds(1)); });
    EXPECT_EQ(error.which(), DriveSignInError::Case::timedOut);
    EXPECT_EQ(std::string(error.what()), "Sign-in was not finished in time.");
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
    // A redirect after the deadline changes nothing.
    EXPECT_EQ(fetch(at("/?code=late&state=S1")).status, "200 OK");
    EXPECT_EQ(signInErrorOf([&] { receiver.redirect(std::chrono::seconds(1)); }).which(),
              DriveSignInError::Case::timedOut);
}

TEST_F(LoopbackRedirectReceiverTest, AStopEndsTheWaitAsCancelled) {
    std::stop_source stop;
    auto waited = std::async(std::launch::async, [&] { receiver.redirect(std::chrono::seconds(30), stop.get_token()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
    EXPECT_THROW(waited.get(), OperationCancelled);
    // Asked already: at once.
    EXPECT_THROW(receiver.redirect(std::chrono::seconds(30), stop.get_token()), OperationCancelled);
}

TEST_F(LoopbackRedirectReceiverTest, AStoppedReceiverTakesNoMoreRequests) {
    receiver.stop();
    const auto result = run("curl -sS --max-time 5 " + shellQuote(at("/?code=c&state=S1")) + " 2>&1");
    EXPECT_NE(result.exitCode, 0) << result.output;
}

TEST(LoopbackRedirectReceiverIPv6Test, WithIPv6TheSamePortOnTheIPv6LoopbackIsServed) {
    LoopbackRedirectReceiver receiver("S1");
    const auto port = receiver.start(true);
    const auto reply = fetch("http://[::1]:" + std::to_string(port) + "/?code=six&state=S1");
    EXPECT_EQ(reply.status, "200 OK");
    EXPECT_EQ(receiver.redirect(std::chrono::seconds(5)).at("code"), "six");
    receiver.stop();
}

// In a network namespace of its own, whose only free port is `port`, with [::1] at that port
// taken: the receiver must still start on 127.0.0.1 there. Answers the child's exit code.
int startWithIPv6Taken(std::uint16_t port) {
    if (::unshare(CLONE_NEWNET) != 0) return 10;
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq loopback{};
    std::snprintf(loopback.ifr_name, IFNAMSIZ, "lo");
    loopback.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
    if (::ioctl(control, SIOCSIFFLAGS, &loopback) != 0) return 11;
    ::close(control);
    const auto portRange = [](int low, int high) {
        std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
        range << low << " " << high << "\n";
        return static_cast<bool>(range.flush());
    };
    if (!portRange(port, port)) return 12;
    const int six = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int only = 1;
    ::setsockopt(six, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    if (::bind(six, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(six, 1) != 0) return 13;
    try {
        LoopbackRedirectReceiver receiver("S1");
        if (receiver.start(true) != port) return 14;
        // The client's own end needs a port of its own.
        if (!portRange(port + 1, port + 100)) return 18;
        // IPv4 is served; [::1] is the other listener's, which answers nothing.
        const auto reply = sendRaw(port, "GET /?code=four&state=S1 HTTP/1.1\r\n\r\n");
        if (reply.status != "200 OK") return 15;
        if (receiver.redirect(std::chrono::seconds(5)).at("code") != "four") return 16;
        receiver.stop();
    } catch (const std::exception&) {
        return 17;
    }
    return 0;
}

TEST(LoopbackRedirectReceiverIPv6Test, WhenTheIPv6PortIsTakenStartStillSucceedsOnIPv4) {
    VORNHALE_REQUIRE_PEER(::geteuid() == 0, "root, for a network namespace of the test's own");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(startWithIPv6Taken(47'113));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    VORNHALE_REQUIRE_PEER(WEXITSTATUS(status) != 10, "a network namespace of the test's own (unshare)");
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the step that failed, numbered in startWithIPv6Taken";
}

} // namespace
} // namespace vornhale::drives
