#pragma once

#include <any>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "VornhaleSSH/ChildChannelStateMachine.hpp"
#include "VornhaleSSH/ChildChannelWindowManager.hpp"
#include "VornhaleSSH/ChildChannelWritabilityManager.hpp"
#include "VornhaleSSH/SSHChannelData.hpp"
#include "VornhaleSSH/SSHChannelType.hpp"
#include "VornhaleSSH/SSHMessage.hpp"
#include "VornhaleSSH/net/Channel.hpp"

namespace vornhale::ssh {

class SSHChannelMultiplexer;

// One SSH channel presented as a channel of its own, with its own pipeline: it reads and
// writes SSHChannelData, takes channel requests as user outbound events and fires the
// peer's as inbound ones, and speaks channel messages through its connection underneath.
// Used on the connection's loop only; isActive and isWritable may be read from any thread.
class SSHChildChannel final : public net::Channel {
public:
    using Initializer = std::function<net::Future<void>(net::Channel&, const SSHChannelType&)>;

    SSHChildChannel(std::shared_ptr<net::Channel> parent, std::shared_ptr<SSHChannelMultiplexer> multiplexer,
                    Initializer initializer, std::uint32_t localChannelID, std::uint32_t targetWindowSize,
                    std::uint32_t maximumPacketSize);

    // Sets the channel up once: copies the parent's auto-read, runs the initializer, then
    // opens the channel (ours) or answers the peer's open. The promise gets the channel once
    // it is active, or the failure.
    void configure(std::optional<net::Promise<std::shared_ptr<net::Channel>>> userPromise, SSHChannelType channelType);
    // One channel message routed to this channel.
    void handleInboundMessage(const SSHMessage& message);
    // The connection's read batch ended: deliver what the user asked for, hand messages over.
    void parentReadComplete();
    // The connection went away: closed at once, no close message sent.
    void parentInactive();

    std::uint32_t localChannelIdentifier() const { return state_.localChannelIdentifier(); }
    std::optional<std::uint32_t> remoteChannelIdentifier() const { return state_.remoteChannelIdentifier(); }
    const std::optional<SSHChannelType>& sshChannelType() const { return type_; }
    std::uint32_t peerMaximumMessageLength() const { return peerMaxMessageSize_; }
    const ChildChannelStateMachine& stateMachine() const { return state_; }
    const ChildChannelWindowManager& windowManager() const { return windowManager_; }
    const ChildChannelWritabilityManager& writabilityManager() const { return writabilityManager_; }

    std::optional<net::SocketAddress> localAddress() const override;
    std::optional<net::SocketAddress> remoteAddress() const override;

    void doWrite(std::any data, net::OptionalPromise promise) override;
    void doFlush() override;
    void doRead() override;
    void doClose(net::CloseMode mode, net::OptionalPromise promise) override;
    void doTriggerUserOutboundEvent(std::any event, net::OptionalPromise promise) override;

protected:
    void optionChanged(const std::string& name) override;

private:
    enum class ActivationState { neverActivated, activated, deactivated };
    struct Eof {};
    using PendingContent = std::variant<SSHChannelData, Eof>;
    struct PendingWrite {
        PendingContent content;
        net::OptionalPromise promise;
    };
    struct QueuedMessage {
        SSHMessage message;
        net::OptionalPromise promise;
    };
    struct UserEventOperation {
        std::any event;
        net::OptionalPromise promise;
    };
    struct CloseOperation {
        net::CloseMode mode;
        net::OptionalPromise promise;
    };
    using OutboundControlOperation = std::variant<UserEventOperation, CloseOperation>;

    std::shared_ptr<SSHChildChannel> self() { return std::static_pointer_cast<SSHChildChannel>(shared_from_this()); }
    std::uint32_t peer() const { return state_.remoteChannelIdentifier().value_or(0); }

    void finishSetup(std::optional<net::Promise<std::shared_ptr<net::Channel>>> promise);
    void abandonSetup(std::exception_ptr error, std::optional<net::Promise<std::shared_ptr<net::Channel>>> promise);
    void receive(const SSHMessage& message);
    void queueOutboundMessage(SSHMessage message, net::OptionalPromise promise);
    void sendOutboundEvent(std::any event, net::OptionalPromise promise);
    void drainFlushedWrites();
    void handOverQueuedMessages();
    void deliverBufferedReads();
    void satisfyOutstandingRead();
    void activateIfReady();
    void replayBufferedOperations();
    void deferIfNotOpen(OutboundControlOperation operation);
    void run(OutboundControlOperation operation);
    void processClose(net::CloseMode mode, net::OptionalPromise promise);
    void finishClose();
    void closeWithError(std::exception_ptr error);
    void failQueuedWrites(std::exception_ptr error);
    void failDeferredOperations(std::exception_ptr error);
    void deactivate();
    void writabilityChanged(std::optional<bool> writable);

    std::shared_ptr<SSHChannelMultiplexer> multiplexer_;
    ChildChannelStateMachine state_;
    ChildChannelWindowManager windowManager_;
    net::OptionalPromise pendingClosePromise_;
    std::deque<PendingContent> pendingReads_;
    bool autoRead_ = false;
    bool allowRemoteHalfClosure_ = false;
    bool unsatisfiedRead_ = false;
    std::deque<PendingWrite> pendingWritesFromChannel_;
    // How many entries from the front of pendingWritesFromChannel_ are flushed.
    std::size_t flushedWrites_ = 0;
    std::deque<QueuedMessage> pendingWritesForMultiplexer_;
    std::deque<OutboundControlOperation> bufferedOutboundOperations_;
    ChildChannelWritabilityManager writabilityManager_;
    std::uint32_t peerMaxMessageSize_ = 0;
    std::uint32_t maximumPacketSize_;
    ActivationState activationState_ = ActivationState::neverActivated;
    Initializer initializer_;
    bool didClose_ = false;
    std::optional<SSHChannelType> type_;
    std::optional<net::Promise<std::shared_ptr<net::Channel>>> userActivatePromise_;
};

} // namespace vornhale::ssh
