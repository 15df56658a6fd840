/*
 * Runs the client side of SFTP on one SSH channel: it requests the subsystem, exchanges versions,
 * then matches replies to requests by id. Incoming data passes from channelRead through frame,
 * which cuts out whole packets, to handlePacket, which completes the startup promise or the
 * waiting request. Outgoing packets meet in writePacket, which batches flushes. A watchdog
 * measures silence on the channel rather than the age of single requests. Errors end in fail,
 * which acts once, answers everything still waiting and closes the connection; failure_ then makes
 * later sends fail at once.
 */
#include "storage-sftp/SFTPChannelHandler.hpp"

#include "VornhaleSSH/SSHChannelData.hpp"

namespace vornhale {

using namespace net;
using ssh::SSHChannelData;

namespace {
// Serves two limits in frame(): the capacity above which an emptied buffer is given up, and the
// amount of consumed bytes above which a partly read one is compacted.
constexpr std::uint32_t compactAbove = 1048576;

const char* const notSFTPText = "The server sent something other than SFTP. A login script that prints text can cause this.";
const char* const unknownPacketText = "The server sent an unknown SFTP packet.";
const char* const oldVersionText = "The server speaks an SFTP version older than 3.";
const char* const malformedText = "The server sent a malformed SFTP packet.";
const char* const noSFTPText = "The server does not offer SFTP for this account.";
} // namespace

SFTPSessionError::SFTPSessionError(Kind kind, std::optional<std::string> text, const std::string& message)
    : Error(message), kind_(kind), text_(std::move(text)) {}

SFTPSessionError SFTPSessionError::closed(std::optional<std::string> text) {
    // Copied out before `text` is moved into the error.
    std::string message = text ? *text : "The SFTP channel is closed.";
    return SFTPSessionError(Kind::closed, std::move(text), message);
}

SFTPSessionError SFTPSessionError::protocolViolation(std::string text) {
    std::string message = text;
    return SFTPSessionError(Kind::protocolViolation, std::move(text), message);
}

SFTPSessionError SFTPSessionError::timedOut() {
    return SFTPSessionError(Kind::timedOut, std::nullopt, "The SFTP server did not answer in time.");
}

SFTPChannelHandler::SFTPChannelHandler(Promise<SFTPServerInfo> startup) : startup_(std::move(startup)) {}

// Without a context there is no loop clock, and the default time point is returned.
TimePoint SFTPChannelHandler::now() const { return context_ ? context_->eventLoop().now() : TimePoint{}; }

void SFTPChannelHandler::handlerAdded(ChannelHandlerContext& context) {
    context_ = &context;
    lastActivity_ = now();
}

void SFTPChannelHandler::handlerRemoved(ChannelHandlerContext&) { context_ = nullptr; }

void SFTPChannelHandler::channelActive(ChannelHandlerContext& context) {
    context.triggerUserOutboundEvent(ssh::SSHChannelRequestEvent::SubsystemRequest("sftp", true));
    // The repeating task holds a weak pointer, so it does not keep the handler alive.
    // shared_from_this() requires the handler to be owned by a shared_ptr.
    std::weak_ptr<SFTPChannelHandler> weak = shared_from_this();
    watchdog_ = context.eventLoop().scheduleRepeatedTask(watchdogPeriod, watchdogPeriod, [weak](RepeatedTask&) {
        if (auto self = weak.lock()) self->checkTimeout();
    });
    context.fireChannelActive();
}

void SFTPChannelHandler::channelInactive(ChannelHandlerContext& context) {
    fail(SFTPSessionError::closed());
    context.fireChannelInactive();
}

void SFTPChannelHandler::channelRead(ChannelHandlerContext&, std::any data) {
    auto* message = std::any_cast<SSHChannelData>(&data);
    if (!message || message->type != SSHChannelData::DataType::channel) return;  // the error stream is ignored
    ByteBuffer& bytes = message->data;
    // Set after the filter above, so output on the error stream does not count as a sign of life.
    lastActivity_ = now();
    while (!failure_ && bytes.readableBytes() > 0) {
        if (received_.readableBytes() == 0) {
            // Framed where they arrived: the packets are views of this buffer, without a copy.
            received_ = std::move(bytes);
            frame();
            return;
        }
        // A packet begun earlier takes only the bytes that complete it (or its length), so
        // that the packets after it are framed where they arrived rather than copied along.
        std::uint64_t wanted = pendingPacketSize().value_or(4) - received_.readableBytes();
        ByteBuffer part = *bytes.readSlice(std::min<std::uint64_t>(wanted, bytes.readableBytes()));
        append(part);
        frame();
    }
}

void SFTPChannelHandler::append(ByteBuffer& part) {
    std::uint64_t held = received_.readableBytes(), total = held + part.readableBytes();
    if (received_.writableBytes() < part.readableBytes()) {
        // Room for what arrived, doubled while a packet is still incomplete so that a long one
        // coming in small pieces is copied a bounded number of times; only the unconsumed
        // bytes move. Memory follows the bytes that arrived, never a length the server claims.
        bool completes = pendingPacketSize() == total;
        ByteBuffer grown;
        // With 40000 bytes held and 30000 arriving, an incomplete packet reserves 80000, while a
        // completed one reserves exactly 70000.
        grown.reserveCapacity(completes ? total : std::max(total, 2 * held));
        grown.writeBuffer(received_);
        received_ = std::move(grown);
    }
    received_.writeBuffer(part);
}

std::optional<std::uint64_t> SFTPChannelHandler::pendingPacketSize() const {
    if (received_.readableBytes() < 4) return std::nullopt;
    // Widened to 64 bits, so adding the four length bytes cannot wrap around.
    return std::uint64_t{*received_.getInteger<std::uint32_t>(received_.readerIndex())} + 4;
}

// Handles each complete packet in the buffer and stops as soon as one of them causes a failure.
void SFTPChannelHandler::frame() {
    while (!failure_) {
        if (received_.readableBytes() < 4) break;
        std::uint32_t length = *received_.getInteger<std::uint32_t>(received_.readerIndex());
        // Checked before waiting for the body, or a bogus length would stall until the timeout.
        // Text beginning "Welc" reads as a length of 1466264675 and is refused once that exceeds
        // maxPacketLength.
        if (length == 0 || length > maxPacketLength) return fail(SFTPSessionError::protocolViolation(notSFTPText));
        // An incomplete packet waits for more bytes.
        if (received_.readableBytes() - 4 < length) break;
        received_.moveReaderIndexForwardBy(4);
        handlePacket(*received_.readSlice(length));
    }
    if (received_.readableBytes() == 0) {
        if (received_.capacity() > compactAbove)
            received_ = ByteBuffer();
        else
            received_.clear();
    } else if (received_.readerIndex() > compactAbove) {
        received_.discardReadBytes();
    }
}

void SFTPChannelHandler::handlePacket(ByteBuffer packet) {
    auto rawType = packet.readInteger<std::uint8_t>();
    auto type = rawType ? sftpPacketType(*rawType) : std::nullopt;
    if (!type) return fail(SFTPSessionError::protocolViolation(unknownPacketText));
    if (*type == SFTPPacketType::version) {
        auto version = packet.readInteger<std::uint32_t>();
        // startup_ is empty after the first version packet, so a second one is refused as well.
        if (!startup_ || !version || *version < 3) return fail(SFTPSessionError::protocolViolation(oldVersionText));
        SFTPServerInfo info{decodeSFTPExtensions(packet)};
        // Taken out of the member before it is fulfilled, so code run by the promise already sees
        // startup as finished.
        auto startup = std::move(*startup_);
        startup_.reset();
        startup.succeed(std::move(info));
        return;
    }
    auto id = packet.readInteger<std::uint32_t>();
    if (!id) return fail(SFTPSessionError::protocolViolation(malformedText));
    auto reply = SFTPReply::decode(*type, packet);
    if (!reply) return fail(SFTPSessionError::protocolViolation(malformedText));
    auto found = pending_.find(*id);
    if (found == pending_.end()) return;  // nothing waits for it
    Waiting waiting = std::move(found->second);
    // Removed before the completion runs, because that may send a new request and change the map.
    pending_.erase(found);
    if (waiting.patience == Patience::long_) --longPending_;
    waiting.completion(&*reply, nullptr);
}

void SFTPChannelHandler::userInboundEventTriggered(ChannelHandlerContext& context, std::any event) {
    // The init packet waits for the server to accept the subsystem. Once startup is over, these
    // events are passed along like others.
    if (startup_ && std::any_cast<ssh::ChannelSuccessEvent>(&event)) {
        writePacket(makeSFTPInit());
        lastActivity_ = now();
        return;
    }
    if (startup_ && std::any_cast<ssh::ChannelFailureEvent>(&event))
        return fail(SFTPSessionError::protocolViolation(noSFTPText));
    context.fireUserInboundEventTriggered(std::move(event));
}

void SFTPChannelHandler::errorCaught(ChannelHandlerContext&, std::exception_ptr error) { fail(error); }

// The request arrives with placeholders for its length and id, which are filled in here. If the
// channel is gone or has failed, the completion is called with the error before this returns.
void SFTPChannelHandler::send(ByteBuffer request, Patience patience, Completion completion) {
    if (!context_ || failure_) {
        completion(nullptr, failure_ ? failure_ : std::make_exception_ptr(SFTPSessionError::closed()));
        return;
    }
    VORNHALE_PRECONDITION(request.readableBytes() >= 9, "an SFTP request without its placeholders");
    std::uint32_t id = nextRequestID_++;
    // The length does not count its own four bytes: a request of 21 bytes carries 17. The id sits
    // at offset 5, after the length and the type byte, hence the minimum of 9 bytes.
    request.setInteger(static_cast<std::uint32_t>(request.readableBytes() - 4), request.readerIndex());
    request.setInteger(id, request.readerIndex() + 5);
    if (pending_.empty()) lastActivity_ = now();  // the silence clock starts after an idle spell
    // Registered before the write, so the entry exists by the time an answer can arrive.
    pending_[id] = Waiting{std::move(completion), patience};
    if (patience == Patience::long_) ++longPending_;
    writePacket(std::move(request));
}

void SFTPChannelHandler::writePacket(ByteBuffer packet) {
    context_->write(SSHChannelData{SSHChannelData::DataType::channel, std::move(packet)});
    if (flushScheduled_) return;
    flushScheduled_ = true;
    // Every packet of this turn of the loop goes out with one flush.
    std::weak_ptr<SFTPChannelHandler> weak = shared_from_this();
    context_->eventLoop().execute([weak] {
        auto self = weak.lock();
        if (!self) return;
        // Cleared before flushing, so that a later write schedules a flush of its own.
        self->flushScheduled_ = false;
        // The handler may have been removed between scheduling and running.
        if (self->context_) self->context_->flush();
    });
}

void SFTPChannelHandler::checkTimeout() {
    if (!startup_ && pending_.empty()) return;  // an idle channel is the pool's to close
    // One long-running request stretches the limit for all that wait with it, since the clock is
    // shared.
    Duration limit = longPending_ > 0 ? longLimit : normalLimit;
    if (now() - lastActivity_ > limit) fail(SFTPSessionError::timedOut());
}

void SFTPChannelHandler::fail(std::exception_ptr error) {
    if (failure_) return;
    // Set first: the completions and the close below can lead back here or into send(), and both
    // must find the failure recorded.
    failure_ = error;
    if (watchdog_) {
        watchdog_->cancel();
        watchdog_.reset();
    }
    if (startup_) {
        auto startup = std::move(*startup_);
        startup_.reset();
        startup.fail(error);
    }
    // The map is emptied before the completions run, so none of them can change it during the
    // loop.
    auto pending = std::move(pending_);
    pending_.clear();
    longPending_ = 0;
    for (auto& [id, waiting] : pending) waiting.completion(nullptr, error);
    if (context_) {
        Channel& channel = context_->channel();
        // The SFTP channel is a child of the SSH connection, so closing the parent ends the whole
        // connection.
        if (channel.parent())
            channel.parent()->close(CloseMode::all);
        else
            channel.close(CloseMode::all);
    }
}

} // namespace vornhale
