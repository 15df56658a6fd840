/*
 * Outbound data passes through two queues: doWrite parks it with its promise in unflushed_, and
 * doFlush moves it to outbound_, where a test or the pair picks it up. The calls a test makes fire
 * a pipeline event or start a write and then run the loop, so the jobs they set off run before
 * they return. The flags open_, inputClosed_ and outputClosed_ decide what is still accepted, and
 * they change before the pipeline or a promise hears of it. The pair holds no data of its own and
 * shuttles items until a round moves none.
 */
#include "VornhaleSSH/net/EmbeddedChannel.hpp"

namespace vornhale::net {

namespace {
std::exception_ptr channelError(ChannelError::Kind kind) { return std::make_exception_ptr(ChannelError(kind)); }
} // namespace

std::shared_ptr<EmbeddedChannel> EmbeddedChannel::make(EmbeddedEventLoop& loop, std::shared_ptr<Channel> parent) {
    return std::make_shared<EmbeddedChannel>(loop, std::move(parent));
}

EmbeddedChannel::EmbeddedChannel(EmbeddedEventLoop& loop, std::shared_ptr<Channel> parent)
    : Channel(loop, std::move(parent)), loop_(&loop) {}

std::optional<std::any> EmbeddedChannel::takeAny(std::deque<std::any>& queue) {
    if (queue.empty()) return std::nullopt;
    std::any value = std::move(queue.front());
    queue.pop_front();
    return value;
}

void EmbeddedChannel::connect(std::optional<SocketAddress> remote) {
    VORNHALE_PRECONDITION(open_ && !isActive(), "an embedded channel connected twice or after closing");
    remote_ = std::move(remote);
    // Set before the event, so a handler that looks during it already finds the channel active.
    active_.store(true);
    pipeline().fireChannelActive();
    loop_->run();
}

void EmbeddedChannel::writeInbound(std::any data) {
    // After a full close or an input close the data is dropped without an error, though the loop
    // still runs.
    if (open_ && !inputClosed_) {
        pipeline().fireChannelRead(std::move(data));
        pipeline().fireChannelReadComplete();
    }
    loop_->run();
}

Future<void> EmbeddedChannel::writeOutbound(std::any data) {
    auto future = writeAndFlush(std::move(data));
    loop_->run();
    return future;
}

void EmbeddedChannel::peerClosedOutput() {
    if (!open_ || inputClosed_) return;
    // Without half-closure the end of the peer's output ends this side too: unflushed writes fail
    // and the channel goes inactive.
    if (!allowRemoteHalfClosure()) {
        closeAll();
    } else {
        inputClosed_ = true;
        pipeline().fireUserInboundEventTriggered(ChannelEvent::inputClosed);
    }
    loop_->run();
}

void EmbeddedChannel::setWritable(bool writable) {
    // exchange gives the old value, so setting the same state twice fires no second event.
    if (writable_.exchange(writable) != writable) pipeline().fireChannelWritabilityChanged();
    loop_->run();
}

void EmbeddedChannel::doWrite(std::any data, OptionalPromise promise) {
    // open_ is looked at first, so a write after a full close fails with ioOnClosedChannel even if
    // the output had been closed earlier.
    if (!open_) return failPromise(promise, channelError(ChannelError::Kind::ioOnClosedChannel));
    if (outputClosed_) return failPromise(promise, channelError(ChannelError::Kind::outputClosed));
    unflushed_.push_back({std::move(data), std::move(promise)});
}

void EmbeddedChannel::doFlush() {
    // The queue is emptied before any promise succeeds, so a callback that writes again adds to
    // the fresh unflushed_ and waits for the next flush. The clear is there because a moved-from
    // deque has no specified contents.
    auto flushed = std::move(unflushed_);
    unflushed_.clear();
    for (auto& write : flushed) {
        outbound_.push_back(std::move(write.data));
        succeedPromise(write.promise);
    }
}

void EmbeddedChannel::doTriggerUserOutboundEvent(std::any event, OptionalPromise promise) {
    if (!open_) return failPromise(promise, channelError(ChannelError::Kind::ioOnClosedChannel));
    outboundEvents_.push_back(std::move(event));
    succeedPromise(promise);
}

void EmbeddedChannel::closeAll() {
    // The flags go first, since failing a promise or firing the inactive event can call back into
    // the channel: a write made from there is refused, and a second close fails with
    // alreadyClosed.
    open_ = false;
    active_.store(false);
    auto unflushed = std::move(unflushed_);
    unflushed_.clear();
    for (auto& write : unflushed) failPromise(write.promise, channelError(ChannelError::Kind::ioOnClosedChannel));
    pipeline().fireChannelInactive();
    // As on a socket: the handlers go once the inactive event has run its course.
    loop_->execute([self = std::static_pointer_cast<EmbeddedChannel>(shared_from_this())] {
        // closePromise_ succeeds only in this queued job, so later than the promise handed to
        // doClose.
        self->pipeline().removeAll();
        self->closePromise_.succeed();
    });
}

void EmbeddedChannel::doClose(CloseMode mode, OptionalPromise promise) {
    if (!open_) return failPromise(promise, channelError(ChannelError::Kind::alreadyClosed));
    switch (mode) {
    case CloseMode::all:
        closeAll();
        succeedPromise(promise);
        break;
    case CloseMode::output:
        if (outputClosed_) return failPromise(promise, channelError(ChannelError::Kind::alreadyClosed));
        // Writes not yet flushed are lost here, while what already reached outbound_ can still be
        // read.
        outputClosed_ = true;
        {
            auto unflushed = std::move(unflushed_);
            unflushed_.clear();
            for (auto& write : unflushed) failPromise(write.promise, channelError(ChannelError::Kind::outputClosed));
        }
        succeedPromise(promise);
        pipeline().fireUserInboundEventTriggered(ChannelEvent::outputClosed);
        break;
    case CloseMode::input:
        if (inputClosed_) return failPromise(promise, channelError(ChannelError::Kind::alreadyClosed));
        inputClosed_ = true;
        succeedPromise(promise);
        pipeline().fireUserInboundEventTriggered(ChannelEvent::inputClosed);
        break;
    }
    loop_->run();
}

EmbeddedChannelPair::EmbeddedChannelPair(EmbeddedEventLoop& loop)
    : loop_(&loop), client_(EmbeddedChannel::make(loop)), server_(EmbeddedChannel::make(loop)) {}

void EmbeddedChannelPair::connect() {
    server_->connect();
    client_->connect();
    run();
}

// The order matters: data crosses before the end of output, and that before a full close, so the
// receiver can read everything first. With two items queued and the output then closed, this
// returns 3, the notice counting as a move.
std::size_t EmbeddedChannelPair::carry(EmbeddedChannel& from, EmbeddedChannel& to, bool& outputEnded) {
    std::size_t moved = 0;
    while (auto item = from.readOutboundAny()) {
        to.writeInbound(std::move(*item));
        ++moved;
    }
    // outputClosed_ stays set, so the caller's flag is what keeps the notice from being sent, and
    // counted, in every round.
    if (from.isOutputClosed() && !outputEnded) {
        outputEnded = true;
        to.peerClosedOutput();
        ++moved;
    }
    if (!from.isOpen() && to.isOpen()) {
        to.close();
        ++moved;
    }
    return moved;
}

std::size_t EmbeddedChannelPair::run() {
    std::size_t total = 0;
    for (;;) {
        loop_->run();
        std::size_t moved = carry(*client_, *server_, clientOutputEnded_) + carry(*server_, *client_, serverOutputEnded_);
        // One silent direction is not enough to stop, as an answer may only have been produced
        // while the other was carried.
        if (moved == 0) return total;
        total += moved;
    }
}

} // namespace vornhale::net
