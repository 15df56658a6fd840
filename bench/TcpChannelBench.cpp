// 1 GiB through a TcpChannel pipeline over loopback against a blocking write/read loop on
// loopback sockets, in the same run. Prints MiB/s of both and their ratio (channel / plain).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "VornhaleSSH/net/ClientBootstrap.hpp"
#include "VornhaleSSH/net/ServerBootstrap.hpp"
#include "VornhaleSSH/net/TcpChannel.hpp"
#include "platform/Error.hpp"

using namespace vornhale;
using namespace vornhale::net;
using BenchClock = std::chrono::steady_clock;

namespace {

// Both runs move the same number of bytes in blocks of the same size, take turns, and are judged
// by their best round. In channelRun the client's Source writes until the channel is no longer
// writable and goes on when that changes, while the Sink on the accepted channel counts bytes and
// fulfils a promise that stops the clock. In plainRun a second thread writes and the calling
// thread reads until the connection closes. Both clocks start before connecting, so the setup
// counts on each side.
constexpr std::uint64_t total = std::uint64_t{1} << 30;
// total has to be a multiple of this: Source counts in whole blocks, 16,384 of them for 1 GiB.
constexpr std::size_t chunk = 64 * 1024;
constexpr int rounds = 3;

// 1024 MiB over the time: 2 s gives 512 MiB/s.
double mibPerSecond(double seconds) { return double(total) / double(1 << 20) / seconds; }

// Counts what arrives and says when all of it did.
struct Sink : ChannelHandler {
    // The promise belongs to the loop of the accepted channel, so a Sink can only be made once
    // that channel exists.
    explicit Sink(EventLoop& loop) : done(loop) {}
    std::uint64_t received = 0;
    Promise<void> done;
    void channelRead(ChannelHandlerContext&, std::any data) override {
        received += std::any_cast<ByteBuffer&>(data).readableBytes();
        // Source sends exactly total bytes, so this is reached with the last of them and the
        // promise is fulfilled once.
        if (received >= total) done.succeed();
    }
};

// Writes `total` bytes, as fast as writability lets it.
struct Source : ChannelHandler {
    std::uint64_t sent = 0;
    ByteBuffer block;
    // sent carries the progress from one call to the next. The loop stops at total or when the
    // channel is full; a call after the end only flushes.
    void pump(ChannelHandlerContext& c) {
        while (sent < total && c.channel().isWritable()) {
            c.write(block);  // a shared slice of the same bytes: no copy per write
            sent += chunk;
        }
        c.flush();
    }
    void channelActive(ChannelHandlerContext& c) override {
        std::vector<std::uint8_t> bytes(chunk, 0x5A);
        block = c.channel().allocator().buffer(chunk);
        // The block must be filled before the first pump, which would otherwise count 64 KiB for
        // each empty write.
        block.writeBytes(bytes);
        pump(c);
    }
    void channelWritabilityChanged(ChannelHandlerContext& c) override { pump(c); }
};

double channelRun(EventLoopGroup& group) {
    std::shared_ptr<Sink> sink;
    std::promise<void> sinkReady;
    auto server = ServerBootstrap(group)
                      .childChannelInitializer([&](Channel& c) {
                          sink = std::make_shared<Sink>(c.eventLoop());
                          c.pipeline().addHandler(sink);
                          // Set after sink is assigned, so whoever waits for it sees the finished
                          // pointer. A promise takes one value only: each run must make a single
                          // connection.
                          sinkReady.set_value();
                          return makeSucceededFuture<void>(c.eventLoop());
                      })
                      .bind(0);
    auto start = BenchClock::now();
    auto channel = ClientBootstrap(group)
                       .socketOption(IPPROTO_TCP, TCP_NODELAY, 1)
                       .channelInitializer([](Channel& c) {
                           c.pipeline().addHandler(std::make_shared<Source>());
                           return makeSucceededFuture<void>(c.eventLoop());
                       })
                       .connect("127.0.0.1", server->localAddress().port())
                       .wait();
    // The client can be connected before the server side has set up its channel, and until then
    // sink is still null.
    sinkReady.get_future().wait();
    sink->done.futureResult().wait();
    double seconds = std::chrono::duration<double>(BenchClock::now() - start).count();
    // After the clock is read, so closing isn't counted.
    channel->closeWithFuture().wait();
    return seconds;
}

double plainRun() {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is left at 0 for the system to choose a free one; getsockname puts it into address,
    // which the writer then copies.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throwErrno("listen");
    auto start = BenchClock::now();
    std::thread writer([address] {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) throwErrno("connect");
        std::vector<std::uint8_t> bytes(chunk, 0x5A);
        for (std::uint64_t sent = 0; sent < total;) {
            ssize_t n = ::write(s, bytes.data(), bytes.size());
            if (n < 0) throwErrno("write");
            sent += static_cast<std::uint64_t>(n);
        }
        ::close(s);
    });
    int peer = ::accept(listener, nullptr, nullptr);
    std::vector<std::uint8_t> buffer(chunk);
    std::uint64_t received = 0;
    // read gives 0 once the writer has closed its socket, and that ends the loop.
    for (ssize_t n; (n = ::read(peer, buffer.data(), buffer.size())) > 0;) received += static_cast<std::uint64_t>(n);
    double seconds = std::chrono::duration<double>(BenchClock::now() - start).count();
    writer.join();
    ::close(peer);
    ::close(listener);
    // Checked after the join, so the writer thread has ended before the exception leaves.
    if (received != total) throw Error("the plain loop lost bytes");
    return seconds;
}

} // namespace

int main() {
    try {
        // Shared by all rounds, so starting its threads is in no round's time.
        EventLoopGroup group(2);
        // Seconds, far above a real run, so the first round replaces them.
        double bestChannel = 1e9, bestPlain = 1e9;
        for (int i = 0; i < rounds; ++i) {
            bestPlain = std::min(bestPlain, plainRun());
            bestChannel = std::min(bestChannel, channelRun(group));
        }
        std::printf("1 GiB over loopback, best of %d rounds each\n", rounds);
        std::printf("blocking write/read loop: %8.1f MiB/s\n", mibPerSecond(bestPlain));
        std::printf("TcpChannel pipeline:      %8.1f MiB/s\n", mibPerSecond(bestChannel));
        // Speed is the inverse of time, so the plain time stands on top: 0.5 s plain and 0.6 s
        // through the channel give 0.833.
        std::printf("ratio (channel / blocking): %.3f (goal >= 0.8)\n", bestPlain / bestChannel);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tcp channel bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
