#pragma once

#include <any>
#include <deque>
#include <memory>
#include <optional>

#include "VornhaleSSH/net/Channel.hpp"
#include "VornhaleSSH/net/EmbeddedEventLoop.hpp"

namespace vornhale::net {

// A channel without a socket, on an embedded loop, for tests: what is written inbound runs
// through the pipeline and what reaches its tail is kept; what is written and flushed
// outbound is kept for the test to read. Every call runs the loop until it is quiet.
class EmbeddedChannel final : public Channel {
public:
    static std::shared_ptr<EmbeddedChannel> make(EmbeddedEventLoop& loop, std::shared_ptr<Channel> parent = nullptr);
    explicit EmbeddedChannel(EmbeddedEventLoop& loop, std::shared_ptr<Channel> parent = nullptr);

    EmbeddedEventLoop& embeddedLoop() const { return *loop_; }

    // Marks the channel active and tells the pipeline.
    void connect(std::optional<SocketAddress> remote = std::nullopt);
    // Gives the pipeline one read and its read-complete.
    void writeInbound(std::any data);
    // Writes and flushes through the pipeline; the future is the write's.
    Future<void> writeOutbound(std::any data);
    // Tells the pipeline the peer's output ended (ChannelEvent::inputClosed), or closes the
    // channel when remote half-closure is not allowed.
    void peerClosedOutput();
    // Turns writability off or on, telling the pipeline of a change.
    void setWritable(bool writable);

    // What came out, oldest first; none when nothing of that type is queued first.
    template <typename T> std::optional<T> readOutbound() { return take<T>(outbound_); }
    template <typename T> std::optional<T> readInbound() { return take<T>(inbound_); }
    std::optional<std::any> readOutboundAny() { return takeAny(outbound_); }
    std::optional<std::any> readOutboundEvent() { return takeAny(outboundEvents_); }
    bool hasOutbound() const { return !outbound_.empty(); }
    bool isInputClosed() const { return inputClosed_; }
    bool isOutputClosed() const { return outputClosed_; }
    bool isOpen() const { return open_; }
    std::optional<SocketAddress> remoteAddress() const override { return remote_; }

    void doWrite(std::any data, OptionalPromise promise) override;
    void doFlush() override;
    void doRead() override {}
    void doClose(CloseMode mode, OptionalPromise promise) override;
    void doTriggerUserOutboundEvent(std::any event, OptionalPromise promise) override;
    void tailReceived(std::any data) override { inbound_.push_back(std::move(data)); }

private:
    template <typename T> static std::optional<T> take(std::deque<std::any>& queue) {
        if (queue.empty()) return std::nullopt;
        auto* value = std::any_cast<T>(&queue.front());
        if (!value) return std::nullopt;
        T result = std::move(*value);
        queue.pop_front();
        return result;
    }
    static std::optional<std::any> takeAny(std::deque<std::any>& queue);
    void closeAll();

    EmbeddedEventLoop* loop_;
    std::optional<SocketAddress> remote_;
    struct Unflushed {
        std::any data;
        OptionalPromise promise;
    };
    std::deque<Unflushed> unflushed_;
    std::deque<std::any> outbound_;
    std::deque<std::any> inbound_;
    std::deque<std::any> outboundEvents_;
    bool open_ = true;
    bool inputClosed_ = false;
    bool outputClosed_ = false;
};

// Two embedded channels on one loop wired to each other: each side's flushed output is
// handed to the other as a read, back and forth until both are quiet. A side's half-close
// reaches the other as the end of its input, a full close closes the other too.
class EmbeddedChannelPair {
public:
    explicit EmbeddedChannelPair(EmbeddedEventLoop& loop);

    const std::shared_ptr<EmbeddedChannel>& client() const { return client_; }
    const std::shared_ptr<EmbeddedChannel>& server() const { return server_; }

    // Activates both sides, the server first, and carries what they say.
    void connect();
    // Moves output across until neither side has any; returns how many items moved.
    std::size_t run();

private:
    std::size_t carry(EmbeddedChannel& from, EmbeddedChannel& to, bool& sawOutputClosed);

    EmbeddedEventLoop* loop_;
    std::shared_ptr<EmbeddedChannel> client_;
    std::shared_ptr<EmbeddedChannel> server_;
    bool clientOutputEnded_ = false;
    bool serverOutputEnded_ = false;
};

} // namespace vornhale::net
