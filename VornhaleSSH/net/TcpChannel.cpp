/*
 * Moves bytes between a non-blocking socket and the channel's pipeline. Writes queue up until a
 * flush marks them, then go out in order until the kernel takes no more, and a readiness wait
 * resumes them. Reading waits for readiness, receives once, passes the bytes on and waits again if
 * auto-read is set. Handlers and promise callbacks can call back into the channel at almost any
 * point, so state is changed before they are told. Errors in either direction end in the same
 * one-time close.
 */
#include "VornhaleSSH/net/TcpChannel.hpp"

#include <cerrno>
#include <system_error>

#include <sys/socket.h>

#include "VornhaleSSH/net/TcpSocket.hpp"

namespace vornhale::net {

SocketAddress toSocketAddress(const asio::ip::tcp::endpoint& endpoint) {
    return SocketAddress::fromSockaddr(endpoint.data(), static_cast<socklen_t>(endpoint.size()));
}

asio::ip::tcp::endpoint toEndpoint(const SocketAddress& address) {
    asio::ip::tcp::endpoint endpoint;
    // The copied bytes include the family, which makes the endpoint IPv4 or IPv6.
    std::memcpy(endpoint.data(), address.sockaddrPointer(), address.length());
    endpoint.resize(address.length());
    return endpoint;
}

TcpChannel::TcpChannel(AsioEventLoop& loop, std::unique_ptr<Impl> impl) : Channel(loop), impl_(std::move(impl)) {
    // send and recv are called on the raw descriptor; on a blocking socket they would stall the
    // whole loop instead of returning EAGAIN.
    impl_->socket.non_blocking(true);
}

TcpChannel::~TcpChannel() = default;

std::optional<SocketAddress> TcpChannel::localAddress() const {
    asio::error_code error;
    auto endpoint = impl_->socket.local_endpoint(error);
    if (error) return std::nullopt;
    return toSocketAddress(endpoint);
}

std::optional<SocketAddress> TcpChannel::remoteAddress() const {
    asio::error_code error;
    auto endpoint = impl_->socket.remote_endpoint(error);
    if (error) return std::nullopt;
    return toSocketAddress(endpoint);
}

void TcpChannel::activate() {
    active_.store(true);
    pipeline().fireChannelActive();
    if (autoRead()) startReading();
}

void TcpChannel::doWrite(std::any data, OptionalPromise promise) {
    if (!impl_->open) return failPromise(promise, std::make_exception_ptr(ChannelError(ChannelError::Kind::ioOnClosedChannel)));
    if (impl_->outputClosed)
        return failPromise(promise, std::make_exception_ptr(ChannelError(ChannelError::Kind::outputClosed)));
    auto* buffer = std::any_cast<ByteBuffer>(&data);
    if (!buffer) return failPromise(promise, std::make_exception_ptr(ChannelError(ChannelError::Kind::operationUnsupported)));
    // Counted before the buffer is moved into the queue.
    impl_->pendingBytes += buffer->readableBytes();
    impl_->pending.push_back({std::move(*buffer), std::move(promise), false});
    // Exactly 65536 pending bytes still leave the channel writable; 65537 do not.
    if (impl_->pendingBytes > highWatermark) setWritability(false);
}

void TcpChannel::setWritability(bool writable) {
    // A handler told of a change may write or flush at once, which changes writability
    // again. Told then, handlers would nest without bound; so while one is being told,
    // going off is only recorded (the handler sees it), coming back waits, and this loop
    // tells each change after the handler returns: off and on in turn, each while
    // isWritable() says the same.
    if (impl_->tellingWritability) {
        if (!writable) writable_.store(false);
        return;
    }
    writable_.store(writable);
    impl_->tellingWritability = true;
    while (impl_->open) {
        // Say 70000 pending bytes turned it off and the handler told of it flushes down to 30000.
        // The nested call returns above, this loop finds 30000 below 32768, switches back on and
        // tells that in its next pass. A call that changes nothing tells nothing.
        if (impl_->toldWritable != writable_.load()) {
            impl_->toldWritable = writable_.load();
            pipeline().fireChannelWritabilityChanged();
        } else if (!writable_.load() && impl_->pendingBytes < lowWatermark) {
            writable_.store(true);
        } else {
            break;
        }
    }
    impl_->tellingWritability = false;
}

void TcpChannel::doFlush() {
    // Only writes queued by now are marked; sending stops at the first one added later, until the
    // next flush.
    for (auto& write : impl_->pending) write.flushed = true;
    writePending();
}

void TcpChannel::writePending() {
    // Checked anew each pass, since a promise callback may close the channel or queue more. While
    // a wait is pending, its callback carries on the sending.
    while (impl_->open && !impl_->waitingToWrite && !impl_->pending.empty() && impl_->pending.front().flushed) {
        auto& front = impl_->pending.front();
        ssize_t sent = front.buffer.withReadableBytes([&](std::span<const std::uint8_t> bytes) {
            // An empty buffer counts as sent without a system call, so its promise still succeeds
            // in turn. MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of
            // a signal that ends the process.
            return bytes.empty() ? 0 : ::send(impl_->socket.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        });
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                impl_->waitingToWrite = true;
                impl_->socket.async_wait(asio::socket_base::wait_write, [self = self()](const asio::error_code& error) {
                    self->impl_->waitingToWrite = false;
                    // Closing cancels the wait, which arrives here as an error and sends nothing.
                    if (!error) self->writePending();
                });
                return;
            }
            auto cause = std::make_exception_ptr(std::system_error(errno, std::generic_category(), "send"));
            pipeline().fireErrorCaught(cause);
            closeAll(cause);
            return;
        }
        // A partial send keeps its place: if 60000 of 100000 bytes go out, the other 40000 stay at
        // the front.
        front.buffer.moveReaderIndexForwardBy(static_cast<std::size_t>(sent));
        impl_->pendingBytes -= static_cast<std::size_t>(sent);
        if (front.buffer.readableBytes() == 0) {
            // The entry leaves the queue before its promise succeeds, as the callback may write or
            // close and so change the queue.
            auto promise = std::move(front.promise);
            impl_->pending.pop_front();
            succeedPromise(promise);
        }
    }
    // Between the two watermarks the state stays as it was, so it does not flip with every send.
    if (impl_->open && impl_->pendingBytes < lowWatermark) setWritability(true);
}

void TcpChannel::doRead() {
    if (impl_->open && !impl_->inputClosed && !impl_->reading) startReading();
}

void TcpChannel::startReading() {
    impl_->reading = true;
    // Only readiness is awaited, so an idle channel holds no read buffer. The captured pointer
    // keeps the channel alive meanwhile.
    impl_->socket.async_wait(asio::socket_base::wait_read, [self = self()](const asio::error_code& error) {
        self->impl_->reading = false;
        if (!error && self->impl_->open) self->readOnce();
    });
}

void TcpChannel::readOnce() {
    ByteBuffer buffer = allocator().buffer(readSize);
    ssize_t received = 0;
    buffer.writeWithUnsafeMutableBytes(readSize, [&](std::span<std::uint8_t> room) {
        // The callback can report only a byte count, so the outer variable tells the end of the
        // stream (0) from an error (-1).
        received = ::recv(impl_->socket.native_handle(), room.data(), room.size(), 0);
        return received > 0 ? static_cast<std::size_t>(received) : 0;
    });
    if (received < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return startReading();
        auto cause = std::make_exception_ptr(std::system_error(errno, std::generic_category(), "recv"));
        pipeline().fireErrorCaught(cause);
        return closeAll(cause);
    }
    if (received == 0) {
        if (!allowRemoteHalfClosure()) return closeAll(nullptr);
        // With half-closure allowed, reading ends for good here but writing goes on.
        impl_->inputClosed = true;
        pipeline().fireUserInboundEventTriggered(ChannelEvent::inputClosed);
        return;
    }
    pipeline().fireChannelRead(std::move(buffer));
    pipeline().fireChannelReadComplete();
    // A handler may have closed the channel or asked for a read during the two events; a second
    // wait must not be started then.
    if (impl_->open && autoRead() && !impl_->reading) startReading();
}

void TcpChannel::failPending(ChannelError::Kind kind) {
    // Taken out first, so callbacks that write or close do not touch the list being walked.
    auto pending = std::move(impl_->pending);
    impl_->pending.clear();
    impl_->pendingBytes = 0;
    for (auto& write : pending) failPromise(write.promise, std::make_exception_ptr(ChannelError(kind)));
}

void TcpChannel::closeAll(std::exception_ptr) {
    if (!impl_->open) return;
    // Cleared before anything else, so calls coming back from the callbacks below find the channel
    // closed and cannot run this twice.
    impl_->open = false;
    active_.store(false);
    asio::error_code ignored;
    impl_->socket.cancel(ignored);
    impl_->socket.close(ignored);
    failPending(ChannelError::Kind::ioOnClosedChannel);
    pipeline().fireChannelInactive();
    // Handlers go after this event has run its course; they may hold the channel.
    eventLoop().execute([self = self()] {
        self->pipeline().removeAll();
        self->closePromise_.succeed();
    });
}

void TcpChannel::doClose(CloseMode mode, OptionalPromise promise) {
    if (mode == CloseMode::input)
        return failPromise(promise, std::make_exception_ptr(ChannelError(ChannelError::Kind::operationUnsupported)));
    // A full close is still allowed after the output has been closed.
    if (!impl_->open || (mode == CloseMode::output && impl_->outputClosed))
        return failPromise(promise, std::make_exception_ptr(ChannelError(ChannelError::Kind::alreadyClosed)));
    if (mode == CloseMode::all) {
        closeAll(nullptr);
        return succeedPromise(promise);
    }
    // Set before the queue is failed, so a callback that writes again is refused. Unsent writes
    // are dropped here, flushed or not.
    impl_->outputClosed = true;
    failPending(ChannelError::Kind::outputClosed);
    asio::error_code error;
    impl_->socket.shutdown(asio::socket_base::shutdown_send, error);
    if (error) return failPromise(promise, std::make_exception_ptr(std::system_error(error)));
    succeedPromise(promise);
    pipeline().fireUserInboundEventTriggered(ChannelEvent::outputClosed);
}

} // namespace vornhale::net
