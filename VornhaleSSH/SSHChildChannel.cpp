/*
 * Runs one SSH channel as a network channel of its own on top of a parent connection. Incoming
 * messages pass the state machine first, then change windows, queue reads or fire events; outgoing
 * ones pass it too and wait in pendingWritesForMultiplexer_ until handOverQueuedMessages gives
 * them to the multiplexer in one batch. User writes wait separately for a flush and for window
 * space. Closes and user events made before the channel opens are held and replayed on activation.
 * Every ending goes through finishClose or closeWithError, and didClose_ lets only the first of
 * them run.
 */
#include "VornhaleSSH/SSHChildChannel.hpp"

#include <algorithm>

#include "VornhaleSSH/SSHChannelMultiplexer.hpp"
#include "VornhaleSSH/SSHError.hpp"
#include "platform/Check.hpp"

namespace vornhale::ssh {

using net::ChannelError;
using net::CloseMode;
using net::OptionalPromise;
using S = ChildChannelStateMachine::State;
using UserPromise = std::optional<net::Promise<std::shared_ptr<net::Channel>>>;

namespace {
std::exception_ptr channelError(ChannelError::Kind kind) { return std::make_exception_ptr(ChannelError(kind)); }

// An open or confirmation with a maximum packet size of 0 would leave every write unsendable.
void checkPeerMaximumPacketSize(std::uint32_t size) {
    if (size == 0) throw SSHError::protocolViolation("channel", "Peer maximum packet size is 0");
}
} // namespace

SSHChildChannel::SSHChildChannel(std::shared_ptr<net::Channel> parent, std::shared_ptr<SSHChannelMultiplexer> multiplexer,
                                 Initializer initializer, std::uint32_t localChannelID, std::uint32_t targetWindowSize,
                                 std::uint32_t maximumPacketSize)
    : Channel(parent->eventLoop(), parent), multiplexer_(std::move(multiplexer)), state_(localChannelID),
      windowManager_(targetWindowSize), writabilityManager_(parent->isWritable()), maximumPacketSize_(maximumPacketSize),
      initializer_(std::move(initializer)) {
    // The channel is inactive until activateIfReady runs. It starts out writable, so that only a
    // lack of window has to be announced then.
    active_.store(false);
    writable_.store(true);
}

std::optional<net::SocketAddress> SSHChildChannel::localAddress() const {
    return parent() ? parent()->localAddress() : std::nullopt;
}

std::optional<net::SocketAddress> SSHChildChannel::remoteAddress() const {
    return parent() ? parent()->remoteAddress() : std::nullopt;
}

void SSHChildChannel::optionChanged(const std::string& name) {
    if (name == net::ChannelOptions::autoRead.name) {
        onLoop([this, value = autoRead()] { autoRead_ = value; });
    } else if (name == net::ChannelOptions::allowRemoteHalfClosure.name) {
        onLoop([this, value = allowRemoteHalfClosure()] { allowRemoteHalfClosure_ = value; });
    } else {
        VORNHALE_PRECONDITION(false, ("setting " + name + " on SSHChildChannel not supported").c_str());
    }
}

// Configuration.

void SSHChildChannel::configure(UserPromise userPromise, SSHChannelType channelType) {
    type_ = std::move(channelType);
    autoRead_ = parent()->getOption(net::ChannelOptions::autoRead).value_or(true);
    auto initializer = std::move(initializer_);
    initializer_ = nullptr;
    if (!initializer) {
        if (state_.state() == S::requestedRemotely) {
            // Channels the peer opens need a handler of ours; without one each would hold a full
            // window for nothing, so every such open is refused.
            abandonSetup(std::make_exception_ptr(SSHError::channelSetupRejected(2, "no channels are accepted here")),
                         std::move(userPromise));
            return;
        }
        finishSetup(std::move(userPromise));
        return;
    }
    net::Future<void> setup = [&] {
        try {
            return initializer(*this, *type_);
        } catch (...) {
            // A throwing initializer becomes a failed future, so both kinds of failure end in
            // abandonSetup.
            return net::makeFailedFuture<void>(eventLoop(), std::current_exception());
        }
    }();
    setup.whenComplete([self = self(), userPromise](const net::Result<void>& result) {
        if (result.ok())
            self->finishSetup(userPromise);
        else
            self->abandonSetup(result.error(), userPromise);
    });
}

void SSHChildChannel::finishSetup(UserPromise promise) {
    // Stored before anything is queued: sending the confirmation can activate the channel at once,
    // and a rejected send closes it, and both settle this promise through the member.
    userActivatePromise_ = promise;
    switch (state_.state()) {
    case S::idle:
        queueOutboundMessage(SSHMessage::ChannelOpenMessage{type_->messageType(), state_.localChannelIdentifier(),
                                                            windowManager_.targetWindowSize, maximumPacketSize_},
                             std::nullopt);
        handOverQueuedMessages();
        break;
    case S::requestedRemotely:
        // Accepting needs no further answer from the peer, so queueOutboundMessage tries to
        // activate the channel as soon as the confirmation is queued.
        queueOutboundMessage(SSHMessage::ChannelOpenConfirmationMessage{peer(), state_.localChannelIdentifier(),
                                                                        windowManager_.targetWindowSize,
                                                                        maximumPacketSize_},
                             std::nullopt);
        handOverQueuedMessages();
        break;
    case S::closed:
        userActivatePromise_.reset();
        if (promise)
            closeFuture().whenComplete([promise](const net::Result<void>& r) {
                if (!r.ok()) promise->fail(r.error());
            });
        break;
    default:
        break;
    }
}

void SSHChildChannel::abandonSetup(std::exception_ptr error, UserPromise promise) {
    // In these states no open from the peer is waiting for an answer, so the channel just closes.
    // Otherwise the peer gets a refusal, and queueing it closes the channel from within
    // queueOutboundMessage.
    if (state_.state() == S::idle || state_.state() == S::closed) {
        closeWithError(error);
    } else {
        queueOutboundMessage(SSHMessage::ChannelOpenFailureMessage{peer(), 2, "", "en-US"}, std::nullopt);
        handOverQueuedMessages();
    }
    if (promise) promise->fail(error);
}

// Inbound messages.

void SSHChildChannel::handleInboundMessage(const SSHMessage& message) {
    try {
        receive(message);
    } catch (const SSHError&) {
        // A protocol error on one channel closes that channel; exceptions of other types pass
        // through to the caller.
        closeWithError(std::current_exception());
    }
}

void SSHChildChannel::receive(const SSHMessage& message) {
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, SSHMessage::ChannelOpenMessage>) {
                // In each message branch the state machine comes first, so a message it rejects by
                // throwing has changed no window and queued no read.
                state_.receiveChannelOpen(m);
                peerMaxMessageSize_ = m.maximumPacketSize;
                auto type = SSHChannelType::fromMessage(m.type);
                if (m.maximumPacketSize == 0) {
                    type_ = type;
                    initializer_ = nullptr;
                    abandonSetup(std::make_exception_ptr(SSHError::protocolViolation("channel", "Peer maximum packet size is 0")),
                                 std::nullopt);
                    return;
                }
                // The initial window: activation tells the user whether the channel is writable.
                writabilityManager_.outboundWindowIncremented(m.initialWindowSize);
                configure(std::nullopt, std::move(type));
            } else if constexpr (std::is_same_v<T, SSHMessage::ChannelOpenConfirmationMessage>) {
                state_.receiveChannelOpenConfirmation(m);
                peerMaxMessageSize_ = m.maximumPacketSize;
                checkPeerMaximumPacketSize(m.maximumPacketSize);
                writabilityManager_.outboundWindowIncremented(m.initialWindowSize);
                activateIfReady();
            } else if constexpr (std::is_same_v<T, SSHMessage::ChannelOpenFailureMessage>) {
                state_.receiveChannelOpenFailure(m);
                closeWithError(std::make_exception_ptr(SSHError::channelSetupRejected(m.reasonCode, m.description)));
            } else if constexpr (std::is_same_v<T, SSHMessage::ChannelWindowAdjustMessage>) {
                state_.receiveChannelWindowAdjust(m);
                // Room may have appeared for writes that were flushed earlier, so they are tried
                // again. With a window of 0 and an adjustment of 100, a flushed 250-byte write
                // sends up to 100 bytes and keeps the rest queued.
                writabilityChanged(writabilityManager_.outboundWindowIncremented(m.bytesToAdd));
                drainFlushedWrites();
            } else if constexpr (std::is_same_v<T, SSHMessage::ChannelDataMessage>) {
                state_.receiveChannelData(m);
                // The bytes count against our window from arrival until deliverBufferedReads
                // passes them on, so a user who does not read slows the peer down.
                windowManager_.bufferInboundBytes(m.data.readableBytes());
                pendingReads_.push_back(SSHChannelData{SSHChannelData::DataType::channel, m.data});
            } else if constexpr (std::is_same_v<T, SSHMessage::ChannelExtendedDataMessage>) {
                state_.receiveChannelExtendedData(m);
                windowManager_.bufferInboundBytes(m.data.readableBytes());
                pendingReads_.push_back(SSHChannelData{SSHChannelData::DataType::stdErr, m.data});
            } else if constexpr (std::is_same_v<T, SSHMessage::ChannelEOFMessage>) {
                state_.receiveChannelEOF(m);
                // The marker travels in the read queue, so inputClosed reaches the handlers after
                // the data that came before it. Without half closure the peer's end of data is
                // answered with a close.
                if (allowRemoteHalfClosure_)
                    pendingReads_.push_back(Eof{});
                else
                    queueOutboundMessage(SSHMessage::ChannelCloseMessage{peer()}, std::nullopt);
            } else if constexpr (std::is_same_v<T, SSHMessage::ChannelCloseMessage>) {
                state_.receiveChannelClose(m);
                // If our close went out earlier, both sides are done. Otherwise it is queued now,
                // and queueOutboundMessage finishes the close once the state machine reports the
                // channel closed.
                if (state_.isClosed())
                    finishClose();
                else
                    queueOutboundMessage(SSHMessage::ChannelCloseMessage{peer()}, std::nullopt);
            } else if constexpr (std::is_same_v<T, SSHMessage::ChannelRequestMessage>) {
                state_.receiveChannelRequest(m);
                // Known requests go to the user, who can answer by sending ChannelSuccessEvent or
                // ChannelFailureEvent. Unknown ones are turned down here, so that a peer waiting
                // for a reply gets one.
                if (auto event = SSHChannelRequestEvent::userEvent(m))
                    pipeline().fireUserInboundEventTriggered(std::move(*event));
                else if (m.wantReply)
                    queueOutboundMessage(SSHMessage::ChannelFailureMessage{peer()}, std::nullopt);
            } else if constexpr (std::is_same_v<T, SSHMessage::ChannelSuccessMessage>) {
                state_.receiveChannelSuccess(m);
                pipeline().fireUserInboundEventTriggered(ChannelSuccessEvent{});
            } else if constexpr (std::is_same_v<T, SSHMessage::ChannelFailureMessage>) {
                state_.receiveChannelFailure(m);
                pipeline().fireUserInboundEventTriggered(ChannelFailureEvent{});
            } else {
                VORNHALE_PRECONDITION(false, "a message that is not a channel message routed to a channel");
            }
        },
        message.variant());
}

// Data collected during the parent's read is delivered together if a read is outstanding, and the
// window adjustments and replies queued meanwhile leave in one flush.
void SSHChildChannel::parentReadComplete() {
    satisfyOutstandingRead();
    handOverQueuedMessages();
}

void SSHChildChannel::parentInactive() {
    // Has to come first: closeWithError looks at the state to decide whether to queue a close
    // message, and this connection can no longer carry one.
    state_.forceClose();
    closeWithError(std::make_exception_ptr(SSHError(SSHError::ErrorType::tcpShutdown)));
}

// Outbound messages.

void SSHChildChannel::queueOutboundMessage(SSHMessage message, OptionalPromise promise) {
    try {
        std::visit(
            [&](const auto& m) {
                using T = std::decay_t<decltype(m)>;
                if constexpr (std::is_same_v<T, SSHMessage::ChannelOpenMessage>) state_.sendChannelOpen(m);
                else if constexpr (std::is_same_v<T, SSHMessage::ChannelOpenConfirmationMessage>) state_.sendChannelOpenConfirmation(m);
                else if constexpr (std::is_same_v<T, SSHMessage::ChannelOpenFailureMessage>) state_.sendChannelOpenFailure(m);
                else if constexpr (std::is_same_v<T, SSHMessage::ChannelWindowAdjustMessage>) state_.sendChannelWindowAdjust(m);
                else if constexpr (std::is_same_v<T, SSHMessage::ChannelDataMessage>) state_.sendChannelData(m);
                else if constexpr (std::is_same_v<T, SSHMessage::ChannelExtendedDataMessage>) state_.sendChannelExtendedData(m);
                else if constexpr (std::is_same_v<T, SSHMessage::ChannelEOFMessage>) state_.sendChannelEOF(m);
                else if constexpr (std::is_same_v<T, SSHMessage::ChannelCloseMessage>) state_.sendChannelClose(m);
                else if constexpr (std::is_same_v<T, SSHMessage::ChannelRequestMessage>) state_.sendChannelRequest(m);
                else if constexpr (std::is_same_v<T, SSHMessage::ChannelSuccessMessage>) state_.sendChannelSuccess(m);
                else if constexpr (std::is_same_v<T, SSHMessage::ChannelFailureMessage>) state_.sendChannelFailure(m);
                else VORNHALE_PRECONDITION(false, "a child channel sending a message that is not a channel message");
            },
            message.variant());
    } catch (const SSHError&) {
        auto error = std::current_exception();
        net::failPromise(promise, error);
        closeWithError(error);
        return;
    }
    // Queued before the follow-up steps below, because activation can queue more messages and the
    // confirmation must precede them. The message is copied, not moved, since those steps still
    // inspect it.
    pendingWritesForMultiplexer_.push_back({message, std::move(promise)});
    if (std::holds_alternative<SSHMessage::ChannelOpenConfirmationMessage>(message)) {
        activateIfReady();
    } else if (auto* failure = std::get_if<SSHMessage::ChannelOpenFailureMessage>(&message)) {
        closeWithError(std::make_exception_ptr(SSHError::channelSetupRejected(failure->reasonCode, failure->description)));
    } else if (std::holds_alternative<SSHMessage::ChannelEOFMessage>(message)) {
        // Nothing may follow the end of data, so writes still waiting can never be sent. The
        // promise of the EOF itself left with its message.
        failQueuedWrites(channelError(ChannelError::Kind::eof));
        pipeline().fireUserInboundEventTriggered(net::ChannelEvent::outputClosed);
    } else if (std::holds_alternative<SSHMessage::ChannelCloseMessage>(message)) {
        if (state_.isClosed()) finishClose();
    }
}

void SSHChildChannel::handOverQueuedMessages() {
    if (pendingWritesForMultiplexer_.empty()) return;
    // Moved to a local first, so messages queued while these are written collect for the next
    // round and do not change the list being walked.
    auto queued = std::move(pendingWritesForMultiplexer_);
    pendingWritesForMultiplexer_.clear();
    for (auto& entry : queued) multiplexer_->writeFromChannel(std::move(entry.message), std::move(entry.promise));
    multiplexer_->childChannelFlush();
}

void SSHChildChannel::sendOutboundEvent(std::any event, OptionalPromise promise) {
    std::optional<SSHMessage> message;
    if (std::any_cast<ChannelSuccessEvent>(&event))
        message = SSHMessage::ChannelSuccessMessage{peer()};
    else if (std::any_cast<ChannelFailureEvent>(&event))
        message = SSHMessage::ChannelFailureMessage{peer()};
    else if (auto request = SSHChannelRequestEvent::message(event, peer()))
        message = std::move(*request);
    if (!message) return net::failPromise(promise, channelError(ChannelError::Kind::operationUnsupported));
    queueOutboundMessage(std::move(*message), std::move(promise));
    handOverQueuedMessages();
}

// Writes.

void SSHChildChannel::doWrite(std::any data, OptionalPromise promise) {
    auto* value = std::any_cast<SSHChannelData>(&data);
    VORNHALE_PRECONDITION(value != nullptr, "a child channel write that is not SSHChannelData");
    if (state_.isClosed()) return net::failPromise(promise, channelError(ChannelError::Kind::ioOnClosedChannel));
    if (state_.isOutputClosed()) return net::failPromise(promise, channelError(ChannelError::Kind::outputClosed));
    const auto n = value->data.readableBytes();
    pendingWritesFromChannel_.push_back({std::move(*value), std::move(promise)});
    writabilityChanged(writabilityManager_.bufferBytes(n));
}

void SSHChildChannel::doFlush() {
    // Marks everything queued so far. With three writes waiting the count is 3, and a fourth
    // written later stays until another flush. On an inactive channel the count is kept and
    // activateIfReady does the draining.
    flushedWrites_ = pendingWritesFromChannel_.size();
    if (isActive()) drainFlushedWrites();
    handOverQueuedMessages();
}

// Sends flushed writes as far as the peer's window and packet limit allow. With 100 bytes of
// window, a packet limit of 40 and one 90-byte write, it sends 40, 40 and 10 and leaves 10 bytes
// of window.
void SSHChildChannel::drainFlushedWrites() {
    while (flushedWrites_ > 0 && writabilityManager_.watermarkedController.freeWindowSpace != 0 &&
           !pendingWritesFromChannel_.empty()) {
        auto& first = pendingWritesFromChannel_.front();
        PendingWrite taken;
        std::uint32_t n = 0;
        if (auto* data = std::get_if<SSHChannelData>(&first.content)) {
            auto& bytes = data->data;
            const std::uint32_t limit =
                std::min(writabilityManager_.watermarkedController.freeWindowSpace, peerMaxMessageSize_);
            if (limit == 0) return;  // no open channel has a peer maximum of 0; nothing could leave
            if (bytes.readableBytes() > limit) {
                // Only the front piece leaves; the rest stays first in the queue and keeps the
                // promise, which therefore travels with the last piece.
                taken = {SSHChannelData{data->type, *bytes.readSlice(limit)}, std::nullopt};
            } else {
                taken = std::move(first);
                pendingWritesFromChannel_.pop_front();
                --flushedWrites_;
            }
            n = std::get<SSHChannelData>(taken.content).data.readableBytes();
        } else {
            taken = std::move(first);
            pendingWritesFromChannel_.pop_front();
            --flushedWrites_;
        }
        writabilityChanged(writabilityManager_.wroteBytes(n));
        SSHMessage message = SSHMessage::ChannelEOFMessage{peer()};
        if (auto* data = std::get_if<SSHChannelData>(&taken.content)) {
            auto& bytes = data->data;
            if (data->type == SSHChannelData::DataType::channel)
                message = SSHMessage::ChannelDataMessage{peer(), std::move(bytes)};
            else
                message = SSHMessage::ChannelExtendedDataMessage{
                    peer(), SSHMessage::ChannelExtendedDataMessage::Code::standardError, std::move(bytes)};
        }
        // For an Eof entry this also fails the writes behind it and sets flushedWrites_ to 0,
        // which ends the loop.
        queueOutboundMessage(std::move(message), std::move(taken.promise));
    }
}

// Reads.

void SSHChildChannel::doRead() {
    // Reads do not add up: a second one before the first is satisfied has no effect.
    if (unsatisfiedRead_) return;
    unsatisfiedRead_ = true;
    if (!pendingReads_.empty())
        satisfyOutstandingRead();
    else if (parent())
        parent()->read();
    handOverQueuedMessages();
}

void SSHChildChannel::satisfyOutstandingRead() {
    if (!unsatisfiedRead_ || !state_.mayDeliverReads() || pendingReads_.empty()) return;
    // Cleared before delivery, because a handler may ask for the next read during it, and doRead
    // would ignore the request while the flag is set.
    unsatisfiedRead_ = false;
    deliverBufferedReads();
    if (autoRead_) pipeline().read();
}

// Hands over the whole queue, not one item per read. The closing functions call it too, without an
// outstanding read, so data received before the end still reaches the handlers.
void SSHChildChannel::deliverBufferedReads() {
    while (!pendingReads_.empty()) {
        auto content = std::move(pendingReads_.front());
        pendingReads_.pop_front();
        if (auto* data = std::get_if<SSHChannelData>(&content)) {
            const auto s = state_.state();
            if (!didClose_ && s != S::closedLocally && s != S::closed) {
                auto n = data->data.readableBytes();
                if (auto increment = windowManager_.unbufferBytes(n))
                    queueOutboundMessage(SSHMessage::ChannelWindowAdjustMessage{peer(), increment->rawValue}, std::nullopt);
            }
            pipeline().fireChannelRead(std::move(*data));
        } else {
            pipeline().fireUserInboundEventTriggered(net::ChannelEvent::inputClosed);
        }
    }
    pipeline().fireChannelReadComplete();
}

// Activation and holding back until open.

void SSHChildChannel::activateIfReady() {
    if (!parent() || !parent()->isActive()) return;
    if (state_.state() == S::idle || state_.isClosed() || activationState_ != ActivationState::neverActivated) return;
    activationState_ = ActivationState::activated;
    active_.store(true);
    pipeline().fireChannelActive();
    if (!writabilityManager_.isWritable()) {
        writable_.store(false);
        pipeline().fireChannelWritabilityChanged();
    }
    replayBufferedOperations();
    if (autoRead_) pipeline().read();
    drainFlushedWrites();
    handOverQueuedMessages();
    if (userActivatePromise_) {
        auto promise = std::move(*userActivatePromise_);
        userActivatePromise_.reset();
        promise.succeed(shared_from_this());
    }
}

void SSHChildChannel::deferIfNotOpen(OutboundControlOperation operation) {
    // The queue must also be empty: during replay a new operation goes behind those still waiting,
    // which keeps them in the order they were made.
    if (state_.isActiveOrLater() && bufferedOutboundOperations_.empty()) {
        run(std::move(operation));
        return;
    }
    bufferedOutboundOperations_.push_back(std::move(operation));
}

void SSHChildChannel::run(OutboundControlOperation operation) {
    if (auto* close = std::get_if<CloseOperation>(&operation))
        processClose(close->mode, std::move(close->promise));
    else {
        auto& event = std::get<UserEventOperation>(operation);
        sendOutboundEvent(std::move(event.event), std::move(event.promise));
    }
}

void SSHChildChannel::replayBufferedOperations() {
    while (!bufferedOutboundOperations_.empty() && state_.isActiveOrLater()) {
        auto operation = std::move(bufferedOutboundOperations_.front());
        bufferedOutboundOperations_.pop_front();
        run(std::move(operation));
    }
}

void SSHChildChannel::doTriggerUserOutboundEvent(std::any event, OptionalPromise promise) {
    deferIfNotOpen(UserEventOperation{std::move(event), std::move(promise)});
}

void SSHChildChannel::doClose(CloseMode mode, OptionalPromise promise) {
    if (state_.isClosed()) return net::failPromise(promise, channelError(ChannelError::Kind::alreadyClosed));
    deferIfNotOpen(CloseOperation{mode, std::move(promise)});
}

// Closing.

void SSHChildChannel::processClose(CloseMode mode, OptionalPromise promise) {
    if (state_.isClosed()) return net::failPromise(promise, channelError(ChannelError::Kind::alreadyClosed));
    switch (mode) {
    case CloseMode::output:
        // The marker goes behind the writes already made, and doFlush counts all of them as
        // flushed, so closing the output also sends writes the user had not flushed. The promise
        // goes with the EOF message.
        pendingWritesFromChannel_.push_back({Eof{}, std::move(promise)});
        doFlush();
        return;
    case CloseMode::input:
        return net::failPromise(promise, channelError(ChannelError::Kind::operationUnsupported));
    case CloseMode::all:
        break;
    }
    if (pendingClosePromise_) {
        if (promise) pendingClosePromise_->futureResult().whenComplete([promise](const net::Result<void>& r) {
            promise->complete(r);
        });
    } else {
        pendingClosePromise_ = std::move(promise);
        // A promise is made even when the caller gave none, so later closes have a result to
        // follow.
        if (!pendingClosePromise_) pendingClosePromise_ = net::Promise<void>(eventLoop());
    }
    switch (state_.state()) {
    case S::idle:
    case S::closed:
        finishClose();
        break;
    case S::closedLocally:
        break;
    default:
        // Queued writes are not drained first: finishClose fails those still waiting with eof.
        queueOutboundMessage(SSHMessage::ChannelCloseMessage{peer()}, std::nullopt);
        handOverQueuedMessages();
    }
}

void SSHChildChannel::failQueuedWrites(std::exception_ptr error) {
    // The queue and the count are reset before any promise fails, so a callback that writes again
    // starts with an empty queue.
    auto writes = std::move(pendingWritesFromChannel_);
    pendingWritesFromChannel_.clear();
    flushedWrites_ = 0;
    for (auto& write : writes) net::failPromise(write.promise, error);
}

void SSHChildChannel::failDeferredOperations(std::exception_ptr error) {
    auto operations = std::move(bufferedOutboundOperations_);
    bufferedOutboundOperations_.clear();
    for (auto& operation : operations)
        std::visit([&](auto& o) { net::failPromise(o.promise, error); }, operation);
}

void SSHChildChannel::deactivate() {
    if (activationState_ == ActivationState::activated) {
        activationState_ = ActivationState::deactivated;
        active_.store(false);
        pipeline().fireChannelInactive();
    } else {
        // No inactive event without an earlier active one, but the mark still bars a late
        // activation.
        activationState_ = ActivationState::deactivated;
    }
}

// The orderly end. Buffered reads go first, while the handlers are still there; then writes and
// held-back operations fail, and the promises settle ahead of the inactive event.
void SSHChildChannel::finishClose() {
    if (didClose_) return;
    didClose_ = true;
    deliverBufferedReads();
    auto eof = channelError(ChannelError::Kind::eof);
    failQueuedWrites(eof);
    failDeferredOperations(eof);
    if (pendingClosePromise_) {
        auto promise = std::move(*pendingClosePromise_);
        pendingClosePromise_.reset();
        promise.succeed();
    }
    if (userActivatePromise_) {
        auto promise = std::move(*userActivatePromise_);
        userActivatePromise_.reset();
        promise.fail(eof);
    }
    deactivate();
    // Put off to a later turn of the loop, because a handler of this pipeline may still be on the
    // call stack. self keeps the channel alive until then.
    eventLoop().execute([self = self()] {
        self->pipeline().removeAll();
        self->closePromise_.succeed();
        self->multiplexer_->childChannelClosed(self->state_.localChannelIdentifier());
    });
}

// Ends the channel with an error. didClose_ also stops recursion: queueOutboundMessage below can
// fail and call back in here, where the first check returns.
void SSHChildChannel::closeWithError(std::exception_ptr error) {
    if (didClose_) return;
    didClose_ = true;
    deliverBufferedReads();
    failQueuedWrites(error);
    failDeferredOperations(error);
    if (pendingClosePromise_) {
        auto promise = std::move(*pendingClosePromise_);
        pendingClosePromise_.reset();
        promise.fail(error);
    }
    if (userActivatePromise_) {
        auto promise = std::move(*userActivatePromise_);
        userActivatePromise_.reset();
        promise.fail(error);
    }
    pipeline().fireErrorCaught(error);
    deactivate();
    const auto s = state_.state();
    // The range test relies on the order of the State enumerators, so a new state has to be placed
    // with this line in mind.
    if (s == S::requestedRemotely || (s >= S::active && s <= S::closedRemotely)) {
        queueOutboundMessage(SSHMessage::ChannelCloseMessage{peer()}, std::nullopt);
        handOverQueuedMessages();
    }
    eventLoop().execute([self = self(), error] {
        self->pipeline().removeAll();
        self->closePromise_.fail(error);
        const auto id = self->state_.localChannelIdentifier();
        // Our open is still unanswered, so the peer may yet reply to this id, and the multiplexer
        // is told of that case apart from the others. Otherwise it learns whether the channel was
        // still short of closed.
        if (self->state_.state() == S::requestedLocally)
            self->multiplexer_->childChannelAbandoned(id);
        else
            self->multiplexer_->childChannelFailed(id, !self->state_.isClosed());
    });
}

// An empty optional means nothing changed. The flag is stored before the event fires, so a handler
// that asks sees the new value.
void SSHChildChannel::writabilityChanged(std::optional<bool> writable) {
    if (!writable) return;
    writable_.store(*writable);
    pipeline().fireChannelWritabilityChanged();
}

} // namespace vornhale::ssh
