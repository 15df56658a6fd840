// The bytes an SFTP server sends, over arbitrary input: framed by the channel handler after
// the handshake, in pieces of a size the input picks, and decoded as each reply type. The
// handler either stays ready or fails once, after which every request fails at once; a
// decoded reply never holds more than its bytes could carry.
#include <cstdint>

#include "FuzzCheck.hpp"
#include "VornhaleSSH/SSHChannelData.hpp"
#include "VornhaleSSH/net/EmbeddedChannel.hpp"
#include "storage-sftp/SFTPChannelHandler.hpp"

using namespace vornhale;
using namespace vornhale::net;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // Every reply type's decoder on the whole body.
    for (std::uint8_t type : {101, 102, 103, 104, 105, 201}) {
        ByteBuffer body{std::span<const std::uint8_t>(data + 1, size - 1)};
        if (auto reply = SFTPReply::decode(*sftpPacketType(type), body)) {
            if (auto* names = reply->get<SFTPNames>()) FUZZ_CHECK(names->names.size() * 12 <= size);
            if (auto* bytes = reply->get<SFTPData>()) FUZZ_CHECK(bytes->bytes.readableBytes() + 4 <= size);
        }
    }

    EmbeddedEventLoop loop;
    auto channel = EmbeddedChannel::make(loop);
    Promise<SFTPServerInfo> startup(loop);
    auto handler = std::make_shared<SFTPChannelHandler>(startup);
    channel->pipeline().addHandler(handler);
    channel->connect();
    channel->pipeline().fireUserInboundEventTriggered(ssh::ChannelSuccessEvent{});
    loop.run();
    int answered = 0;
    for (int i = 0; i < 3; ++i)
        handler->send(makeSFTPRequest(SFTPPacketType::stat, 4, [](ByteBuffer& b) { writeSFTPString(b, "/"); }),
                      SFTPChannelHandler::Patience::normal, [&](const SFTPReply*, std::exception_ptr) { ++answered; });
    loop.run();
    const std::size_t piece = std::size_t{data[0]} + 1;
    for (std::size_t at = 1; at < size; at += piece) {
        std::size_t n = std::min(piece, size - at);
        channel->writeInbound(ssh::SSHChannelData{ssh::SSHChannelData::DataType::channel,
                                                  ByteBuffer(std::span<const std::uint8_t>(data + at, n))});
    }
    FUZZ_CHECK(answered + static_cast<int>(handler->pendingCount()) == 3);
    if (!channel->isActive()) {
        bool failedAtOnce = false;
        handler->send(makeSFTPRequest(SFTPPacketType::stat, 0, nullptr), SFTPChannelHandler::Patience::normal,
                      [&](const SFTPReply* reply, std::exception_ptr error) { failedAtOnce = !reply && error; });
        FUZZ_CHECK(failedAtOnce);
        FUZZ_CHECK(startup.futureResult().isDone());
    }
    return 0;
}
