#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <variant>

#include "VornhaleSSH/GlobalRequest.hpp"
#include "VornhaleSSH/SSHChannelMultiplexer.hpp"
#include "VornhaleSSH/SSHChannelType.hpp"
#include "VornhaleSSH/SSHConnectionRole.hpp"
#include "VornhaleSSH/SSHConnectionStateMachine.hpp"
#include "VornhaleSSH/SSHMultiplexerDelegate.hpp"
#include "VornhaleSSH/net/Channel.hpp"

namespace vornhale::ssh {

// The SSH connection in a TCP connection's pipeline: turns the socket's bytes into SSH
// traffic and back through the connection state machine, sends our identification line when
// the connection is active, hands channel messages to the multiplexer and holds child
// channels' messages back while the peer's key re-exchange runs, opens the channels asked
// for once signed in, and sends, matches and answers forwarding global requests. Everything
// on the connection's loop.
class SSHHandler final : public net::ChannelHandler, public SSHMultiplexerDelegate {
public:
    using ChannelPromise = std::optional<net::Promise<std::shared_ptr<net::Channel>>>;
    using ForwardingPromise = std::optional<net::Promise<std::optional<GlobalRequest::TCPForwardingResponse>>>;

    // How long the peer's key re-exchange may hold channel traffic back.
    static constexpr auto rekeyingTimeLimit = std::chrono::seconds(60);

    // `inboundChildChannelInitializer` runs on every channel the peer opens; without one every
    // such open is refused.
    SSHHandler(SSHConnectionRole role, net::ByteBufferAllocator allocator,
               SSHChildChannel::Initializer inboundChildChannelInitializer = nullptr);

    // Opens a channel as soon as the connection is signed in; the promise gets the channel
    // once the peer confirmed it, or the failure.
    void createChannel(ChannelPromise promise, SSHChannelType channelType,
                       SSHChildChannel::Initializer initializer = nullptr);
    // Asks the peer to listen (or to stop) once the connection is active; the promise gets
    // the reply.
    void sendTCPForwardingRequest(const GlobalRequest::TCPForwardingRequest& request, ForwardingPromise promise);

    const SSHConnectionStateMachine& stateMachine() const { return stateMachine_; }
    const std::shared_ptr<SSHChannelMultiplexer>& multiplexer() const { return multiplexer_; }

    // Pipeline events.
    void handlerAdded(net::ChannelHandlerContext& context) override;
    void handlerRemoved(net::ChannelHandlerContext& context) override;
    void channelActive(net::ChannelHandlerContext& context) override;
    void channelInactive(net::ChannelHandlerContext& context) override;
    void channelRead(net::ChannelHandlerContext& context, std::any data) override;
    void channelReadComplete(net::ChannelHandlerContext& context) override;

    // For the multiplexer.
    std::shared_ptr<net::Channel> channel() const override;
    void writeFromChannel(SSHMessage message, net::OptionalPromise promise) override;
    void flushFromChannel() override;

private:
    using PendingGlobalRequestResponse =
        std::variant<net::Promise<std::optional<GlobalRequest::TCPForwardingResponse>>,
                     net::Promise<std::optional<ByteBuffer>>>;
    struct DeferredMessage {
        SSHMessage message;
        net::OptionalPromise promise;
    };
    struct PendingChannel {
        ChannelPromise promise;
        SSHChannelType channelType;
        SSHChildChannel::Initializer initializer;
    };
    struct PendingGlobalRequest {
        SSHMessage::GlobalRequestMessage message;
        std::optional<PendingGlobalRequestResponse> response;
    };

    void initializeConnection(net::ChannelHandlerContext& context);
    void writeMessage(const SSHMultiMessage& messages, net::ChannelHandlerContext& context, net::OptionalPromise promise);
    void processInboundMessageResult(StateMachineInboundProcessResult result, net::ChannelHandlerContext& context);
    void sendDeferredMessagesIfPossible(net::ChannelHandlerContext& context);
    void createPendingChannelsIfPossible();
    void sendGlobalRequestsIfPossible();
    void sendGlobalRequest(const SSHMessage::GlobalRequestMessage& message,
                           std::optional<PendingGlobalRequestResponse> response, net::ChannelHandlerContext& context);
    void handleGlobalRequest(const SSHMessage::GlobalRequestMessage& message);
    void handleGlobalRequestResponse(const StateMachineInboundProcessResult::GlobalRequestResponse& response);
    void dropAllPendingGlobalRequests(std::exception_ptr error);
    void dropUnsatisfiedGlobalRequests(std::exception_ptr error);
    // Starts or ends the time limit of the peer's re-exchange as the phase moves.
    void watchRekeying(net::ChannelHandlerContext& context);
    void rekeyingTimedOut();
    void failInbound(std::exception_ptr error, net::ChannelHandlerContext& context);

    SSHConnectionStateMachine stateMachine_;
    ByteBuffer outboundFrameBuffer_;
    bool pendingWrite_ = false;
    net::ChannelHandlerContext* context_ = nullptr;
    std::shared_ptr<SSHChannelMultiplexer> multiplexer_;
    bool expectingChannelReadComplete_ = false;
    std::deque<DeferredMessage> messagesDeferredByRekeying_;
    bool inboundProcessingFailed_ = false;
    std::deque<PendingChannel> pendingChannelInitializations_;
    std::deque<PendingGlobalRequest> pendingGlobalRequests_;
    std::deque<std::optional<PendingGlobalRequestResponse>> pendingGlobalRequestResponses_;
    net::ByteBufferAllocator allocator_;
    // The time limit of the re-exchange under way, and which one it is.
    std::optional<net::Scheduled> rekeyingDeadline_;
    std::uint64_t rekeyingRound_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace vornhale::ssh
