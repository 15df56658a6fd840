/*
 * Checks port forwarding requests and responses in three ways. Values are turned into wire bytes
 * and messages and read back, ports beyond 32 bits must stop a child process, and the default
 * delegate must refuse what it is asked. The ports are held in 64 bits, so a test can name values
 * just outside the range. The delegate is tried both on its promise's loop and from another
 * thread.
 */
#include "VornhaleSSH/GlobalRequest.hpp"

#include <future>

#include <gtest/gtest.h>

#include "VornhaleSSH/GlobalRequestDelegate.hpp"
#include "VornhaleSSH/SSHError.hpp"
#include "VornhaleSSH/net/EmbeddedEventLoop.hpp"
#include "VornhaleSSH/net/EventLoopGroup.hpp"

using namespace vornhale::ssh;
using vornhale::Bytes;
using Response = GlobalRequest::TCPForwardingResponse;
using Message = SSHMessage::GlobalRequestMessage;

namespace {

TEST(GlobalRequest, PayloadsCarryTheBoundPortAsFourBytes) {
    vornhale::net::ByteBufferAllocator allocator;
    // No port gives an empty payload, while port 0 gives four zero bytes, so the two stay
    // distinct. The high byte comes first: 8080 is 0x1F90, sent as 00 00 1F 90.
    const std::pair<Response, Bytes> cases[] = {
        {Response{}, {}},
        {Response{0}, {0, 0, 0, 0}},
        {Response{8080}, {0x00, 0x00, 0x1F, 0x90}},
        {Response{4294967295}, {0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& [response, bytes] : cases) EXPECT_EQ(response.payload(allocator).readableCopy(), bytes);
}

TEST(GlobalRequestDeathTest, APortOutsideThirtyTwoBitsStopsThePayload) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    setenv("VORNHALE_LOG_STDERR", "1", 1);
    vornhale::net::ByteBufferAllocator allocator;
    // 4294967296 is one more than four bytes can hold, and -1 is one less than the lowest port.
    EXPECT_DEATH(Response{4294967296}.payload(allocator), "forwarding port");
    EXPECT_DEATH(Response{-1}.payload(allocator), "forwarding port");
    // The same limit holds when a request is turned into a message. The shift is done in long
    // long, since 1 << 32 does not fit an int.
    EXPECT_DEATH(GlobalRequest::messageType(GlobalRequest::Listen{"localhost", 1ll << 32}), "forwarding port");
}

TEST(GlobalRequest, RepliesToOurRequestsGiveTheirFirstFourBytes) {
    // Fewer than four bytes give no port, and bytes after the fourth are ignored. Four FF bytes
    // must read as 4294967295 and not as -1.
    const std::pair<Bytes, std::optional<std::int64_t>> cases[] = {
        {{}, std::nullopt}, {{0x1F, 0x90}, std::nullopt}, {{0x00, 0x00, 0x1F, 0x90, 0xAA, 0xBB}, 8080},
        {{0xFF, 0xFF, 0xFF, 0xFF}, 4294967295},
    };
    for (const auto& [bytes, port] : cases)
        EXPECT_EQ(Response::fromReply(SSHMessage::RequestSuccessMessage{ByteBuffer(bytes)}).boundPort, port);
}

TEST(GlobalRequest, EqualityAndHashing) {
    using Cancel = GlobalRequest::Cancel;
    using Listen = GlobalRequest::Listen;
    using Request = GlobalRequest::TCPForwardingRequest;
    // The same host and port still differ when one is a listen and the other a cancel, because the
    // kind of request counts.
    EXPECT_NE(Request(Listen{"localhost", 22}), Request(Cancel{"localhost", 22}));
    EXPECT_EQ(Request(Listen{"localhost", 22}), Request(Listen{"localhost", 22}));
    EXPECT_NE(Request(Listen{"localhost", 22}), Request(Listen{"localhost", 23}));
    // Hosts are compared as text, so a name and an address it may stand for are different.
    EXPECT_NE(Request(Listen{"localhost", 22}), Request(Listen{"127.0.0.1", 22}));
    EXPECT_NE(Response{}, Response{0});
    EXPECT_EQ(Response{7}, Response{7});
    EXPECT_EQ(Response{}, Response{});
    const std::hash<Response> hash;
    EXPECT_EQ(hash(Response{7}), hash(Response{7}));
    // An absent port and port 0 are unequal, and their hashes must differ as well.
    EXPECT_NE(hash(Response{}), hash(Response{0}));
}

TEST(GlobalRequest, MessagesMapBothWays) {
    const GlobalRequest::TCPForwardingRequest listen = GlobalRequest::Listen{"0.0.0.0", 8080};
    const GlobalRequest::TCPForwardingRequest cancel = GlobalRequest::Cancel{"::1", 4294967295};
    EXPECT_EQ(GlobalRequest::messageType(listen), Message::RequestType(Message::TcpipForward{"0.0.0.0", 8080}));
    EXPECT_EQ(GlobalRequest::messageType(cancel), Message::RequestType(Message::CancelTcpipForward{"::1", 4294967295u}));
    for (const auto& request : {listen, cancel}) {
        // Through the codec and back.
        ByteBuffer wire;
        writeSSHMessage(wire, Message{true, GlobalRequest::messageType(request)});
        // std::get throws if the bytes decode to another kind of message, so a wrong kind also
        // fails the test.
        const auto read = std::get<Message>(*readSSHMessage(wire));
        EXPECT_EQ(GlobalRequest::fromMessageType(read.type), request);
    }
    // A request of another name gives an empty result and is not taken for a forwarding.
    EXPECT_FALSE(GlobalRequest::fromMessageType(Message::Unknown{"keepalive@openssh.com", ByteBuffer()}));
}

// Its promise's outcome: the refusal's kind, which comes without diagnostics.
std::optional<SSHError::ErrorType> refusalOf(const vornhale::net::Future<Response>& future) {
    try {
        future.wait();
    } catch (const SSHError& e) {
        EXPECT_FALSE(e.diagnostics());
        return e.type();
    }
    // Reached when the future succeeded. An empty result equals no error kind, so a missing
    // refusal fails the caller's comparison.
    return std::nullopt;
}

TEST(DefaultGlobalRequestDelegate, RefusesEveryForwardingOnItsPromisesLoop) {
    DefaultGlobalRequestDelegate delegate;
    vornhale::net::EmbeddedEventLoop embedded;
    for (GlobalRequest::TCPForwardingRequest request :
         {GlobalRequest::TCPForwardingRequest(GlobalRequest::Listen{"localhost", 0}),
          GlobalRequest::TCPForwardingRequest(GlobalRequest::Cancel{"localhost", 65535})}) {
        // A promise completes once, so each request gets a new one.
        vornhale::net::Promise<Response> promise(embedded);
        delegate.tcpForwardingRequest(request, nullptr, promise);
        EXPECT_TRUE(promise.futureResult().isDone());  // at once, on its own loop
        EXPECT_EQ(refusalOf(promise.futureResult()), SSHError::ErrorType::unsupportedGlobalRequest);
    }
    // Off the loop, the refusal is handed to it.
    vornhale::net::EventLoopGroup group(1);
    auto& loop = group.next();
    vornhale::net::Promise<Response> promise(loop);
    delegate.tcpForwardingRequest(GlobalRequest::Listen{"localhost", 0}, nullptr, promise);
    std::promise<bool> onLoop;
    // The callback runs on the loop's thread, so it reports through a std::promise. The wait on
    // the future below does not show that the callback has run; the get after it does.
    promise.futureResult().whenComplete([&](const auto&) { onLoop.set_value(loop.inEventLoop()); });
    EXPECT_EQ(refusalOf(promise.futureResult()), SSHError::ErrorType::unsupportedGlobalRequest);
    EXPECT_TRUE(onLoop.get_future().get());
}

} // namespace
