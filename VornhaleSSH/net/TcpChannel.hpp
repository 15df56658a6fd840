#pragma once

#include <memory>

#include "VornhaleSSH/net/Channel.hpp"
#include "VornhaleSSH/net/EventLoopGroup.hpp"

namespace vornhale::net {

// A channel over a connected TCP socket. Reads take at most 64 KiB at a time; it stops
// being writable above 64 KiB of pending writes and is writable again below 32 KiB.
class TcpChannel final : public Channel {
public:
    static constexpr std::size_t readSize = 64 * 1024;
    static constexpr std::size_t highWatermark = 64 * 1024;
    static constexpr std::size_t lowWatermark = 32 * 1024;

    struct Impl;
    TcpChannel(AsioEventLoop& loop, std::unique_ptr<Impl> impl);
    ~TcpChannel() override;

    std::optional<SocketAddress> localAddress() const override;
    std::optional<SocketAddress> remoteAddress() const override;

    // On the loop: marks the channel active, tells the pipeline and starts reading.
    void activate();

    void doWrite(std::any data, OptionalPromise promise) override;
    void doFlush() override;
    void doRead() override;
    void doClose(CloseMode mode, OptionalPromise promise) override;

private:
    void writePending();
    void setWritability(bool writable);
    void startReading();
    void readOnce();
    void failPending(ChannelError::Kind kind);
    void closeAll(std::exception_ptr cause);
    std::shared_ptr<TcpChannel> self() { return std::static_pointer_cast<TcpChannel>(shared_from_this()); }

    std::unique_ptr<Impl> impl_;
};

} // namespace vornhale::net
