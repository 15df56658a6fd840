#include "VornhaleSSH/net/Channel.hpp"

#include <algorithm>

namespace vornhale::net {

namespace {
std::string channelErrorText(ChannelError::Kind kind) {
    switch (kind) {
    case ChannelError::Kind::ioOnClosedChannel:
        return "The operation was attempted on a closed channel.";
    case ChannelError::Kind::eof:
        return "The channel reached the end of its input.";
    case ChannelError::Kind::outputClosed:
        return "The channel's output is closed.";
    case ChannelError::Kind::alreadyClosed:
        return "The channel is already closed.";
    case ChannelError::Kind::operationUnsupported:
        return "The channel does not support this operation.";
    case ChannelError::Kind::connectTimeout:
        return "The connection attempt timed out.";
    }
    return "The channel failed.";
}
} // namespace

ChannelError::ChannelError(Kind kind) : Error(channelErrorText(kind)), kind_(kind) {}

void failPromise(const OptionalPromise& promise, std::exception_ptr error) {
    if (promise) promise->fail(error);
}

void succeedPromise(const OptionalPromise& promise) {
    if (promise) promise->succeed();
}

// Handler defaults: pass everything on.
void ChannelHandler::channelActive(ChannelHandlerContext& c) { c.fireChannelActive(); }
void ChannelHandler::channelInactive(ChannelHandlerContext& c) { c.fireChannelInactive(); }
void ChannelHandler::channelRead(ChannelHandlerContext& c, std::any data) { c.fireChannelRead(std::move(data)); }
void ChannelHandler::channelReadComplete(ChannelHandlerContext& c) { c.fireChannelReadComplete(); }
void ChannelHandler::channelWritabilityChanged(ChannelHandlerContext& c) { c.fireChannelWritabilityChanged(); }
void ChannelHandler::userInboundEventTriggered(ChannelHandlerContext& c, std::any event) {
    c.fireUserInboundEventTriggered(std::move(event));
}
void ChannelHandler::errorCaught(ChannelHandlerContext& c, std::exception_ptr error) { c.fireErrorCaught(error); }
void ChannelHandler::write(ChannelHandlerContext& c, std::any data, OptionalPromise promise) {
    c.write(std::move(data), std::move(promise));
}
void ChannelHandler::flush(ChannelHandlerContext& c) { c.flush(); }
void ChannelHandler::read(ChannelHandlerContext& c) { c.read(); }
void ChannelHandler::close(ChannelHandlerContext& c, CloseMode mode, OptionalPromise promise) {
    c.close(mode, std::move(promise));
}
void ChannelHandler::triggerUserOutboundEvent(ChannelHandlerContext& c, std::any event, OptionalPromise promise) {
    c.triggerUserOutboundEvent(std::move(event), std::move(promise));
}

Channel& ChannelHandlerContext::channel() const { return pipeline_->channel(); }
EventLoop& ChannelHandlerContext::eventLoop() const { return channel().eventLoop(); }

// Inbound: to the next handler, or to the tail, which drops all but what the channel keeps.
#define VORNHALE_INBOUND(call, tail)                                                               \
    if (auto* next = pipeline_->after(this)) {                                                     \
        auto keep = next->handler_;                                                                \
        keep->call;                                                                                \
    } else {                                                                                       \
        tail;                                                                                      \
    }

void ChannelHandlerContext::fireChannelActive() { VORNHALE_INBOUND(channelActive(*next), (void)0) }
void ChannelHandlerContext::fireChannelInactive() { VORNHALE_INBOUND(channelInactive(*next), (void)0) }
void ChannelHandlerContext::fireChannelRead(std::any data) {
    VORNHALE_INBOUND(channelRead(*next, std::move(data)), channel().tailReceived(std::move(data)))
}
void ChannelHandlerContext::fireChannelReadComplete() { VORNHALE_INBOUND(channelReadComplete(*next), (void)0) }
void ChannelHandlerContext::fireChannelWritabilityChanged() {
    VORNHALE_INBOUND(channelWritabilityChanged(*next), (void)0)
}
void ChannelHandlerContext::fireUserInboundEventTriggered(std::any event) {
    VORNHALE_INBOUND(userInboundEventTriggered(*next, std::move(event)), (void)0)
}
void ChannelHandlerContext::fireErrorCaught(std::exception_ptr error) {
    VORNHALE_INBOUND(errorCaught(*next, error), (void)0)
}
#undef VORNHALE_INBOUND

// Outbound: to the handler before, or to the channel itself at the head.
#define VORNHALE_OUTBOUND(call, head)                                                              \
    if (auto* next = pipeline_->before(this)) {                                                    \
        auto keep = next->handler_;                                                                \
        keep->call;                                                                                \
    } else {                                                                                       \
        channel().head;                                                                            \
    }

void ChannelHandlerContext::write(std::any data, OptionalPromise promise) {
    VORNHALE_OUTBOUND(write(*next, std::move(data), std::move(promise)), doWrite(std::move(data), std::move(promise)))
}
void ChannelHandlerContext::flush() { VORNHALE_OUTBOUND(flush(*next), doFlush()) }
void ChannelHandlerContext::writeAndFlush(std::any data, OptionalPromise promise) {
    write(std::move(data), std::move(promise));
    flush();
}
void ChannelHandlerContext::read() { VORNHALE_OUTBOUND(read(*next), doRead()) }
void ChannelHandlerContext::close(CloseMode mode, OptionalPromise promise) {
    VORNHALE_OUTBOUND(close(*next, mode, std::move(promise)), doClose(mode, std::move(promise)))
}
void ChannelHandlerContext::triggerUserOutboundEvent(std::any event, OptionalPromise promise) {
    VORNHALE_OUTBOUND(triggerUserOutboundEvent(*next, std::move(event), std::move(promise)),
                      doTriggerUserOutboundEvent(std::move(event), std::move(promise)))
}
#undef VORNHALE_OUTBOUND

void ChannelPipeline::addHandler(std::shared_ptr<ChannelHandler> handler) {
    auto context = std::make_shared<ChannelHandlerContext>(*this, std::move(handler));
    contexts_.push_back(context);
    context->handler()->handlerAdded(*context);
}

bool ChannelPipeline::removeHandler(const std::shared_ptr<ChannelHandler>& handler) {
    auto found = std::find_if(contexts_.begin(), contexts_.end(), [&](auto& c) { return c->handler() == handler; });
    if (found == contexts_.end()) return false;
    auto context = *found;
    contexts_.erase(found);
    context->handler()->handlerRemoved(*context);
    return true;
}

void ChannelPipeline::removeAll() {
    while (!contexts_.empty()) removeHandler(contexts_.back()->handler());
}

ChannelHandlerContext* ChannelPipeline::after(const ChannelHandlerContext* from) const {
    if (from == nullptr) return contexts_.empty() ? nullptr : contexts_.front().get();
    auto found = std::find_if(contexts_.begin(), contexts_.end(), [&](auto& c) { return c.get() == from; });
    // A removed handler passes nothing further in.
    if (found == contexts_.end() || found + 1 == contexts_.end()) return nullptr;
    return (found + 1)->get();
}

ChannelHandlerContext* ChannelPipeline::before(const ChannelHandlerContext* from) const {
    if (from == nullptr) return contexts_.empty() ? nullptr : contexts_.back().get();
    auto found = std::find_if(contexts_.begin(), contexts_.end(), [&](auto& c) { return c.get() == from; });
    if (found == contexts_.end() || found == contexts_.begin()) return nullptr;
    return (found - 1)->get();
}

namespace {
// The head of the inbound direction: events enter at the first handler.
template <typename F> void enter(ChannelPipeline& pipeline, ChannelHandlerContext* first, F&& call, bool tail) {
    (void)pipeline;
    (void)tail;
    if (first) {
        auto keep = first->handler();
        call(*keep, *first);
    }
}
} // namespace

void ChannelPipeline::fireChannelActive() {
    enter(*this, after(nullptr), [](ChannelHandler& h, ChannelHandlerContext& c) { h.channelActive(c); }, false);
}
void ChannelPipeline::fireChannelInactive() {
    enter(*this, after(nullptr), [](ChannelHandler& h, ChannelHandlerContext& c) { h.channelInactive(c); }, false);
}
void ChannelPipeline::fireChannelRead(std::any data) {
    auto* first = after(nullptr);
    if (!first) {
        channel_->tailReceived(std::move(data));
        return;
    }
    auto keep = first->handler();
    keep->channelRead(*first, std::move(data));
}
void ChannelPipeline::fireChannelReadComplete() {
    enter(*this, after(nullptr), [](ChannelHandler& h, ChannelHandlerContext& c) { h.channelReadComplete(c); }, false);
}
void ChannelPipeline::fireChannelWritabilityChanged() {
    enter(*this, after(nullptr), [](ChannelHandler& h, ChannelHandlerContext& c) { h.channelWritabilityChanged(c); },
          false);
}
void ChannelPipeline::fireUserInboundEventTriggered(std::any event) {
    enter(*this, after(nullptr),
          [&](ChannelHandler& h, ChannelHandlerContext& c) { h.userInboundEventTriggered(c, std::move(event)); }, false);
}
void ChannelPipeline::fireErrorCaught(std::exception_ptr error) {
    enter(*this, after(nullptr), [&](ChannelHandler& h, ChannelHandlerContext& c) { h.errorCaught(c, error); }, false);
}

void ChannelPipeline::write(std::any data, OptionalPromise promise) {
    if (auto* last = before(nullptr)) {
        auto keep = last->handler();
        keep->write(*last, std::move(data), std::move(promise));
    } else {
        channel_->doWrite(std::move(data), std::move(promise));
    }
}
void ChannelPipeline::flush() {
    if (auto* last = before(nullptr)) {
        auto keep = last->handler();
        keep->flush(*last);
    } else {
        channel_->doFlush();
    }
}
void ChannelPipeline::read() {
    if (auto* last = before(nullptr)) {
        auto keep = last->handler();
        keep->read(*last);
    } else {
        channel_->doRead();
    }
}
void ChannelPipeline::close(CloseMode mode, OptionalPromise promise) {
    if (auto* last = before(nullptr)) {
        auto keep = last->handler();
        keep->close(*last, mode, std::move(promise));
    } else {
        channel_->doClose(mode, std::move(promise));
    }
}
void ChannelPipeline::triggerUserOutboundEvent(std::any event, OptionalPromise promise) {
    if (auto* last = before(nullptr)) {
        auto keep = last->handler();
        keep->triggerUserOutboundEvent(*last, std::move(event), std::move(promise));
    } else {
        channel_->doTriggerUserOutboundEvent(std::move(event), std::move(promise));
    }
}

Channel::Channel(EventLoop& loop, std::shared_ptr<Channel> parent)
    : closePromise_(loop), loop_(&loop), parent_(std::move(parent)), pipeline_(*this) {}

void Channel::onLoop(std::function<void()> job) {
    if (loop_->inEventLoop()) {
        job();
        return;
    }
    loop_->execute([self = shared_from_this(), job = std::move(job)] { job(); });
}

void Channel::write(std::any data, OptionalPromise promise) {
    onLoop([this, data = std::move(data), promise = std::move(promise)]() mutable {
        pipeline_.write(std::move(data), std::move(promise));
    });
}

Future<void> Channel::write(std::any data, std::nullptr_t) {
    Promise<void> promise(*loop_);
    write(std::move(data), promise);
    return promise.futureResult();
}

void Channel::flush() {
    onLoop([this] { pipeline_.flush(); });
}

Future<void> Channel::writeAndFlush(std::any data) {
    auto future = write(std::move(data), nullptr);
    flush();
    return future;
}

void Channel::read() {
    onLoop([this] { pipeline_.read(); });
}

void Channel::close(CloseMode mode, OptionalPromise promise) {
    onLoop([this, mode, promise = std::move(promise)]() mutable { pipeline_.close(mode, std::move(promise)); });
}

Future<void> Channel::closeWithFuture(CloseMode mode) {
    Promise<void> promise(*loop_);
    close(mode, promise);
    return promise.futureResult();
}

void Channel::triggerUserOutboundEvent(std::any event, OptionalPromise promise) {
    onLoop([this, event = std::move(event), promise = std::move(promise)]() mutable {
        pipeline_.triggerUserOutboundEvent(std::move(event), std::move(promise));
    });
}

void Channel::doTriggerUserOutboundEvent(std::any, OptionalPromise promise) {
    failPromise(promise, std::make_exception_ptr(ChannelError(ChannelError::Kind::operationUnsupported)));
}

} // namespace vornhale::net
