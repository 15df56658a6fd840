// A connection's channel multiplexer fed channel messages decoded from any bytes, as the
// handler feeds it: each message one read batch, our channels writing and reading between
// them. Whatever comes, a message refuses or moves a channel on and never stops the process;
// a throw (an unknown channel number, an open after shutdown) ends the connection's reading.
#include <cstdint>

#include "FuzzCheck.hpp"
#include "VornhaleSSH/SSHChannelMultiplexer.hpp"
#include "VornhaleSSH/SSHError.hpp"
#include "VornhaleSSH/net/EmbeddedChannel.hpp"

using namespace vornhale::ssh;
using vornhale::net::ByteBuffer;

namespace {

// Takes every message and completes its promise; counts nothing it does not need.
struct Sink : SSHMultiplexerDelegate {
    std::shared_ptr<vornhale::net::EmbeddedChannel> parent;
    std::size_t written = 0;
    std::shared_ptr<vornhale::net::Channel> channel() const override { return parent; }
    void writeFromChannel(SSHMessage message, vornhale::net::OptionalPromise promise) override {
        FUZZ_CHECK(message.isChannelMessage());
        ++written;
        if (promise) promise->succeed();
    }
    void flushFromChannel() override {}
};

// Messages of the input: each a 2-byte length and that many payload bytes.
std::optional<SSHMessage> nextMessage(const std::uint8_t*& data, const std::uint8_t* end) {
    if (end - data < 2) return std::nullopt;
    std::size_t length = (std::size_t{data[0]} << 8) | data[1];
    data += 2;
    length = std::min<std::size_t>(length, static_cast<std::size_t>(end - data));
    ByteBuffer payload(std::span<const std::uint8_t>(data, length));
    data += length;
    try {
        return readSSHMessage(payload);
    } catch (const vornhale::Error&) {
        return SSHMessage(SSHMessage::IgnoreMessage{});  // refused by the codec: never reaches a channel
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    vornhale::net::EmbeddedEventLoop loop;
    Sink sink;
    sink.parent = vornhale::net::EmbeddedChannel::make(loop);
    sink.parent->connect();
    const std::uint8_t flags = data[0];
    const std::uint8_t* at = data + 1;
    const std::uint8_t* end = data + size;
    // With the first flag the peer's channels are accepted, else refused.
    SSHChildChannel::Initializer accept = nullptr;
    if (flags & 1)
        accept = [](vornhale::net::Channel& channel, const SSHChannelType&) {
            return vornhale::net::makeSucceededFuture<void>(channel.eventLoop());
        };
    auto multiplexer = std::make_shared<SSHChannelMultiplexer>(&sink, vornhale::net::ByteBufferAllocator{}, accept, 32768);
    std::vector<std::shared_ptr<SSHChildChannel>> ours;
    if (flags & 2) {
        auto channel = multiplexer->openNewChannel(nullptr);
        channel->configure(std::nullopt, SSHChannelType::session());
        ours.push_back(channel);
    }
    loop.run();
    for (int steps = 0; steps < 512; ++steps) {
        auto message = nextMessage(at, end);
        if (!message) break;
        try {
            multiplexer->receiveMessage(*message);
        } catch (const SSHError&) {
            break;  // the handler stops reading this connection
        }
        // Our side writes and reads between the peer's messages, as users do.
        for (auto& channel : ours) {
            if (flags & 4) channel->writeAndFlush(SSHChannelData{SSHChannelData::DataType::channel, ByteBuffer("data")});
            if (flags & 8) channel->close(vornhale::net::CloseMode::output);
            channel->read();
        }
        multiplexer->parentChannelReadComplete();
        loop.run();
        FUZZ_CHECK(multiplexer->channelCount() <= static_cast<std::size_t>(steps + 2));
    }
    multiplexer->parentChannelInactive();
    loop.run();
    FUZZ_CHECK(multiplexer->channelCount() == 0);
    multiplexer->parentHandlerRemoved();
    return 0;
}
