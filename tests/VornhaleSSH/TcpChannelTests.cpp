/*
 * Runs TCP channels against each other over loopback and checks how bytes, writability changes,
 * closes and failed connects are reported. Small handlers echo, send and count on the event loop
 * threads, while the test bodies wait on promises, or run a task on the loop, before they look at
 * the handlers' fields. The fixture's echo server answers a half-close with its own, which is how
 * a client learns that everything has come back. The bootstrap tests provoke refused, timed-out
 * and failed-lookup connects and examine the error that results.
 */
#include "VornhaleSSH/net/TcpChannel.hpp"

#include <cstdlib>
#include <cstring>
#include <future>
#include <netinet/tcp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "VornhaleSSH/ChannelErrorKind.hpp"

#include "VornhaleSSH/net/ClientBootstrap.hpp"
#include "VornhaleSSH/net/ServerBootstrap.hpp"

using namespace vornhale::net;
using vornhale::net::testing::kindOf;
using namespace std::chrono_literals;

namespace {

// Bytes with a period (251) that no power-of-two chunking lines up with.
constexpr std::size_t chunkSize = 128 * 1024;  // above the high watermark: each write turns writability off
const std::vector<std::uint8_t>& pattern() {
    static const std::vector<std::uint8_t> bytes = [] {
        // The extra terms leave room for the largest start, 250, followed by a whole chunk or a
        // whole read.
        std::vector<std::uint8_t> b(chunkSize + 251 + TcpChannel::readSize);
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i % 251);
        return b;
    }();
    return bytes;
}
// Treats the pattern as endless: the second chunk starts at 131072, and 131072 % 251 is 50, so it
// begins with the byte 50.
const std::uint8_t* patternAt(std::uint64_t offset) { return pattern().data() + offset % 251; }

// Echoes what it reads.
struct Echo : ChannelHandler {
    void channelRead(ChannelHandlerContext& c, std::any data) override { c.write(std::move(data)); }
    // Flushes once per burst of reads instead of after each one.
    void channelReadComplete(ChannelHandlerContext& c) override { c.flush(); }
    void userInboundEventTriggered(ChannelHandlerContext& c, std::any event) override {
        // Closes only the output, after the echoes already written, so the peer sees the end of
        // input behind its last byte. The pointer form of any_cast gives null for events of
        // another type.
        if (auto* e = std::any_cast<ChannelEvent>(&event); e && *e == ChannelEvent::inputClosed) c.close(CloseMode::output);
    }
};

// Sends `total` pattern bytes while the channel is writable and checks what comes back.
struct Pump : ChannelHandler {
    explicit Pump(EventLoop& loop, std::uint64_t total) : total(total), done(loop) {}
    // total has to be a multiple of chunkSize, because send writes whole chunks. Otherwise
    // received could step past total without ever being equal to it, and the output would never be
    // closed.
    std::uint64_t total, sent = 0, received = 0;
    int writabilityOff = 0, writabilityOn = 0;
    bool intact = true;
    Promise<void> done;

    void send(ChannelHandlerContext& c) {
        // By the size of a chunk, one write is enough to end this loop; channelWritabilityChanged
        // takes it up again once the channel has drained.
        while (sent < total && c.channel().isWritable()) {
            ByteBuffer chunk = c.channel().allocator().buffer(chunkSize);
            chunk.writeBytes(std::span<const std::uint8_t>(patternAt(sent), chunkSize));
            // Counted before the write, because writing can change writability and lead back into
            // send, which must then see the new offset.
            sent += chunkSize;
            c.writeAndFlush(std::move(chunk));
        }
    }
    void channelActive(ChannelHandlerContext& c) override { send(c); }
    void channelWritabilityChanged(ChannelHandlerContext& c) override {
        (c.channel().isWritable() ? writabilityOn : writabilityOff)++;
        send(c);
    }
    void channelRead(ChannelHandlerContext& c, std::any data) override {
        auto& buffer = std::any_cast<ByteBuffer&>(data);
        buffer.withReadableBytes([&](std::span<const std::uint8_t> bytes) {
            // TCP may cut the stream anywhere, so the comparison starts at the running count,
            // which is raised only afterwards. Once a mismatch is found, intact stays false.
            intact = intact && std::memcmp(bytes.data(), patternAt(received), bytes.size()) == 0;
        });
        received += buffer.readableBytes();
        if (received == total) {
            // Ends our output only; the input must stay open to receive the echo's own half-close.
            c.close(CloseMode::output);
        }
    }
    void userInboundEventTriggered(ChannelHandlerContext& c, std::any event) override {
        if (auto* e = std::any_cast<ChannelEvent>(&event); e && *e == ChannelEvent::inputClosed) {
            done.succeed();
            c.close();
        }
    }
    // Passes the error to whoever waits on done, so a broken connection fails the test instead of
    // leaving it waiting.
    void errorCaught(ChannelHandlerContext&, std::exception_ptr error) override { done.fail(error); }
};

struct TcpChannelTest : ::testing::Test {
    // The order of the members matters: server is built from group and port from server, and
    // destruction in reverse order takes the server down while its loops still exist.
    EventLoopGroup group{2};
    std::unique_ptr<ServerChannel> server = ServerBootstrap(group)
                                                .childChannelOption(ChannelOptions::allowRemoteHalfClosure, true)
                                                .childChannelInitializer([](Channel& c) {
                                                    // A new Echo for each accepted connection.
                                                    c.pipeline().addHandler(std::make_shared<Echo>());
                                                    return makeSucceededFuture<void>(c.eventLoop());
                                                })
                                                .bind(0);
    // Binding to port 0 lets the kernel choose, so the actual number has to be read back.
    std::uint16_t port = server->localAddress().port();
};

TEST_F(TcpChannelTest, EchoesBytesIntactWhileWritabilityGoesOffAndOn) {
    // Created inside the initializer because its promise needs the channel's loop; it can be used
    // once the connect has been waited for.
    std::shared_ptr<Pump> pump;
    auto channel = ClientBootstrap(group)
                       .socketOption(IPPROTO_TCP, TCP_NODELAY, 1)
                       .socketOption(SOL_SOCKET, SO_KEEPALIVE, 1)
                       .socketOption(IPPROTO_TCP, TCP_KEEPIDLE, 60)
                       .socketOption(IPPROTO_TCP, TCP_KEEPINTVL, 10)
                       .socketOption(IPPROTO_TCP, TCP_KEEPCNT, 6)
                       .channelOption(ChannelOptions::allowRemoteHalfClosure, true)
                       .channelInitializer([&](Channel& c) {
                           // 256 MiB, which is exactly 2048 chunks of 128 KiB.
                           pump = std::make_shared<Pump>(c.eventLoop(), std::uint64_t{256} << 20);
                           c.pipeline().addHandler(pump);
                           return makeSucceededFuture<void>(c.eventLoop());
                       })
                       .connect("127.0.0.1", port)
                       .wait();
    EXPECT_EQ(channel->remoteAddress()->port(), port);
    pump->done.futureResult().wait();  // the echo's half-close arrived as inputClosed
    EXPECT_EQ(pump->received, pump->total);
    EXPECT_TRUE(pump->intact);
    EXPECT_GT(pump->writabilityOff, 0);
    // Each time writability went off it must have come back, since the whole total was sent and
    // nothing is left in the buffer.
    EXPECT_EQ(pump->writabilityOff, pump->writabilityOn);
    channel->closeFuture().wait();
    EXPECT_FALSE(channel->isActive());
}

// Writes one shared 64 KiB block per turn while writable and flushes when writability goes
// off, so that each flush can bring writability straight back.
struct FlushOnFull : ChannelHandler {
    explicit FlushOnFull(std::uint64_t total) : total(total) {}
    std::uint64_t total, sent = 0;
    int changes = 0, depth = 0, deepest = 0;
    ByteBuffer block = ByteBuffer(std::span<const std::uint8_t>(pattern().data(), TcpChannel::readSize));
    void pump(ChannelHandlerContext& c) {
        while (sent < total && c.channel().isWritable()) {
            sent += block.readableBytes();
            c.write(block);
        }
        // Also reached when total is used up while the channel is still writable; without it the
        // last blocks would stay queued.
        c.flush();
    }
    void channelActive(ChannelHandlerContext& c) override { pump(c); }
    void channelWritabilityChanged(ChannelHandlerContext& c) override {
        ++changes;
        // depth is the number of these calls now on the stack. If the flush in pump reported a
        // change directly, a second call would start inside the first and deepest would become 2.
        deepest = std::max(deepest, ++depth);
        pump(c);
        --depth;
    }
};

// Counts what arrives.
struct Count : ChannelHandler {
    Count(EventLoop& loop, std::uint64_t total) : total(total), done(loop) {}
    std::uint64_t total, received = 0;
    Promise<void> done;
    void channelRead(ChannelHandlerContext&, std::any data) override {
        received += std::any_cast<ByteBuffer&>(data).readableBytes();
        // The writer sends exactly total, 4096 blocks of 64 KiB, so this is reached once.
        if (received >= total) done.succeed();
    }
};

TEST(TcpChannel, WritabilityComingBackDuringAFlushIsToldWithoutNesting) {
    EventLoopGroup group(2);
    constexpr std::uint64_t total = std::uint64_t{256} << 20;
    std::shared_ptr<Count> count;
    std::promise<void> accepted;
    auto server = ServerBootstrap(group)
                      .childChannelInitializer([&](Channel& c) {
                          count = std::make_shared<Count>(c.eventLoop(), total);
                          c.pipeline().addHandler(count);
                          accepted.set_value();
                          return makeSucceededFuture<void>(c.eventLoop());
                      })
                      .bind(0);
    // Its counters are changed on the channel's loop, so they are fetched further down by a task
    // submitted there.
    auto writer = std::make_shared<FlushOnFull>(total);
    auto channel = ClientBootstrap(group)
                       .channelInitializer([&](Channel& c) {
                           c.pipeline().addHandler(writer);
                           return makeSucceededFuture<void>(c.eventLoop());
                       })
                       .connect("127.0.0.1", server->localAddress().port())
                       .wait();
    // The client's connect can finish before the server side has run its initializer, so count may
    // be used only after this.
    accepted.get_future().wait();
    count->done.futureResult().wait();
    EXPECT_EQ(count->received, total);
    // Every change was told, off and on in turn, ending writable, and none inside another.
    auto [changes, deepest] = channel->eventLoop().submit([&] { return std::pair(writer->changes, writer->deepest); }).wait();
    EXPECT_GT(changes, 0);
    EXPECT_EQ(changes % 2, 0);
    EXPECT_EQ(deepest, 1);
    channel->closeWithFuture().wait();
}

// Hands the call a promise and returns its future at once, so a test can start an operation, do
// something else and look at the outcome later.
Future<void> failure(const std::shared_ptr<Channel>& channel, std::function<void(OptionalPromise)> call) {
    Promise<void> p(channel->eventLoop());
    call(p);
    return p.futureResult();
}

TEST_F(TcpChannelTest, WritesPendingAtCloseFailWithTheirChannelError) {
    auto channel = ClientBootstrap(group).connect("127.0.0.1", port).wait();
    auto c = channel;
    // Refused without closing anything, so the steps below still work on an open channel.
    EXPECT_EQ(kindOf(failure(c, [&](OptionalPromise p) { c->close(CloseMode::input, p); })),
              ChannelError::Kind::operationUnsupported);
    // Written but not flushed, so it stays queued until the close of the output fails it.
    auto unflushed = failure(c, [&](OptionalPromise p) { c->write(ByteBuffer(std::string_view("never sent")), p); });
    // The write after the close comes in the same turn of the loop: the echo server closes once
    // it sees the end of our output, and that close must not come between the two.
    auto afterClose = failure(c, [&](OptionalPromise p) {
        c->eventLoop().execute([c, p] {
            c->close(CloseMode::output);
            c->write(ByteBuffer(std::string_view("x")), p);
        });
    });
    EXPECT_EQ(kindOf(unflushed), ChannelError::Kind::outputClosed);
    EXPECT_EQ(kindOf(afterClose), ChannelError::Kind::outputClosed);
    auto pending = failure(c, [&](OptionalPromise p) {
        c->eventLoop().execute([c, p] {
            // Written straight to the channel, past the closed output: only close may end it.
            c->close(CloseMode::all);
            c->doWrite(ByteBuffer(std::string_view("y")), p);
        });
    });
    // The full close gives a different kind from the output-only close above, even though the
    // output was closed in both cases.
    EXPECT_EQ(kindOf(pending), ChannelError::Kind::ioOnClosedChannel);
    EXPECT_EQ(kindOf(failure(c, [&](OptionalPromise p) { c->close(CloseMode::all, p); })),
              ChannelError::Kind::alreadyClosed);
    channel->closeFuture().wait();
}

TEST_F(TcpChannelTest, WritesQueuedBeforeAFullCloseFailAsOnAClosedChannel) {
    auto channel = ClientBootstrap(group).connect("127.0.0.1", port).wait();
    auto queued = failure(channel, [&](OptionalPromise p) { channel->write(ByteBuffer(std::string_view("q")), p); });
    // Takes the same kind of unflushed write as the test before, but closes both directions, so
    // the error speaks of the channel and not of its output.
    channel->close();
    EXPECT_EQ(kindOf(queued), ChannelError::Kind::ioOnClosedChannel);
}

TEST_F(TcpChannelTest, AFailingInitializerFailsTheConnect) {
    auto connect = ClientBootstrap(group)
                       .channelInitializer([](Channel& c) {
                           return makeFailedFuture<void>(c.eventLoop(), std::make_exception_ptr(std::runtime_error("no handlers")));
                       })
                       .connect("127.0.0.1", port);
    // The server is there and accepts, so it is the initializer's own exception that comes out of
    // the connect.
    EXPECT_THROW(connect.wait(), std::runtime_error);
}

std::uint16_t closedPort() {
    EventLoopGroup g(1);
    auto s = ServerBootstrap(g).bind(0);
    auto p = s->localAddress().port();
    // Closes the listener before the number is handed out, so that a connect to it is refused.
    s.reset();
    return p;
}

TEST(ClientBootstrap, ARefusedConnectNamesTheAddressAndItsError) {
    EventLoopGroup group(1);
    std::uint16_t port = closedPort();
    try {
        ClientBootstrap(group).connect("127.0.0.1", port).wait();
        FAIL() << "connected to a closed port";
    } catch (const ConnectError& e) {
        // A numeric address needs no lookup and gives a single attempt, so the list has one entry.
        ASSERT_EQ(e.attempts().size(), 1u);
        EXPECT_EQ(e.attempts()[0].address, SocketAddress::parse("127.0.0.1", port));
        EXPECT_EQ(e.attempts()[0].error, ECONNREFUSED);
        EXPECT_EQ(e.attempts()[0].message, "Connection refused");
        EXPECT_FALSE(e.timedOut());
    }
}

TEST(ClientBootstrap, ATimedOutConnectSaysSo) {
    // A plain socket instead of a ServerBootstrap, because nothing may accept here.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 from the zeroed structure, so the kernel picks one, and getsockname then
    // writes it into address for the connects below.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    // The one place a backlog of 0 has is taken; the listener never accepts, so Linux
    // drops the next connect's SYNs.
    int first = ::socket(AF_INET, SOCK_STREAM, 0);
    // Succeeds although nobody accepts, because the kernel completes the handshake on the
    // listener's behalf.
    ASSERT_EQ(::connect(first, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EventLoopGroup group(1);
    try {
        ClientBootstrap(group).connectTimeout(300ms).connect("127.0.0.1", ntohs(address.sin_port)).wait();
        ADD_FAILURE() << "connected past a full backlog";
    } catch (const ConnectError& e) {
        EXPECT_TRUE(e.timedOut());
        ASSERT_EQ(e.attempts().size(), 1u);
        // No answer ever arrived from the network, so the attempt still in flight is recorded with
        // ETIMEDOUT when the 300 ms run out.
        EXPECT_EQ(e.attempts()[0].error, ETIMEDOUT);
    }
    ::close(first);
    ::close(listener);
}

// The DISABLED_ prefix keeps it out of normal runs; the next test starts it in a child with the
// flag that includes such tests.
TEST(ClientBootstrap, DISABLED_LookupOfAnInvalidNameInThisNetwork) {
    EventLoopGroup group(1);
    try {
        ClientBootstrap(group).connect("nowhere.invalid", 22).wait();
        FAIL() << "a name under .invalid was found";
    } catch (const ConnectError& e) {
        // Without an address there was nothing to connect to, so only the two lookup failures
        // explain the error.
        EXPECT_TRUE(e.attempts().empty());
        ASSERT_TRUE(e.ipv6LookupFailure());
        ASSERT_TRUE(e.ipv4LookupFailure());
        EXPECT_FALSE(e.ipv6LookupFailure()->empty());
        EXPECT_NE(std::string(e.what()).find("A lookup: " + *e.ipv4LookupFailure()), std::string::npos);
    }
}

TEST(ClientBootstrap, ALookupFailureGivesBothLookupsFailures) {
    // Run in a network namespace of its own, so that no query leaves the machine.
    std::string command = "unshare --net /proc/" + std::to_string(::getpid()) +
                          "/exe --gtest_also_run_disabled_tests "
                          "--gtest_filter=ClientBootstrap.DISABLED_LookupOfAnInvalidNameInThisNetwork > /dev/null 2>&1";
    // Needs the right to create a network namespace; without it unshare itself exits with an
    // error. The child's output is discarded, so its exit status is all there is to judge by.
    int status = std::system(command.c_str());
    // system returns a wait status, not an exit code, and WEXITSTATUS means something only after a
    // normal exit.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SocketAddress, ParsesNumericAddressesOnly) {
    // The brackets keep the colons of an IPv6 address apart from the one before the port.
    EXPECT_EQ(SocketAddress::parse("::1", 22).description(), "[::1]:22");
    EXPECT_EQ(SocketAddress::parse("10.0.0.1", 2222).description(), "10.0.0.1:2222");
    // A host name would need a lookup, which parse does not do even for localhost.
    EXPECT_THROW(SocketAddress::parse("localhost", 22), SocketAddressError);
}

} // namespace
