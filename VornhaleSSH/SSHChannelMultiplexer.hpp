#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "VornhaleSSH/SSHChildChannel.hpp"
#include "VornhaleSSH/SSHMessage.hpp"
#include "VornhaleSSH/SSHMultiplexerDelegate.hpp"

namespace vornhale::ssh {

// The child channels of one connection by local channel number: allocates the numbers,
// creates the channels (ours and the peer's), routes each received channel message to its
// channel and carries what the channels write to the connection handler. On the
// connection's loop only.
class SSHChannelMultiplexer : public std::enable_shared_from_this<SSHChannelMultiplexer> {
public:
    SSHChannelMultiplexer(SSHMultiplexerDelegate* delegate, net::ByteBufferAllocator allocator,
                          SSHChildChannel::Initializer childChannelInitializer, std::uint32_t maximumPacketSize);

    // Every received channel message; throws for a number that names no channel.
    void receiveMessage(const SSHMessage& message);
    // A new channel of ours, not yet configured.
    std::shared_ptr<SSHChildChannel> openNewChannel(SSHChildChannel::Initializer initializer);
    void parentChannelReadComplete();
    void parentChannelInactive();
    void parentHandlerRemoved();

    // From child channels.
    void writeFromChannel(SSHMessage message, net::OptionalPromise promise);
    void childChannelFlush();
    void childChannelClosed(std::uint32_t channelID);
    void childChannelFailed(std::uint32_t channelID, bool expectClose);
    // Our open for the number went out and the channel failed before the answer: a later
    // confirmation is answered with a close, a later refusal ends it.
    void childChannelAbandoned(std::uint32_t channelID);

    // The window offered on every channel for a maximum packet size.
    static std::uint32_t targetWindowSize(std::uint32_t maximumPacketSize);

    std::size_t channelCount() const { return channels_.size(); }
    std::uint32_t nextChannelID() const { return nextChannelID_; }
    // For tests of the numbering's wrap.
    void setNextChannelID(std::uint32_t next) { nextChannelID_ = next; }
    bool canCreateNewChannels() const { return canCreateNewChannels_; }

private:
    std::uint32_t allocateChannelID();
    bool inUse(std::uint32_t id) const;

    std::unordered_map<std::uint32_t, std::shared_ptr<SSHChildChannel>> channels_;
    std::vector<std::uint32_t> erroredChannels_;
    std::vector<std::uint32_t> abandonedOpens_;
    SSHMultiplexerDelegate* delegate_;
    std::uint32_t nextChannelID_ = 0;
    net::ByteBufferAllocator allocator_;
    SSHChildChannel::Initializer childChannelInitializer_;
    bool canCreateNewChannels_ = true;
    std::uint32_t maximumPacketSize_;
};

} // namespace vornhale::ssh
