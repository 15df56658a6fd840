// The sign-in's redirect address, reached by curl as a browser would and by a raw socket.

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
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

// The loopback address of `family` (AF_INET or AF_INET6) at `port`.
struct LoopbackAddress {
    LoopbackAddress(std::uint16_t port, int family) {
        if (family == AF_INET6) {
            auto& six = reinterpret_cast<sockaddr_in6&>(storage);
            six.sin6_family = AF_INET6;
            six.sin6_port = htons(port);
            six.sin6_addr = in6addr_loopback;
            length = sizeof six;
        } else {
            auto& four = reinterpret_cast<sockaddr_in&>(storage);
            four.sin_family = AF_INET;
            four.sin_port = htons(port);
            four.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof four;
        }
    }
    sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
    sockaddr_storage storage{};
    socklen_t length = 0;
};

bool connectLoopback(int fd, std::uint16_t port, int family = AF_INET) {
    LoopbackAddress address(port, family);
    return ::connect(fd, address.get(), address.length) == 0;
}

// A connection to the loopback of `family` at `port`, or -1; a read on it waits at most
// 10 s. Free of test assertions, for forked children too.
int connectedSocket(std::uint16_t port, int family = AF_INET) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const timeval patience{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    if (!connectLoopback(fd, port, family)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
        const auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// A request head sent whole, and the answer read to the end.
Reply exchange(int fd, const std::string& request) {
    // The receiver may answer and close before taking it all.
    sendAll(fd, request);
    ::shutdown(fd, SHUT_WR); // all of it is sent
    std::string raw;
    char chunk[4096];
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) raw.append(chunk, static_cast<std::size_t>(n));
    ::close(fd);
    return parse(raw);
}

Reply sendRaw(std::uint16_t port, const std::string& request) {
    const int fd = connectedSocket(port);
    EXPECT_GE(fd, 0) << "no connection to port " << port;
    return fd < 0 ? Reply{} : exchange(fd, request);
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

// The start of a request and nothing more, as a stray program might hold a connection.
constexpr const char* idleStart = "GET /";
constexpr const char* throughRedirect = "GET /?code=through&state=S1 HTTP/1.1\r\n\r\n";

// Whether the receiver closed `fd` by `deadline` (an end or a reset; data it never sends).
bool closedBy(int fd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd one{fd, POLLIN, 0};
        if (::poll(&one, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) <= 0) return false;
        char byte = 0;
        const auto n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
        if (n > 0) return false;
    }
}

bool stillOpen(int fd) {
    char byte = 0;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

struct Sockets {
    std::vector<int> fds;
    ~Sockets() {
        for (int fd : fds) ::close(fd);
    }
};

// Whether the sign-in's wait ends with the code of `throughRedirect`; free of test assertions.
bool redirectedThrough(LoopbackRedirectReceiver& receiver) {
    try {
        return receiver.redirect(std::chrono::seconds(10)).at("code") == "through";
    } catch (const std::exception&) {
        return false;
    }
}

// Opens `count` connections that send the start of a request and no more.
void openIdle(Sockets& sockets, std::uint16_t port, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        sockets.fds.push_back(connectedSocket(port));
        ASSERT_GE(sockets.fds.back(), 0);
        ASSERT_TRUE(sendAll(sockets.fds.back(), idleStart));
    }
}

// Returns once the receiver has taken every connection made before this call, fewer than it
// keeps: it takes them in the order they came, and answers this one, a stray request.
void takenSoFar(std::uint16_t port) {
    const int probe = connectedSocket(port);
    ASSERT_GE(probe, 0);
    EXPECT_EQ(exchange(probe, "GET /favicon.ico HTTP/1.1\r\n\r\n").status, "404 Not Found");
}

TEST(LoopbackRedirectReceiverConnectionsTest,
     IdleConnectionsAreClosedAtTheirDeadlineOrPastTheGraceForNewerOnesAndTheRedirectGetsIn) {
    struct Case {
        std::chrono::milliseconds headDeadline;
        std::chrono::milliseconds grace;
        std::size_t first;        // opened, then left past the grace
        std::size_t then;         // opened after those
        std::size_t closedOldest; // the rest stay open
    };
    const std::size_t held = LoopbackRedirectReceiver::heldConnections;
    const std::vector<Case> cases{
        {std::chrono::milliseconds(300), LoopbackRedirectReceiver::defaultAdmissionGrace, 3, 0, 3},
        // The first of the later ones takes the last place; each of the others, an old one's.
        {LoopbackRedirectReceiver::defaultHeadDeadline, std::chrono::milliseconds(200), held - 1, 7, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + " + " + std::to_string(c.then) + " opened, deadline " +
                     std::to_string(c.headDeadline.count()) + " ms");
        LoopbackRedirectReceiver receiver("S1", c.headDeadline, c.grace);
        const auto port = receiver.start(false);
        Sockets idle;
        openIdle(idle, port, c.first);
        if (c.then > 0) {
            takenSoFar(port);
            std::this_thread::sleep_for(2 * c.grace);
            openIdle(idle, port, c.then);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (std::size_t i = 0; i < c.closedOldest; ++i)
            EXPECT_TRUE(closedBy(idle.fds[i], deadline)) << "connection " << i;
        for (std::size_t i = c.closedOldest; i < idle.fds.size(); ++i)
            EXPECT_TRUE(stillOpen(idle.fds[i])) << "connection " << i;
        EXPECT_EQ(sendRaw(port, throughRedirect).status, "200 OK");
        EXPECT_EQ(receiver.redirect(std::chrono::seconds(5)).at("code"), "through");
        receiver.stop();
    }
}

// How many of `fds` the receiver has closed, waiting until `wanted` are or `deadline` passes.
std::size_t closedAmong(const std::vector<int>& fds, std::size_t wanted, std::chrono::steady_clock::time_point deadline) {
    std::vector<bool> closed(fds.size(), false);
    std::size_t count = 0;
    while (count < wanted && std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> open;
        std::vector<std::size_t> at;
        for (std::size_t i = 0; i < fds.size(); ++i)
            if (!closed[i]) {
                open.push_back({fds[i], POLLIN, 0});
                at.push_back(i);
            }
        if (::poll(open.data(), open.size(), 100) <= 0) continue;
        for (std::size_t k = 0; k < open.size(); ++k) {
            if (open[k].revents == 0) continue;
            char byte = 0;
            const auto n = ::recv(open[k].fd, &byte, 1, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno == ECONNRESET)) {
                closed[at[k]] = true;
                ++count;
            }
        }
    }
    return count;
}

TEST(LoopbackRedirectReceiverConnectionsTest, AFloodOfSilentConnectionsLeavesTheBrowsersOpenAndItsRedirectGetsIn) {
    // A grace far longer than the test, so that however slowly the machine runs it, the
    // browser's connection is young while the flood goes on.
    LoopbackRedirectReceiver receiver("S1", LoopbackRedirectReceiver::defaultHeadDeadline, std::chrono::seconds(300));
    const auto port = receiver.start(false);
    const std::size_t held = LoopbackRedirectReceiver::heldConnections;
    const std::size_t before = held / 2, after = held + 50;
    Sockets flood;
    std::promise<void> browserMayConnect, browserConnected;
    std::thread flooding([&] {
        for (std::size_t i = 0; i < before + after; ++i) {
            if (i == before) {
                browserMayConnect.set_value();
                browserConnected.get_future().wait();
            }
            flood.fds.push_back(connectedSocket(port));
        }
    });
    browserMayConnect.get_future().wait();
    const int browser = connectedSocket(port);
    browserConnected.set_value();
    flooding.join();
    ASSERT_GE(browser, 0);
    ASSERT_EQ(std::count(flood.fds.begin(), flood.fds.end(), -1), 0);
    // The flood is dealt with once all but the held ones are closed: had the newcomers closed
    // the oldest, the browser's would be among them.
    const std::size_t total = before + after;
    EXPECT_GE(closedAmong(flood.fds, total - held, std::chrono::steady_clock::now() + std::chrono::seconds(60)),
              total - held);
    EXPECT_EQ(exchange(browser, throughRedirect).status, "200 OK");
    EXPECT_TRUE(redirectedThrough(receiver));
    receiver.stop();
}

// Waits for a forked child, killing it past a bound; answers its exit code, or -1.
int exitCodeOf(pid_t child) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

template <typename F> int inChild(F work) {
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) ::_exit(work());
    return exitCodeOf(child);
}

// Leaves this process room for `room` more descriptors, every lower number taken first.
bool limitDescriptors(int room) {
    int highest = -1;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::stoi(entry.path().filename().string()));
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
        if (fd > highest) {
            ::close(fd);
            rlimit limit{};
            if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
            limit.rlim_cur = static_cast<rlim_t>(fd + room); // the hard limit stays, to give the room back
            return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
        }
    }
    return false;
}

// A child whose receiver has room for `room` descriptors meets `flood` connections that send
// the start of a request and no more; once it has closed those it does not keep, and those it
// keeps are past their grace, the redirect comes. Answers the child's exit code.
int floodUnderDescriptorLimit(int room, std::size_t flood) {
    constexpr std::chrono::milliseconds grace{100};
    LoopbackRedirectReceiver receiver("S1", LoopbackRedirectReceiver::defaultHeadDeadline, grace);
    const auto port = receiver.start(false);
    // Made before the limit, so that they leave the receiver its room.
    std::vector<int> sockets(flood + 1);
    for (auto& fd : sockets)
        if ((fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) < 0) return 20;
    if (!limitDescriptors(room)) return 21;
    for (std::size_t i = 0; i < flood; ++i) {
        if (!connectLoopback(sockets[i], port)) return 22;
        if (!sendAll(sockets[i], idleStart)) return 23;
    }
    const std::vector<int> idle(sockets.begin(), sockets.end() - 1);
    const std::size_t unkept = flood - LoopbackRedirectReceiver::heldConnections;
    if (closedAmong(idle, unkept, std::chrono::steady_clock::now() + std::chrono::seconds(60)) < unkept) return 24;
    std::this_thread::sleep_for(2 * grace);
    if (!connectLoopback(sockets.back(), port)) return 25;
    if (!sendAll(sockets.back(), throughRedirect)) return 26;
    return redirectedThrough(receiver) ? 0 : 27;
}

TEST(LoopbackRedirectReceiverConnectionsTest, AFloodOfIdleConnectionsUnderADescriptorLimitLetsTheRedirectThrough) {
    // Room for fewer connections than the receiver keeps, and for many more. The undefined-
    // behaviour sanitizer checks an object's type by writing it through a pipe of its own,
    // which a process out of descriptors cannot make, and then takes the object for another:
    // under the sanitizers only the wide room is tried.
    const int wide = static_cast<int>(LoopbackRedirectReceiver::heldConnections) + 1000;
#if defined(__SANITIZE_ADDRESS__)
    const std::vector<int> rooms = {wide};
#else
    const std::vector<int> rooms = {2, wide};
#endif
    for (const int room : rooms) {
        SCOPED_TRACE("room for " + std::to_string(room) + " descriptors");
        EXPECT_EQ(inChild([&] { return floodUnderDescriptorLimit(room, 300); }), 0)
            << "the step that failed, numbered in floodUnderDescriptorLimit";
    }
}

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A child whose receiver has a connection waiting and no descriptor to take it with, then
// gets its room back. Answers the child's exit code.
int outOfDescriptorsThenRoomAgain() {
    LoopbackRedirectReceiver receiver("S1");
    const auto port = receiver.start(false);
    rlimit ample{};
    if (::getrlimit(RLIMIT_NOFILE, &ample) != 0) return 20;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || !limitDescriptors(0)) return 21;
    if (!connectLoopback(fd, port)) return 22;
    // Failing to accept at every turn of its loop would spend this half second on a core.
    const double before = cpuSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (cpuSeconds() - before > 0.1) return 23;
    if (::setrlimit(RLIMIT_NOFILE, &ample) != 0) return 24;
    if (exchange(fd, throughRedirect).status != "200 OK") return 25;
    return redirectedThrough(receiver) ? 0 : 26;
}

TEST(LoopbackRedirectReceiverConnectionsTest, OutOfDescriptorsTheReceiverPausesAndThenTakesTheRedirect) {
    EXPECT_EQ(inChild(outOfDescriptorsThenRoomAgain), 0)
        << "the step that failed, numbered in outOfDescriptorsThenRoomAgain";
}

enum class IPv6Loopback { heldAtTheFirstPortOffered, heldAtEveryPort, missing };

constexpr int noIPv6Here = 40;

// A socket of `family` bound to that loopback at `port` (0: one the system offers), or -1.
int boundSocket(std::uint16_t port, int family) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // As the receiver's own listeners are.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    LoopbackAddress address(port, family);
    if (::bind(fd, address.get(), address.length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A listener of another program on [::1] at `port`, or -1.
int holdIPv6(std::uint16_t port) {
    const int six = boundSocket(port, AF_INET6);
    return six >= 0 && ::listen(six, 1) == 0 ? six : -1;
}

// In a network namespace of its own, whose only free ports are `port` and the next: the
// receiver started with IPv6 as `loopback` says. Answers the child's exit code.
int startInOwnNetwork(IPv6Loopback loopback, std::uint16_t port) {
    if (::unshare(CLONE_NEWNET) != 0) return 10;
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq lo{};
    std::snprintf(lo.ifr_name, IFNAMSIZ, "lo");
    lo.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
    if (::ioctl(control, SIOCSIFFLAGS, &lo) != 0) return 11;
    ::close(control);
    const auto portRange = [](int low, int high) {
        std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
        range << low << " " << high << "\n";
        return static_cast<bool>(range.flush());
    };
    if (!portRange(port, port + 1)) return 12;
    const bool missing = loopback == IPv6Loopback::missing;
    if (missing) {
        // A kernel without IPv6 has no such file and no [::1] either.
        std::ofstream off("/proc/sys/net/ipv6/conf/lo/disable_ipv6");
        if (off && !(off << "1\n").flush()) return 13;
    } else {
        const int probe = holdIPv6(0);
        if (probe < 0) return noIPv6Here;
        ::close(probe);
    }
    if (loopback == IPv6Loopback::heldAtTheFirstPortOffered) {
        // The port the system offers a listener first.
        const int four = boundSocket(0, AF_INET);
        sockaddr_in offered{};
        socklen_t length = sizeof offered;
        if (four < 0 || ::getsockname(four, reinterpret_cast<sockaddr*>(&offered), &length) != 0) return 14;
        ::close(four);
        if (holdIPv6(ntohs(offered.sin_port)) < 0) return 15;
    }
    if (loopback == IPv6Loopback::heldAtEveryPort && (holdIPv6(port) < 0 || holdIPv6(port + 1) < 0)) return 15;
    try {
        LoopbackRedirectReceiver receiver("S1");
        const auto at = receiver.start(true);
        if (loopback == IPv6Loopback::heldAtEveryPort) return 16;
        // The client's own end needs a port of its own.
        if (!portRange(port + 2, port + 100)) return 17;
        // [::1] is the receiver's too: it answers there, where the other listener never would.
        if (!missing &&
            exchange(connectedSocket(at, AF_INET6), "GET /favicon.ico HTTP/1.1\r\n\r\n").status != "404 Not Found")
            return 18;
        if (exchange(connectedSocket(at), throughRedirect).status != "200 OK") return 19;
        if (!redirectedThrough(receiver)) return 20;
    } catch (const DriveSignInError& e) {
        const bool expected =
            loopback == IPv6Loopback::heldAtEveryPort && e.which() == DriveSignInError::Case::listenerFailed &&
            std::string(e.what()) ==
                "Vornhale could not wait for the browser: No port is free on both 127.0.0.1 and [::1].";
        return expected ? 0 : 21;
    } catch (const std::exception&) {
        return 22;
    }
    return 0;
}

TEST(LoopbackRedirectReceiverIPv6Test, BothLoopbacksAreServedAtOnePortOrTheStartFailsAndWithoutIPv6TheIPv4OneServes) {
    VORNHALE_REQUIRE_PEER(::geteuid() == 0, "root, for a network namespace of the test's own");
    struct Case {
        IPv6Loopback loopback;
        const char* what;
    };
    const std::vector<Case> cases{
        {IPv6Loopback::missing, "no IPv6 loopback"},
        {IPv6Loopback::heldAtTheFirstPortOffered, "[::1] held at the first port offered"},
        {IPv6Loopback::heldAtEveryPort, "[::1] held at every port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int code = inChild([&] { return startInOwnNetwork(c.loopback, 47'113); });
        VORNHALE_REQUIRE_PEER(code != 10, "a network namespace of the test's own (unshare)");
        if (code == noIPv6Here) GTEST_SKIP() << "this machine has no IPv6 loopback";
        EXPECT_EQ(code, 0) << "the step that failed, numbered in startInOwnNetwork";
    }
}

} // namespace
} // namespace vornhale::drives
