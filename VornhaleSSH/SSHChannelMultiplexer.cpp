/*
 * Routes the channel messages of one SSH connection to its child channels and passes their writes
 * to the delegate. A local number is in one of three states: live in channels_, failed and
 * awaiting the peer's close in erroredChannels_, or given up before the peer answered our open in
 * abandonedOpens_. receiveMessage looks a number up in that order, and allocateChannelID avoids
 * numbers in all three. Child channels move their numbers between the states through the
 * childChannel callbacks.
 */
#include "VornhaleSSH/SSHChannelMultiplexer.hpp"

#include <algorithm>

#include "VornhaleSSH/SSHError.hpp"

namespace vornhale::ssh {

namespace {
// Serves both as the last channel number before the wrap and as the cap on the window size.
constexpr std::uint32_t highestChannelID = 2147483647;

// Picks the recipient at compile time, for message kinds that have such a member; the others give
// nothing.
std::optional<std::uint32_t> recipientOf(const SSHMessage& message) {
    return std::visit(
        [](const auto& m) -> std::optional<std::uint32_t> {
            if constexpr (requires { m.recipientChannel; })
                return m.recipientChannel;
            else
                return std::nullopt;
        },
        message.variant());
}

bool removeFirst(std::vector<std::uint32_t>& list, std::uint32_t id) {
    auto found = std::find(list.begin(), list.end(), id);
    if (found == list.end()) return false;
    list.erase(found);
    return true;
}
} // namespace

SSHChannelMultiplexer::SSHChannelMultiplexer(SSHMultiplexerDelegate* delegate, net::ByteBufferAllocator allocator,
                                             SSHChildChannel::Initializer childChannelInitializer,
                                             std::uint32_t maximumPacketSize)
    : delegate_(delegate), allocator_(allocator), childChannelInitializer_(std::move(childChannelInitializer)),
      maximumPacketSize_(maximumPacketSize) {
    channels_.reserve(8);
}

// 64 packets per window, capped: 32768 gives 2097152. The limit is where the product would reach
// 2147483648, one above the cap.
std::uint32_t SSHChannelMultiplexer::targetWindowSize(std::uint32_t maximumPacketSize) {
    if (maximumPacketSize < 33554432) return maximumPacketSize * 64;
    return highestChannelID;
}

void SSHChannelMultiplexer::receiveMessage(const SSHMessage& message) {
    if (!message.isChannelMessage()) return;
    if (std::holds_alternative<SSHMessage::ChannelOpenMessage>(message)) {
        auto channel = openNewChannel(childChannelInitializer_);
        channel->handleInboundMessage(message);
        return;
    }
    // An open carries no recipient and was handled above; the dereference relies on every other
    // channel message having one.
    const std::uint32_t id = *recipientOf(message);
    if (auto found = channels_.find(id); found != channels_.end()) {
        // Holds its own reference, because handling the message may close the channel and erase
        // its map entry.
        auto channel = found->second;
        channel->handleInboundMessage(message);
        return;
    }
    // For an abandoned open only the peer's answer is expected; any other message falls through to
    // the throw at the end.
    if (std::find(abandonedOpens_.begin(), abandonedOpens_.end(), id) != abandonedOpens_.end()) {
        if (auto* confirmation = std::get_if<SSHMessage::ChannelOpenConfirmationMessage>(&message)) {
            // The peer opened what we gave up on: close it, and wait for the peer's close.
            removeFirst(abandonedOpens_, id);
            // From now on the number counts as failed, so whatever the peer sends before its close
            // is dropped.
            erroredChannels_.push_back(id);
            writeFromChannel(SSHMessage::ChannelCloseMessage{confirmation->senderChannel}, std::nullopt);
            childChannelFlush();
            return;
        }
        if (std::holds_alternative<SSHMessage::ChannelOpenFailureMessage>(message)) {
            removeFirst(abandonedOpens_, id);
            return;
        }
    } else if (std::find(erroredChannels_.begin(), erroredChannels_.end(), id) != erroredChannels_.end()) {
        // The peer's close frees the number for reuse; everything else for it is ignored.
        if (std::holds_alternative<SSHMessage::ChannelCloseMessage>(message)) removeFirst(erroredChannels_, id);
        return;
    }
    throw SSHError::protocolViolation("channel", "Unexpected request with local channel id " + std::to_string(id));
}

bool SSHChannelMultiplexer::inUse(std::uint32_t id) const {
    return channels_.contains(id) || std::find(erroredChannels_.begin(), erroredChannels_.end(), id) != erroredChannels_.end() ||
           std::find(abandonedOpens_.begin(), abandonedOpens_.end(), id) != abandonedOpens_.end();
}

std::uint32_t SSHChannelMultiplexer::allocateChannelID() {
    // After the wrap a number still in use is skipped: messages for it would reach the wrong channel.
    for (;;) {
        const std::uint32_t id = nextChannelID_;
        // After 2147483647 the next candidate is 0.
        nextChannelID_ = id >= highestChannelID ? 0 : id + 1;
        if (!inUse(id)) return id;
    }
}

std::shared_ptr<SSHChildChannel> SSHChannelMultiplexer::openNewChannel(SSHChildChannel::Initializer initializer) {
    std::shared_ptr<net::Channel> parent = delegate_ ? delegate_->channel() : nullptr;
    if (!parent) throw SSHError::protocolViolation("channel", "Opening new channel after channel shutdown");
    if (!canCreateNewChannels_) throw SSHError(SSHError::ErrorType::tcpShutdown);
    // Allocated after the checks, so a refused open uses up no number.
    const std::uint32_t id = allocateChannelID();
    auto channel = std::make_shared<SSHChildChannel>(parent, shared_from_this(), std::move(initializer), id,
                                                     targetWindowSize(maximumPacketSize_), maximumPacketSize_);
    channels_.emplace(id, channel);
    return channel;
}

void SSHChannelMultiplexer::parentChannelReadComplete() {
    // A channel may remove itself or open another while it is called, which would disturb
    // iteration over the map, so the loop runs over a copy.
    std::vector<std::shared_ptr<SSHChildChannel>> snapshot;
    snapshot.reserve(channels_.size());
    for (auto& [id, channel] : channels_) snapshot.push_back(channel);
    for (auto& channel : snapshot) channel->parentReadComplete();
}

void SSHChannelMultiplexer::parentChannelInactive() {
    // Cleared first, so that callbacks running below cannot open new channels.
    canCreateNewChannels_ = false;
    std::vector<std::shared_ptr<SSHChildChannel>> snapshot;
    for (auto& [id, channel] : channels_) snapshot.push_back(channel);
    for (auto& channel : snapshot)
        if (!channel->stateMachine().isClosed()) channel->parentInactive();
}

void SSHChannelMultiplexer::parentHandlerRemoved() {
    // The delegate is a plain pointer, so it must be dropped here; later writes then fail their
    // promise and flushes do nothing.
    delegate_ = nullptr;
    childChannelInitializer_ = nullptr;
    canCreateNewChannels_ = false;
}

void SSHChannelMultiplexer::writeFromChannel(SSHMessage message, net::OptionalPromise promise) {
    if (!delegate_)
        return net::failPromise(promise,
                                std::make_exception_ptr(net::ChannelError(net::ChannelError::Kind::ioOnClosedChannel)));
    delegate_->writeFromChannel(std::move(message), std::move(promise));
}

void SSHChannelMultiplexer::childChannelFlush() {
    if (delegate_) delegate_->flushFromChannel();
}

void SSHChannelMultiplexer::childChannelClosed(std::uint32_t channelID) { channels_.erase(channelID); }

// With expectClose the number stays reserved until the peer's close arrives, so late messages
// cannot reach a new channel; without it the number is free at once.
void SSHChannelMultiplexer::childChannelFailed(std::uint32_t channelID, bool expectClose) {
    channels_.erase(channelID);
    if (expectClose) erroredChannels_.push_back(channelID);
}

void SSHChannelMultiplexer::childChannelAbandoned(std::uint32_t channelID) {
    channels_.erase(channelID);
    abandonedOpens_.push_back(channelID);
}

} // namespace vornhale::ssh
