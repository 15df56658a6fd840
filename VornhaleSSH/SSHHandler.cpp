/*
 * Connects a socket pipeline to the SSH state machine, the channel multiplexer and the promises of
 * callers. Inbound bytes enter channelRead, which drains the state machine one result at a time
 * and dispatches it; outbound messages meet in writeMessage, which serialises them. Flushing is
 * separate: within a read cycle it waits for channelReadComplete, while work that finishes later
 * flushes for itself. Channel opens, global requests and held-back messages sit in queues that are
 * retried as the connection's state moves.
 */
#include "VornhaleSSH/SSHHandler.hpp"

#include "VornhaleSSH/SSHError.hpp"
#include "platform/Check.hpp"

namespace vornhale::ssh {

using net::ChannelError;
using net::ChannelHandlerContext;
using Phase = SSHConnectionStateMachine::Phase;
using Result = StateMachineInboundProcessResult;

namespace {
std::exception_ptr channelError(ChannelError::Kind kind) { return std::make_exception_ptr(ChannelError(kind)); }

std::uint32_t configuredPacketSize(const SSHConnectionRole& role) {
    const std::int64_t size =
        role.isClient() ? role.clientConfiguration()->maximumPacketSize() : role.serverConfiguration()->maximumPacketSize();
    return static_cast<std::uint32_t>(size & 0xFFFFFFFF);
}

// Does not return null: without a configured delegate a new DefaultGlobalRequestDelegate stands
// in, so handleGlobalRequest can call the result unchecked.
std::shared_ptr<GlobalRequestDelegate> globalRequestDelegateOf(const SSHConnectionRole& role) {
    auto delegate = role.isClient() ? role.clientConfiguration()->globalRequestDelegate
                                    : role.serverConfiguration()->globalRequestDelegate;
    if (!delegate) delegate = std::make_shared<DefaultGlobalRequestDelegate>();
    return delegate;
}

template <typename P> void failResponse(const P& response, std::exception_ptr error) {
    std::visit([&](const auto& promise) { promise.fail(error); }, response);
}
} // namespace

// Members are initialised in the order the class declares them, which puts allocator_ last, so the
// earlier initialisers must read the parameter and not the member.
SSHHandler::SSHHandler(SSHConnectionRole role, net::ByteBufferAllocator allocator,
                       SSHChildChannel::Initializer inboundChildChannelInitializer)
    : stateMachine_(role), outboundFrameBuffer_(allocator.buffer(1024)),
      multiplexer_(std::make_shared<SSHChannelMultiplexer>(this, allocator, std::move(inboundChildChannelInitializer),
                                                           configuredPacketSize(role))),
      allocator_(allocator) {}

// Pipeline events.

void SSHHandler::handlerAdded(ChannelHandlerContext& context) {
    context_ = &context;
    // A handler added to a channel that is already active may see no channelActive event, so the
    // connection starts here. The idle test in initializeConnection keeps the two entry points
    // from both sending the version.
    if (context.channel().isActive()) initializeConnection(context);
}

void SSHHandler::channelActive(ChannelHandlerContext& context) { initializeConnection(context); }

void SSHHandler::initializeConnection(ChannelHandlerContext& context) {
    if (!stateMachine_.isIdle()) return;
    try {
        writeMessage(SSHMultiMessage(SSHMessage::Version{SSHConnectionStateMachine::ourVersion}), context, std::nullopt);
    } catch (...) {
        context.fireErrorCaught(std::current_exception());
        return;
    }
    pendingWrite_ = false;
    context.flush();
    context.fireChannelActive();
}

// Serialises the batch into one buffer and issues one write, so the promise stands for the whole
// batch. If the state machine throws, the promise is left unsettled and the caller that passed it
// must fail it. Nothing is flushed here; pendingWrite_ records that a flush is owed.
void SSHHandler::writeMessage(const SSHMultiMessage& messages, ChannelHandlerContext& context,
                              net::OptionalPromise promise) {
    // The previous write usually still holds the storage (the socket has not sent it yet):
    // fresh storage of the same size, rather than a copy of bytes already handed on.
    outboundFrameBuffer_ = allocator_.buffer(std::max<std::uint64_t>(1024, outboundFrameBuffer_.capacity()));
    for (const auto& message : messages) {
        stateMachine_.processOutboundMessage(message, outboundFrameBuffer_, context.channel().allocator(),
                                             context.eventLoop());
        pendingWrite_ = true;
    }
    context.write(outboundFrameBuffer_, std::move(promise));
}

// One read may yield several messages or none: the loop takes a result at a time until the state
// machine has no more to give, and further bytes are added to its buffer by the next read. An
// exception from parsing or dispatching ends inbound processing through failInbound.
void SSHHandler::channelRead(ChannelHandlerContext& context, std::any data) {
    if (inboundProcessingFailed_) return;
    expectingChannelReadComplete_ = true;
    auto* bytes = std::any_cast<ByteBuffer>(&data);
    VORNHALE_PRECONDITION(bytes != nullptr, "the SSH handler read something that is not bytes");
    try {
        stateMachine_.bufferInboundData(*bytes);
        for (;;) {
            auto result = stateMachine_.processInboundMessage(context.channel().allocator(), context.eventLoop());
            watchRekeying(context);
            if (!result) break;
            processInboundMessageResult(std::move(*result), context);
            // Dispatching can run other pipeline code, including a close that removes this
            // handler, so both conditions are tested before the context is used again.
            if (inboundProcessingFailed_ || !context_) return;
        }
    } catch (...) {
        failInbound(std::current_exception(), context);
        return;
    }
    sendDeferredMessagesIfPossible(context);
}

// Ends inbound processing for good: once the flag is set, channelRead discards what arrives. It is
// set before the error is fired, so a read caused by an error handler is already ignored. The
// channel is not closed here.
void SSHHandler::failInbound(std::exception_ptr error, ChannelHandlerContext& context) {
    inboundProcessingFailed_ = true;
    if (rekeyingDeadline_) rekeyingDeadline_->cancel();
    rekeyingDeadline_.reset();
    context.fireErrorCaught(error);
}

// The limit covers the whole re-exchange: phases between receivedKexInitWhenActive and active
// match neither branch, so they do not extend it. The round number tells one re-exchange from the
// next: the first start makes it 1, its end 2, the next start 3, so a task from round 1 that still
// runs finds a mismatch and does nothing.
void SSHHandler::watchRekeying(ChannelHandlerContext& context) {
    const Phase phase = stateMachine_.phase();
    if (phase == Phase::receivedKexInitWhenActive && !rekeyingDeadline_) {
        const auto round = ++rekeyingRound_;
        std::weak_ptr<bool> alive = alive_;
        rekeyingDeadline_ = context.eventLoop().scheduleTask(rekeyingTimeLimit, [this, alive, round] {
            // The expiry test must come first: alive_ goes away with the handler, and
            // rekeyingRound_ can be read only while the handler exists.
            if (alive.expired() || round != rekeyingRound_) return;
            rekeyingTimedOut();
        });
    } else if (rekeyingDeadline_ && (phase == Phase::active || stateMachine_.isDisconnected())) {
        rekeyingDeadline_->cancel();
        rekeyingDeadline_.reset();
        ++rekeyingRound_;
    }
}

void SSHHandler::rekeyingTimedOut() {
    rekeyingDeadline_.reset();
    // The phase is tested again because a message written from a future's callback may complete
    // the re-exchange without a call to watchRekeying, leaving the timer running.
    if (inboundProcessingFailed_ || !context_ || stateMachine_.phase() == Phase::active) return;
    // A peer that starts a re-exchange and never ends it would hold every channel for ever.
    auto error = std::make_exception_ptr(
        SSHError::protocolViolation("key exchange", "key re-exchange did not complete within 60 seconds"));
    // Taken out before failInbound, whose error event may lead to a close: channelInactive then
    // finds no entries, and these promises report the timeout instead of ioOnClosedChannel. The
    // clear() is needed because a moved-from deque is not guaranteed to be empty.
    auto deferred = std::move(messagesDeferredByRekeying_);
    messagesDeferredByRekeying_.clear();
    failInbound(error, *context_);
    for (auto& entry : deferred) net::failPromise(entry.promise, error);
}

void SSHHandler::processInboundMessageResult(Result result, ChannelHandlerContext& context) {
    std::visit(
        [&](auto& r) {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, Result::EmitMessage>) {
                writeMessage(r.messages, context, std::nullopt);
            } else if constexpr (std::is_same_v<T, Result::PossibleFutureMessage>) {
                std::weak_ptr<bool> alive = alive_;
                // The answer may come after this read cycle, so hop brings the callback to the
                // connection's loop and the context is fetched again from context_. A failed
                // future is reported without setting inboundProcessingFailed_; an empty optional
                // means there is nothing to send.
                r.future.hop(context.eventLoop())
                    .whenComplete([this, alive](const net::Result<std::optional<SSHMultiMessage>>& outcome) {
                        if (alive.expired() || !context_) return;
                        auto& context = *context_;
                        if (!outcome.ok()) return context.fireErrorCaught(outcome.error());
                        const auto& batch = outcome.get();
                        if (!batch) return;
                        try {
                            writeMessage(*batch, context, std::nullopt);
                        } catch (...) {
                            context.fireErrorCaught(std::current_exception());
                            return;
                        }
                        // No channelReadComplete need follow, so this path flushes for itself. The
                        // message may also have ended the re-exchange, hence the attempt to send
                        // what was held back.
                        pendingWrite_ = false;
                        context.flush();
                        sendDeferredMessagesIfPossible(context);
                    });
            } else if constexpr (std::is_same_v<T, Result::ForwardToMultiplexer>) {
                if (multiplexer_) multiplexer_->receiveMessage(r.message);
            } else if constexpr (std::is_same_v<T, Result::GlobalRequestResponse>) {
                handleGlobalRequestResponse(r);
            } else if constexpr (std::is_same_v<T, Result::GlobalRequest>) {
                handleGlobalRequest(r.message);
            } else if constexpr (std::is_same_v<T, Result::Event>) {
                context.fireUserInboundEventTriggered(r.value);
            } else if constexpr (std::is_same_v<T, Result::Disconnect>) {
                context.close(net::CloseMode::all, std::nullopt);
            }
        },
        result.value);
}

void SSHHandler::channelReadComplete(ChannelHandlerContext& context) {
    // The multiplexer is told while the flag is still set, so flushes requested by its channels
    // are absorbed and the one below covers their writes. Channel opens and global requests come
    // last, since this read may have brought the connection into a state that admits them.
    if (multiplexer_) multiplexer_->parentChannelReadComplete();
    expectingChannelReadComplete_ = false;
    if (pendingWrite_) {
        pendingWrite_ = false;
        context.flush();
    }
    createPendingChannelsIfPossible();
    sendGlobalRequestsIfPossible();
}

void SSHHandler::channelInactive(ChannelHandlerContext&) {
    // Moved into a local because failing a promise may run code that calls writeFromChannel, which
    // would append to the member while the loop walks it.
    auto deferred = std::move(messagesDeferredByRekeying_);
    messagesDeferredByRekeying_.clear();
    for (auto& entry : deferred) net::failPromise(entry.promise, channelError(ChannelError::Kind::ioOnClosedChannel));
    if (rekeyingDeadline_) rekeyingDeadline_->cancel();
    rekeyingDeadline_.reset();
    if (multiplexer_) multiplexer_->parentChannelInactive();
}

void SSHHandler::handlerRemoved(ChannelHandlerContext&) {
    // Cleared first, so a channel write attempted during the teardown fails at once and callbacks
    // still waiting find no context. The multiplexer is told before it is released; then unsent
    // requests, unanswered requests and unopened channels fail with eof.
    context_ = nullptr;
    if (rekeyingDeadline_) rekeyingDeadline_->cancel();
    rekeyingDeadline_.reset();
    if (multiplexer_) multiplexer_->parentHandlerRemoved();
    multiplexer_.reset();
    auto eof = channelError(ChannelError::Kind::eof);
    dropAllPendingGlobalRequests(eof);
    dropUnsatisfiedGlobalRequests(eof);
    auto pending = std::move(pendingChannelInitializations_);
    pendingChannelInitializations_.clear();
    for (auto& request : pending)
        if (request.promise) request.promise->fail(eof);
}

// For the multiplexer.

std::shared_ptr<net::Channel> SSHHandler::channel() const {
    return context_ ? context_->channel().shared_from_this() : nullptr;
}

void SSHHandler::writeFromChannel(SSHMessage message, net::OptionalPromise promise) {
    if (!context_) return net::failPromise(promise, channelError(ChannelError::Kind::ioOnClosedChannel));
    // The empty-queue test keeps the order: once a re-exchange ends, a new message must not
    // overtake older ones still held back.
    if (stateMachine_.mayWriteChannelMessages() && messagesDeferredByRekeying_.empty()) {
        try {
            writeMessage(SSHMultiMessage(std::move(message)), *context_, promise);
        } catch (...) {
            net::failPromise(promise, std::current_exception());
        }
        return;
    }
    messagesDeferredByRekeying_.push_back({std::move(message), std::move(promise)});
}

void SSHHandler::flushFromChannel() {
    if (expectingChannelReadComplete_) return;
    if (context_) context_->flush();
}

void SSHHandler::sendDeferredMessagesIfPossible(ChannelHandlerContext& context) {
    if (messagesDeferredByRekeying_.empty() || !stateMachine_.mayWriteChannelMessages()) return;
    // Sends in the order of arrival. An entry leaves the queue before its write, and a failed
    // write settles only that entry's promise, so the rest still go out under the one flush at the
    // end.
    while (!messagesDeferredByRekeying_.empty()) {
        auto entry = std::move(messagesDeferredByRekeying_.front());
        messagesDeferredByRekeying_.pop_front();
        try {
            writeMessage(SSHMultiMessage(std::move(entry.message)), context, entry.promise);
        } catch (...) {
            net::failPromise(entry.promise, std::current_exception());
        }
    }
    pendingWrite_ = false;
    context.flush();
}

// Channels asked for.

void SSHHandler::createChannel(ChannelPromise promise, SSHChannelType channelType, SSHChildChannel::Initializer initializer) {
    pendingChannelInitializations_.push_back({std::move(promise), std::move(channelType), std::move(initializer)});
    createPendingChannelsIfPossible();
}

void SSHHandler::createPendingChannelsIfPossible() {
    if (stateMachine_.isBeforeActive() || pendingChannelInitializations_.empty()) return;
    // Taken out as a whole: opening or failing a channel may run code that calls createChannel,
    // which then appends to the emptied member and not to the list being walked.
    auto pending = std::move(pendingChannelInitializations_);
    pendingChannelInitializations_.clear();
    if (!stateMachine_.isDisconnected() && multiplexer_) {
        for (auto& request : pending) {
            std::shared_ptr<SSHChildChannel> channel;
            try {
                channel = multiplexer_->openNewChannel(std::move(request.initializer));
            } catch (...) {
                if (request.promise) request.promise->fail(std::current_exception());
                continue;
            }
            channel->configure(request.promise, request.channelType);
        }
        return;
    }
    // With the connection disconnected or the multiplexer gone, waiting longer would not help, so
    // these requests fail instead of staying queued.
    for (auto& request : pending)
        if (request.promise) request.promise->fail(SSHError(SSHError::ErrorType::creatingChannelAfterClosure));
}

// Global requests.

void SSHHandler::sendTCPForwardingRequest(const GlobalRequest::TCPForwardingRequest& request, ForwardingPromise promise) {
    SSHMessage::GlobalRequestMessage message{true, GlobalRequest::messageType(request)};
    std::optional<PendingGlobalRequestResponse> response;
    if (promise) response = PendingGlobalRequestResponse(*promise);
    pendingGlobalRequests_.push_back({std::move(message), std::move(response)});
    sendGlobalRequestsIfPossible();
}

void SSHHandler::sendGlobalRequestsIfPossible() {
    // Unlike channel opens, global requests do not wait for a context: one made before the handler
    // is added or after it is removed fails at once. With a context they stay queued until
    // isActive() holds, because they bypass messagesDeferredByRekeying_.
    if (!context_) return dropAllPendingGlobalRequests(channelError(ChannelError::Kind::ioOnClosedChannel));
    if (!stateMachine_.isActive() || pendingGlobalRequests_.empty()) return;
    while (!pendingGlobalRequests_.empty()) {
        auto request = std::move(pendingGlobalRequests_.front());
        pendingGlobalRequests_.pop_front();
        sendGlobalRequest(request.message, std::move(request.response), *context_);
    }
    context_->flush();
}

void SSHHandler::sendGlobalRequest(const SSHMessage::GlobalRequestMessage& message,
                                   std::optional<PendingGlobalRequestResponse> response, ChannelHandlerContext& context) {
    net::Promise<void> written(context.eventLoop());
    std::weak_ptr<bool> alive = alive_;
    const bool wantReply = message.wantReply;
    // The reply slot is added only when the write has succeeded; a slot for a failed write would
    // shift later replies onto the wrong requests. The callback holds its own copy of the
    // response, so it can settle it even after the handler is gone.
    written.futureResult().whenComplete([this, alive, response, wantReply](const net::Result<void>& outcome) {
        if (!outcome.ok()) {
            if (response) failResponse(*response, outcome.error());
            return;
        }
        if (alive.expired() || !context_) {
            if (response) failResponse(*response, channelError(ChannelError::Kind::eof));
            return;
        }
        if (wantReply) {
            // Pushed even when the caller gave no promise: the peer still replies, SSH replies
            // carry no identifier, and so the reply must use up a slot.
            pendingGlobalRequestResponses_.push_back(response);
            return;
        }
        if (!response) return;
        std::visit(
            [](const auto& promise) {
                promise.succeed(std::nullopt);
            },
            *response);
    });
    try {
        writeMessage(SSHMultiMessage(SSHMessage(message)), context, written);
    } catch (...) {
        // writeMessage leaves the promise unsettled when it throws; failing it here runs the
        // callback above, which passes the error to the waiting response.
        written.fail(std::current_exception());
    }
}

void SSHHandler::handleGlobalRequestResponse(const Result::GlobalRequestResponse& response) {
    // Replies are matched by order alone: with requests A and B outstanding, the first reply
    // settles A. A reply with no slot throws, and channelRead turns that into the end of inbound
    // processing.
    if (pendingGlobalRequestResponses_.empty()) throw SSHError(SSHError::ErrorType::unexpectedGlobalRequestResponse);
    auto entry = std::move(pendingGlobalRequestResponses_.front());
    pendingGlobalRequestResponses_.pop_front();
    if (!entry) return;
    if (auto* success = std::get_if<Result::GlobalRequestResponse::Success>(&response.value)) {
        // The promise type stored with the request decides the form of the result: index 0 gets a
        // parsed forwarding response, index 1 the raw reply buffer.
        if (auto* forwarding = std::get_if<0>(&*entry))
            forwarding->succeed(GlobalRequest::TCPForwardingResponse::fromReply(success->message));
        else
            std::get<1>(*entry).succeed(success->message.buffer);
        return;
    }
    failResponse(*entry, std::make_exception_ptr(SSHError(SSHError::ErrorType::globalRequestRefused)));
}

void SSHHandler::handleGlobalRequest(const SSHMessage::GlobalRequestMessage& message) {
    if (!context_) return;
    auto request = GlobalRequest::fromMessageType(message.type);
    if (!request) {
        if (message.wantReply) writeMessage(SSHMultiMessage(SSHMessage::RequestFailure{}), *context_, std::nullopt);
        return;
    }
    net::Promise<GlobalRequest::TCPForwardingResponse> promise(context_->eventLoop());
    std::weak_ptr<bool> alive = alive_;
    const bool wantReply = message.wantReply;
    // The delegate may settle the promise during the call or much later, so the callback checks
    // the handler again and flushes for itself. With wantReply false the delegate is still asked,
    // but its outcome is not sent.
    promise.futureResult().whenComplete(
        [this, alive, wantReply](const net::Result<GlobalRequest::TCPForwardingResponse>& outcome) {
            if (!wantReply || alive.expired() || !context_) return;
            auto& context = *context_;
            try {
                if (outcome.ok())
                    writeMessage(SSHMultiMessage(SSHMessage::RequestSuccessMessage{
                                     outcome.get().payload(context.channel().allocator())}),
                                 context, std::nullopt);
                else
                    writeMessage(SSHMultiMessage(SSHMessage::RequestFailure{}), context, std::nullopt);
            } catch (...) {
                context.fireErrorCaught(std::current_exception());
                return;
            }
            context.flush();
        });
    globalRequestDelegateOf(stateMachine_.role())->tcpForwardingRequest(*request, this, promise);
}

// Covers requests not yet written; those written and awaiting a reply belong to
// dropUnsatisfiedGlobalRequests. A request without a promise is simply discarded.
void SSHHandler::dropAllPendingGlobalRequests(std::exception_ptr error) {
    auto pending = std::move(pendingGlobalRequests_);
    pendingGlobalRequests_.clear();
    for (auto& request : pending)
        if (request.response) failResponse(*request.response, error);
}

void SSHHandler::dropUnsatisfiedGlobalRequests(std::exception_ptr error) {
    auto pending = std::move(pendingGlobalRequestResponses_);
    pendingGlobalRequestResponses_.clear();
    for (auto& response : pending)
        if (response) failResponse(*response, error);
}

} // namespace vornhale::ssh
