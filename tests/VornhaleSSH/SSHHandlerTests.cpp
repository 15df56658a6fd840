// The connection handler over in-process wires: against our own server role (channels,
// exec, refusals, global requests) and against a scripted peer machine that can start a key
// re-exchange and send what our server never would.
#include "VornhaleSSH/SSHHandler.hpp"

#include <gtest/gtest.h>

#include "ChannelRecorder.hpp"
#include "SSHTestKeys.hpp"
#include "UserAuthenticationTestDelegates.hpp"
#include "VornhaleSSH/UserAuthSuccessEvent.hpp"
#include "VornhaleSSH/net/EmbeddedChannel.hpp"
#include "support/SSHExecResponder.hpp"

using namespace vornhale::ssh;
using namespace vornhale::ssh::testing;
using vornhale::net::ByteBuffer;
using vornhale::net::ChannelError;
using vornhale::net::ChannelHandlerContext;
using vornhale::net::EmbeddedChannel;
using vornhale::net::EmbeddedChannelPair;
using vornhale::net::EmbeddedEventLoop;
using vornhale::net::Future;
using vornhale::net::Promise;
using Machine = SSHConnectionStateMachine;
using Phase = Machine::Phase;
using Result = StateMachineInboundProcessResult;
using M = SSHMessage;
using ChannelFuture = Future<std::shared_ptr<vornhale::net::Channel>>;

namespace {

SSHConnectionRole clientRole() {
    auto delegate = std::make_shared<ScriptedClientDelegate>(std::vector<SSHUserAuthenticationOffer>{
        SSHUserAuthenticationOffer("alice", "ssh-connection", SSHUserAuthenticationOffer::Password{"pw-1234"})});
    return SSHConnectionRole::client(SSHClientConfiguration(delegate, std::make_shared<AcceptingHostKeyDelegate>()));
}

SSHConnectionRole serverRole(const SSHPrivateKey& hostKey, std::shared_ptr<RuledServerDelegate> auth = nullptr,
                             std::shared_ptr<GlobalRequestDelegate> global = nullptr) {
    if (!auth)
        auth = std::make_shared<RuledServerDelegate>(
            [](const SSHUserAuthenticationRequest&) { return SSHUserAuthenticationOutcome::success(); });
    return SSHConnectionRole::server(SSHServerConfiguration({hostKey}, auth, std::move(global)));
}

// Records what the connection passes up: user events and errors.
struct ConnectionRecorder : vornhale::net::ChannelHandler {
    std::vector<std::string> events;
    void channelActive(ChannelHandlerContext& c) override {
        events.push_back("active");
        c.fireChannelActive();
    }
    void userInboundEventTriggered(ChannelHandlerContext& c, std::any event) override {
        events.push_back(std::any_cast<UserAuthSuccessEvent>(&event) ? "signed in" : "event");
        c.fireUserInboundEventTriggered(std::move(event));
    }
    void errorCaught(ChannelHandlerContext& c, std::exception_ptr error) override {
        events.push_back("error " + describeError(error));
        c.fireErrorCaught(error);
    }
};

SSHChildChannel::Initializer adding(std::shared_ptr<vornhale::net::ChannelHandler> handler) {
    return [handler](vornhale::net::Channel& channel, const SSHChannelType&) {
        channel.pipeline().addHandler(handler);
        return vornhale::net::makeSucceededFuture<void>(channel.eventLoop());
    };
}

SSHChildChannel::Initializer responders() {
    return [](vornhale::net::Channel& channel, const SSHChannelType&) {
        channel.pipeline().addHandler(std::make_shared<vornhale::testing::SSHExecResponder>());
        return vornhale::net::makeSucceededFuture<void>(channel.eventLoop());
    };
}

// Our client and our server on one embedded wire.
class HandlerPairTest : public ::testing::Test {
protected:
    EmbeddedEventLoop loop;
    EmbeddedChannelPair wire{loop};
    SSHPrivateKey hostKey = SSHPrivateKey::generateEd25519();
    std::shared_ptr<SSHHandler> client;
    std::shared_ptr<SSHHandler> server;
    std::shared_ptr<ConnectionRecorder> clientEvents = std::make_shared<ConnectionRecorder>();
    std::shared_ptr<ConnectionRecorder> serverEvents = std::make_shared<ConnectionRecorder>();
    std::shared_ptr<ChannelRecorder> session = std::make_shared<ChannelRecorder>();

    void make(SSHChildChannel::Initializer serverChannels = responders(), std::shared_ptr<RuledServerDelegate> auth = nullptr,
              std::shared_ptr<GlobalRequestDelegate> global = nullptr) {
        client = std::make_shared<SSHHandler>(clientRole(), vornhale::net::ByteBufferAllocator{});
        server = std::make_shared<SSHHandler>(serverRole(hostKey, std::move(auth), std::move(global)),
                                              vornhale::net::ByteBufferAllocator{}, std::move(serverChannels));
        wire.client()->pipeline().addHandler(client);
        wire.client()->pipeline().addHandler(clientEvents);
        wire.server()->pipeline().addHandler(server);
        wire.server()->pipeline().addHandler(serverEvents);
    }
    void connect() {
        wire.connect();
        wire.run();
    }
    ChannelFuture openSession() {
        Promise<std::shared_ptr<vornhale::net::Channel>> promise(loop);
        client->createChannel(promise, SSHChannelType::session(), adding(session));
        wire.run();
        return promise.futureResult();
    }
    std::shared_ptr<vornhale::net::Channel> channelOf(const ChannelFuture& future) {
        std::shared_ptr<vornhale::net::Channel> channel;
        future.whenComplete([&](const auto& r) { channel = r.get(); });
        return channel;
    }
    void TearDown() override {
        wire.client()->close();
        wire.run();
    }
};

TEST_F(HandlerPairTest, TheIdentificationLineLeavesFirstAndTheActiveEventFollowsIt) {
    auto channel = EmbeddedChannel::make(loop);
    auto handler = std::make_shared<SSHHandler>(clientRole(), vornhale::net::ByteBufferAllocator{});
    auto events = std::make_shared<ConnectionRecorder>();
    channel->pipeline().addHandler(handler);
    channel->pipeline().addHandler(events);
    EXPECT_FALSE(channel->hasOutbound());
    channel->connect();
    auto line = channel->readOutbound<ByteBuffer>();
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->readableString(), "SSH-2.0-Brackenline_1.0\r\n");
    EXPECT_FALSE(channel->hasOutbound());
    EXPECT_EQ(events->events, (std::vector<std::string>{"active"}));
    channel->close();
    loop.run();
}

TEST_F(HandlerPairTest, AddedToAnActiveConnectionItSpeaksAtOnceAndOnlyOnce) {
    auto channel = EmbeddedChannel::make(loop);
    channel->connect();
    auto events = std::make_shared<ConnectionRecorder>();
    channel->pipeline().addHandler(std::make_shared<SSHHandler>(clientRole(), vornhale::net::ByteBufferAllocator{}));
    channel->pipeline().addHandler(events);
    loop.run();
    ASSERT_TRUE(channel->readOutbound<ByteBuffer>().has_value());
    channel->pipeline().fireChannelActive();
    EXPECT_FALSE(channel->hasOutbound());
    EXPECT_TRUE(events->events.empty());
    channel->close();
    loop.run();
}

TEST_F(HandlerPairTest, AChannelAskedForBeforeSignInOpensOnceSignedIn) {
    auto auth = std::make_shared<RuledServerDelegate>();  // holds its decisions
    make(responders(), auth);
    Promise<std::shared_ptr<vornhale::net::Channel>> promise(loop);
    client->createChannel(promise, SSHChannelType::session(), adding(session));
    connect();
    ASSERT_EQ(auth->held.size(), 1u);
    EXPECT_EQ(outcome(promise.futureResult()), "pending");
    EXPECT_EQ(server->multiplexer()->channelCount(), 0u);
    auth->held[0].succeed(SSHUserAuthenticationOutcome::success());
    wire.run();
    EXPECT_EQ(outcome(promise.futureResult()), "ok");
    EXPECT_EQ(clientEvents->events, (std::vector<std::string>{"active", "signed in"}));
    EXPECT_EQ(session->events, (std::vector<std::string>{"active"}));
}

TEST_F(HandlerPairTest, CatEchoesEveryByteAndTheExitStatusArrives) {
    make();
    connect();
    auto opened = openSession();
    auto channel = channelOf(opened);
    ASSERT_TRUE(channel);
    channel->triggerUserOutboundEvent(SSHChannelRequestEvent::ExecRequest("cat", true));
    std::string sent;
    for (int i = 0; i < 40; ++i) sent += std::string(2500, static_cast<char>('a' + i % 26));  // 100000 bytes
    channel->writeAndFlush(SSHChannelData{SSHChannelData::DataType::channel, ByteBuffer(sent)});
    channel->close(vornhale::net::CloseMode::output);
    wire.run();
    EXPECT_EQ(session->stdoutText, sent);
    auto at = [&](const char* event) { return std::find(session->events.begin(), session->events.end(), event); };
    EXPECT_EQ(session->events.front(), "active");
    EXPECT_LT(at("success"), at("exit-status 0"));
    EXPECT_LT(at("exit-status 0"), at("inactive"));
    EXPECT_NE(at("inactive"), session->events.end());
    EXPECT_EQ(outcome(channel->closeFuture()), "ok");
    EXPECT_EQ(client->multiplexer()->channelCount(), 0u);
    EXPECT_EQ(server->multiplexer()->channelCount(), 0u);
}

TEST_F(HandlerPairTest, ExitStatusAndRefusedRequestsReachTheUser) {
    make();
    connect();
    auto channel = channelOf(openSession());
    channel->triggerUserOutboundEvent(SSHChannelRequestEvent::SubsystemRequest("sftp", true));
    channel->triggerUserOutboundEvent(SSHChannelRequestEvent::ExecRequest("exit 7", true));
    wire.run();
    EXPECT_EQ(session->events,
              (std::vector<std::string>{"active", "failure", "success", "exit-status 7", "readComplete", "inactive"}));
    EXPECT_EQ(outcome(channel->closeFuture()), "ok");
}

TEST_F(HandlerPairTest, AServerWithoutAnInboundInitializerRefusesChannelsAndHoldsNone) {
    make(nullptr);
    connect();
    auto opened = openSession();
    EXPECT_EQ(outcome(opened), "SSHError.channelSetupRejected: Reason: 2 ");
    EXPECT_EQ(server->multiplexer()->channelCount(), 0u);
    EXPECT_EQ(client->multiplexer()->channelCount(), 0u);
    // The connection itself goes on: the next one is refused the same way.
    EXPECT_EQ(outcome(openSession()), "SSHError.channelSetupRejected: Reason: 2 ");
}

// Answers forwarding requests with a port of its choosing.
struct BindingDelegate : GlobalRequestDelegate {
    void tcpForwardingRequest(const GlobalRequest::TCPForwardingRequest& request, SSHHandler*,
                              Promise<GlobalRequest::TCPForwardingResponse> promise) override {
        asked.push_back(request);
        promise.succeed(GlobalRequest::TCPForwardingResponse(8080));
    }
    std::vector<GlobalRequest::TCPForwardingRequest> asked;
};

TEST_F(HandlerPairTest, ForwardingRequestsAreAnsweredInOrderByThePeersDelegate) {
    auto binding = std::make_shared<BindingDelegate>();
    make(responders(), nullptr, binding);
    Promise<std::optional<GlobalRequest::TCPForwardingResponse>> listen(loop), cancel(loop);
    client->sendTCPForwardingRequest(GlobalRequest::Listen{"127.0.0.1", 0}, listen);  // waits for sign-in
    client->sendTCPForwardingRequest(GlobalRequest::Cancel{"127.0.0.1", 22}, cancel);
    connect();
    ASSERT_EQ(binding->asked.size(), 2u);
    EXPECT_EQ(binding->asked[1], GlobalRequest::TCPForwardingRequest(GlobalRequest::Cancel{"127.0.0.1", 22}));
    std::optional<GlobalRequest::TCPForwardingResponse> response;
    listen.futureResult().whenComplete([&](const auto& r) { response = r.get(); });
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->boundPort, 8080);
    EXPECT_EQ(outcome(cancel.futureResult()), "ok");
}

TEST_F(HandlerPairTest, TheDefaultDelegateRefusesForwarding) {
    make();
    connect();
    Promise<std::optional<GlobalRequest::TCPForwardingResponse>> listen(loop);
    client->sendTCPForwardingRequest(GlobalRequest::Listen{"127.0.0.1", 0}, listen);
    wire.run();
    EXPECT_EQ(outcome(listen.futureResult()), "SSHError.globalRequestRefused");
}

TEST_F(HandlerPairTest, LosingTheConnectionClosesChannelsAndRemovingTheHandlerFailsWhatWaits) {
    make();
    connect();
    auto channel = channelOf(openSession());
    wire.server()->close();
    wire.run();
    EXPECT_EQ(outcome(channel->closeFuture()), "SSHError.tcpShutdown");
    EXPECT_EQ(session->events, (std::vector<std::string>{"active", "readComplete", "error SSHError.tcpShutdown", "inactive"}));
}

// The far end as a bare server machine driven by the test: it signs the client in, then
// does what the test says, and can stop reading to leave a re-exchange hanging.
struct MachinePeer : vornhale::net::ChannelHandler {
    explicit MachinePeer(SSHConnectionRole role) : machine(std::move(role)) {}

    Machine machine;
    ChannelHandlerContext* context = nullptr;
    bool paused = false;
    std::vector<SSHMessage> channelMessages;
    std::vector<M::GlobalRequestMessage> globalRequests;
    std::vector<std::string> globalReplies;

    void handlerAdded(ChannelHandlerContext& c) override { context = &c; }
    void channelActive(ChannelHandlerContext& c) override {
        send(M::Version{Machine::ourVersion});
        c.fireChannelActive();
    }
    void channelRead(ChannelHandlerContext&, std::any data) override {
        machine.bufferInboundData(std::any_cast<ByteBuffer&>(data));
        if (!paused) pump();
    }
    void pump() {
        while (auto result = machine.processInboundMessage(allocator, context->eventLoop())) act(*result);
    }
    void send(const SSHMessage& message) {
        ByteBuffer out;
        machine.processOutboundMessage(message, out, allocator, context->eventLoop());
        context->writeAndFlush(out);
    }
    // Our own KEXINIT of a new exchange; no send of the machine starts one, so it is rebuilt.
    void startRekeying() {
        auto active = std::get<Machine::ActiveState>(machine.state());
        auto exchange = Machine::startKeyExchange(context->eventLoop(), active.role, active.remoteVersion,
                                                  active.protectionSchemes, active.sessionIdentifier);
        SSHMessage kexinit = exchange.createKeyExchangeMessage();
        exchange.send(std::get<M::KeyExchangeMessage>(kexinit));
        ByteBuffer out;
        active.serializer.serialize(kexinit, out);
        machine = Machine(Machine::State(Machine::SentKexInitWhenActiveState{
            active.role, active.serializer, active.parser, active.remoteVersion, active.protectionSchemes,
            active.sessionIdentifier, active.hostKey, std::move(exchange)}));
        context->writeAndFlush(out);
    }
    template <typename T> std::vector<T> taken() const {
        std::vector<T> found;
        for (auto& m : channelMessages)
            if (auto* t = std::get_if<T>(&m)) found.push_back(*t);
        return found;
    }

private:
    void act(const Result& result) {
        std::visit(
            [&](const auto& r) {
                using T = std::decay_t<decltype(r)>;
                if constexpr (std::is_same_v<T, Result::EmitMessage>) {
                    for (const auto& m : r.messages) send(m);
                } else if constexpr (std::is_same_v<T, Result::PossibleFutureMessage>) {
                    r.future.whenComplete([this](const auto& outcome) {
                        if (outcome.ok() && outcome.get())
                            for (const auto& m : *outcome.get()) send(m);
                    });
                } else if constexpr (std::is_same_v<T, Result::ForwardToMultiplexer>) {
                    channelMessages.push_back(r.message);
                } else if constexpr (std::is_same_v<T, Result::GlobalRequest>) {
                    globalRequests.push_back(r.message);
                } else if constexpr (std::is_same_v<T, Result::GlobalRequestResponse>) {
                    globalReplies.push_back(std::holds_alternative<Result::GlobalRequestResponse::Failure>(r.value)
                                                ? "failure"
                                                : "success");
                }
            },
            result.value);
    }
    vornhale::net::ByteBufferAllocator allocator;
};

class ScriptedPeerTest : public ::testing::Test {
protected:
    EmbeddedEventLoop loop;
    EmbeddedChannelPair wire{loop};
    SSHPrivateKey hostKey = SSHPrivateKey::generateEd25519();
    std::shared_ptr<SSHHandler> client = std::make_shared<SSHHandler>(clientRole(), vornhale::net::ByteBufferAllocator{});
    std::shared_ptr<ConnectionRecorder> clientEvents = std::make_shared<ConnectionRecorder>();
    std::shared_ptr<MachinePeer> peer = std::make_shared<MachinePeer>(serverRole(hostKey));
    std::shared_ptr<ChannelRecorder> session = std::make_shared<ChannelRecorder>();

    void SetUp() override {
        wire.client()->pipeline().addHandler(client);
        wire.client()->pipeline().addHandler(clientEvents);
        wire.server()->pipeline().addHandler(peer);
        wire.connect();
        wire.run();
        ASSERT_TRUE(client->stateMachine().isActive());
    }
    void TearDown() override {
        wire.client()->close();
        wire.run();
    }
    // A session the peer confirms with its window and maximum packet size.
    std::shared_ptr<vornhale::net::Channel> openSession(std::uint32_t window = 1000000, std::uint32_t maximum = 32768) {
        Promise<std::shared_ptr<vornhale::net::Channel>> promise(loop);
        client->createChannel(promise, SSHChannelType::session(), adding(session));
        wire.run();
        auto opens = peer->taken<M::ChannelOpenMessage>();
        EXPECT_FALSE(opens.empty());
        peer->send(M::ChannelOpenConfirmationMessage{opens.back().senderChannel, 40, window, maximum});
        wire.run();
        std::shared_ptr<vornhale::net::Channel> channel;
        promise.futureResult().whenComplete([&](const auto& r) {
            if (r.ok()) channel = r.get();
        });
        return channel;
    }
    // The peer starts a re-exchange and stops reading; the write is held back behind it.
    Future<void> writeDuringAHangingReExchange(vornhale::net::Channel& channel) {
        peer->paused = true;
        peer->startRekeying();
        wire.run();
        auto held = channel.writeAndFlush(SSHChannelData{SSHChannelData::DataType::channel, ByteBuffer(std::string(5, 'q'))});
        wire.run();
        return held;
    }
    std::vector<std::size_t> dataSizes() const {
        std::vector<std::size_t> sizes;
        for (auto& m : peer->taken<M::ChannelDataMessage>()) sizes.push_back(m.data.readableBytes());
        return sizes;
    }
};

TEST_F(ScriptedPeerTest, AHundredThousandBytesLeaveInFourDataMessages) {
    auto channel = openSession(1000000, 32768);
    auto written = channel->writeAndFlush(SSHChannelData{SSHChannelData::DataType::channel, ByteBuffer(std::string(100000, 'z'))});
    wire.run();
    EXPECT_EQ(dataSizes(), (std::vector<std::size_t>{32768, 32768, 32768, 1696}));
    EXPECT_EQ(outcome(written), "ok");
}

TEST_F(ScriptedPeerTest, AConfirmationWithMaximumPacketSizeZeroClosesThatChannelOnly) {
    Promise<std::shared_ptr<vornhale::net::Channel>> promise(loop);
    client->createChannel(promise, SSHChannelType::session(), adding(session));
    wire.run();
    peer->send(M::ChannelOpenConfirmationMessage{0, 40, 1000000, 0});
    wire.run();
    EXPECT_NE(outcome(promise.futureResult()).find("Peer maximum packet size is 0"), std::string::npos);
    auto closes = peer->taken<M::ChannelCloseMessage>();
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].recipientChannel, 40u);
    EXPECT_TRUE(client->stateMachine().isActive());
    EXPECT_TRUE(openSession() != nullptr);  // the connection goes on
}

TEST_F(ScriptedPeerTest, ChannelTrafficWaitsForTheReExchangeAndLeavesInOrderAfterIt) {
    auto channel = openSession();
    peer->paused = true;
    peer->startRekeying();
    wire.run();
    EXPECT_FALSE(client->stateMachine().mayWriteChannelMessages());  // the client's half is out: rekeying
    std::vector<Future<void>> writes;
    for (std::size_t n : {10, 20, 30})
        writes.push_back(channel->writeAndFlush(
            SSHChannelData{SSHChannelData::DataType::channel, ByteBuffer(std::string(n, 'q'))}));
    wire.run();
    peer->pump();  // takes what arrived so far: the client's half of the exchange, no data
    EXPECT_TRUE(dataSizes().empty());
    EXPECT_EQ(outcome(writes[0]), "pending");
    peer->paused = false;
    wire.run();
    EXPECT_TRUE(client->stateMachine().isActive());
    EXPECT_EQ(dataSizes(), (std::vector<std::size_t>{10, 20, 30}));
    for (auto& w : writes) EXPECT_EQ(outcome(w), "ok");
}

TEST_F(ScriptedPeerTest, AReExchangeThatNeverEndsFailsTheConnectionAfterSixtySeconds) {
    auto channel = openSession();
    auto held = writeDuringAHangingReExchange(*channel);
    loop.advanceTime(std::chrono::seconds(59));
    wire.run();
    EXPECT_EQ(outcome(held), "pending");
    EXPECT_EQ(clientEvents->events.back(), "signed in");
    loop.advanceTime(std::chrono::seconds(1));
    wire.run();
    const std::string timedOut =
        "SSHError.protocolViolation: Protocol key exchange violated due to key re-exchange did not complete within 60 seconds";
    EXPECT_EQ(clientEvents->events.back(), "error " + timedOut);
    EXPECT_EQ(outcome(held), timedOut);
}

TEST_F(ScriptedPeerTest, LosingTheConnectionDuringAReExchangeFailsTheHeldMessages) {
    auto channel = openSession();
    auto held = writeDuringAHangingReExchange(*channel);
    EXPECT_EQ(outcome(held), "pending");
    wire.server()->close();
    wire.run();
    EXPECT_EQ(outcome(held), channelErrorText(ChannelError::Kind::ioOnClosedChannel));
    EXPECT_EQ(outcome(channel->closeFuture()), "SSHError.tcpShutdown");
    // Nothing is left to time out.
    loop.advanceTime(std::chrono::seconds(61));
    wire.run();
    EXPECT_EQ(std::count_if(clientEvents->events.begin(), clientEvents->events.end(),
                            [](auto& e) { return e.rfind("error", 0) == 0; }),
              0);
}

TEST_F(ScriptedPeerTest, AChannelAskedForAfterThePeersDisconnectFailsAtOnce) {
    peer->send(M::DisconnectMessage{11, "bye", ""});
    wire.run();
    EXPECT_EQ(client->stateMachine().phase(), Phase::receivedDisconnect);
    Promise<std::shared_ptr<vornhale::net::Channel>> promise(loop);
    client->createChannel(promise, SSHChannelType::session());
    EXPECT_EQ(outcome(promise.futureResult()), "SSHError.creatingChannelAfterClosure");
}

TEST_F(ScriptedPeerTest, AReplyNoRequestAwaitsFailsTheConnectionAndLaterBytesAreIgnored) {
    peer->send(M::RequestSuccessMessage{ByteBuffer()});
    wire.run();
    EXPECT_EQ(clientEvents->events.back(), "error SSHError.unexpectedGlobalRequestResponse");
    peer->send(M::RequestFailure{});
    wire.run();
    EXPECT_EQ(clientEvents->events.back(), "error SSHError.unexpectedGlobalRequestResponse");
    EXPECT_EQ(std::count_if(clientEvents->events.begin(), clientEvents->events.end(),
                            [](auto& e) { return e.rfind("error", 0) == 0; }),
              1);
}

TEST_F(ScriptedPeerTest, TheReplysDataGivesTheBoundPortWhenItHasFourBytes) {
    const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
        {std::string("\x00\x00", 2), std::nullopt}, {std::string("\x00\x00\x1f\x90\x01\x02", 6), 8080}};
    for (const auto& [reply, port] : cases) {
        Promise<std::optional<GlobalRequest::TCPForwardingResponse>> listen(loop);
        client->sendTCPForwardingRequest(GlobalRequest::Listen{"0.0.0.0", 0}, listen);
        wire.run();
        peer->send(M::RequestSuccessMessage{ByteBuffer(reply)});
        wire.run();
        std::optional<GlobalRequest::TCPForwardingResponse> response;
        listen.futureResult().whenComplete([&](const auto& r) { response = r.get(); });
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->boundPort, port);
    }
}

TEST_F(ScriptedPeerTest, ThePeersUnknownGlobalRequestIsRefusedOnlyWhenItWantsAReply) {
    for (bool wantReply : {false, true, false})
        peer->send(M::GlobalRequestMessage{wantReply, M::GlobalRequestMessage::Unknown{"keepalive@example", ByteBuffer()}});
    wire.run();
    EXPECT_EQ(peer->globalReplies, (std::vector<std::string>{"failure"}));
    EXPECT_TRUE(client->stateMachine().isActive());
}

TEST_F(ScriptedPeerTest, ThePeersForwardingRequestIsRefusedByTheDefaultDelegate) {
    peer->send(M::GlobalRequestMessage{true, M::GlobalRequestMessage::TcpipForward{"0.0.0.0", 2222}});
    peer->send(M::GlobalRequestMessage{false, M::GlobalRequestMessage::CancelTcpipForward{"0.0.0.0", 2222}});
    wire.run();
    EXPECT_EQ(peer->globalReplies, (std::vector<std::string>{"failure"}));
}

} // namespace
