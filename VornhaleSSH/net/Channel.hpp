#pragma once

#include <any>
#include <atomic>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "VornhaleSSH/net/ByteBuffer.hpp"
#include "VornhaleSSH/net/Future.hpp"
#include "VornhaleSSH/net/SocketAddress.hpp"
#include "platform/Error.hpp"

namespace vornhale::net {

class Channel;
class ChannelHandlerContext;
class ChannelPipeline;

enum class CloseMode { all, input, output };

// Why a channel operation could not be done.
class ChannelError : public Error {
public:
    enum class Kind { ioOnClosedChannel, eof, outputClosed, alreadyClosed, operationUnsupported, connectTimeout };
    explicit ChannelError(Kind kind);
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// User events the channel itself sends along its pipeline.
enum class ChannelEvent { inputClosed, outputClosed };

// A channel option's key; the value type rides along so that get and set agree.
template <typename T> struct ChannelOption {
    std::string name;
};

namespace ChannelOptions {
// Reads go on by themselves while on (the default); when off, each read() asks for one.
inline const ChannelOption<bool> autoRead{"autoRead"};
// When on, the peer's end of its output arrives as ChannelEvent::inputClosed and the
// channel stays open for writing; when off (the default) it closes the channel.
inline const ChannelOption<bool> allowRemoteHalfClosure{"allowRemoteHalfClosure"};
} // namespace ChannelOptions

using OptionalPromise = std::optional<Promise<void>>;

// One stage of a pipeline. Inbound events go from the first handler to the last; outbound
// operations from the last to the first and then to the channel. Each default passes on.
class ChannelHandler {
public:
    virtual ~ChannelHandler() = default;

    virtual void handlerAdded(ChannelHandlerContext&) {}
    virtual void handlerRemoved(ChannelHandlerContext&) {}

    virtual void channelActive(ChannelHandlerContext& context);
    virtual void channelInactive(ChannelHandlerContext& context);
    virtual void channelRead(ChannelHandlerContext& context, std::any data);
    virtual void channelReadComplete(ChannelHandlerContext& context);
    virtual void channelWritabilityChanged(ChannelHandlerContext& context);
    virtual void userInboundEventTriggered(ChannelHandlerContext& context, std::any event);
    virtual void errorCaught(ChannelHandlerContext& context, std::exception_ptr error);

    virtual void write(ChannelHandlerContext& context, std::any data, OptionalPromise promise);
    virtual void flush(ChannelHandlerContext& context);
    virtual void read(ChannelHandlerContext& context);
    virtual void close(ChannelHandlerContext& context, CloseMode mode, OptionalPromise promise);
    virtual void triggerUserOutboundEvent(ChannelHandlerContext& context, std::any event, OptionalPromise promise);
};

// A handler's place in its pipeline: it passes events on from there.
class ChannelHandlerContext {
public:
    ChannelHandlerContext(ChannelPipeline& pipeline, std::shared_ptr<ChannelHandler> handler)
        : pipeline_(&pipeline), handler_(std::move(handler)) {}

    Channel& channel() const;
    ChannelPipeline& pipeline() const { return *pipeline_; }
    const std::shared_ptr<ChannelHandler>& handler() const { return handler_; }
    EventLoop& eventLoop() const;

    void fireChannelActive();
    void fireChannelInactive();
    void fireChannelRead(std::any data);
    void fireChannelReadComplete();
    void fireChannelWritabilityChanged();
    void fireUserInboundEventTriggered(std::any event);
    void fireErrorCaught(std::exception_ptr error);

    void write(std::any data, OptionalPromise promise = std::nullopt);
    void flush();
    void writeAndFlush(std::any data, OptionalPromise promise = std::nullopt);
    void read();
    void close(CloseMode mode = CloseMode::all, OptionalPromise promise = std::nullopt);
    void triggerUserOutboundEvent(std::any event, OptionalPromise promise = std::nullopt);

private:
    ChannelPipeline* pipeline_;
    std::shared_ptr<ChannelHandler> handler_;
};

// The channel's handlers in order. Used on the channel's loop only.
class ChannelPipeline {
public:
    explicit ChannelPipeline(Channel& channel) : channel_(&channel) {}

    Channel& channel() const { return *channel_; }

    void addHandler(std::shared_ptr<ChannelHandler> handler);
    // Removes the handler; its context passes nothing on afterwards.
    bool removeHandler(const std::shared_ptr<ChannelHandler>& handler);
    // The first handler of the type, or null.
    template <typename H> std::shared_ptr<H> handler() const {
        for (auto& context : contexts_)
            if (auto typed = std::dynamic_pointer_cast<H>(context->handler())) return typed;
        return nullptr;
    }

    // Inbound events from the channel, entering at the first handler.
    void fireChannelActive();
    void fireChannelInactive();
    void fireChannelRead(std::any data);
    void fireChannelReadComplete();
    void fireChannelWritabilityChanged();
    void fireUserInboundEventTriggered(std::any event);
    void fireErrorCaught(std::exception_ptr error);

    // Outbound operations, entering at the last handler.
    void write(std::any data, OptionalPromise promise);
    void flush();
    void read();
    void close(CloseMode mode, OptionalPromise promise);
    void triggerUserOutboundEvent(std::any event, OptionalPromise promise);

    // Removes every handler (the channel has closed).
    void removeAll();

private:
    friend class ChannelHandlerContext;
    // The context after (inbound) or before (outbound) the given one, or null at the end;
    // null `from` is the head for inbound and the tail for outbound.
    ChannelHandlerContext* after(const ChannelHandlerContext* from) const;
    ChannelHandlerContext* before(const ChannelHandlerContext* from) const;

    Channel* channel_;
    std::vector<std::shared_ptr<ChannelHandlerContext>> contexts_;
};

// A connection with a pipeline. Operations may be called from any thread: off the
// channel's loop they are handed to it.
class Channel : public std::enable_shared_from_this<Channel> {
public:
    explicit Channel(EventLoop& loop, std::shared_ptr<Channel> parent = nullptr);
    virtual ~Channel() = default;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    EventLoop& eventLoop() const { return *loop_; }
    ChannelPipeline& pipeline() { return pipeline_; }
    const ByteBufferAllocator& allocator() const { return allocator_; }
    const std::shared_ptr<Channel>& parent() const { return parent_; }
    bool isActive() const { return active_.load(); }
    bool isWritable() const { return writable_.load(); }
    virtual std::optional<SocketAddress> localAddress() const { return std::nullopt; }
    virtual std::optional<SocketAddress> remoteAddress() const { return std::nullopt; }
    // Completes once the channel has closed in full.
    Future<void> closeFuture() const { return closePromise_.futureResult(); }

    template <typename T> void setOption(const ChannelOption<T>& option, T value) {
        {
            std::lock_guard lock(optionsMutex_);
            options_[option.name] = value;
        }
        optionChanged(option.name);
    }
    template <typename T> std::optional<T> getOption(const ChannelOption<T>& option) const {
        std::lock_guard lock(optionsMutex_);
        auto found = options_.find(option.name);
        if (found == options_.end()) return std::nullopt;
        return std::any_cast<T>(found->second);
    }

    void write(std::any data, OptionalPromise promise = std::nullopt);
    Future<void> write(std::any data, std::nullptr_t);
    void flush();
    Future<void> writeAndFlush(std::any data);
    void read();
    void close(CloseMode mode = CloseMode::all, OptionalPromise promise = std::nullopt);
    Future<void> closeWithFuture(CloseMode mode = CloseMode::all);
    void triggerUserOutboundEvent(std::any event, OptionalPromise promise = std::nullopt);

    // What reaches the head of the pipeline: the channel's own work, on its loop.
    virtual void doWrite(std::any data, OptionalPromise promise) = 0;
    virtual void doFlush() = 0;
    virtual void doRead() = 0;
    virtual void doClose(CloseMode mode, OptionalPromise promise) = 0;
    virtual void doTriggerUserOutboundEvent(std::any event, OptionalPromise promise);
    // What reaches the tail: dropped, unless a channel keeps it (the embedded one does).
    virtual void tailReceived(std::any) {}

protected:
    virtual void optionChanged(const std::string&) {}
    bool autoRead() const { return getOption(ChannelOptions::autoRead).value_or(true); }
    bool allowRemoteHalfClosure() const { return getOption(ChannelOptions::allowRemoteHalfClosure).value_or(false); }
    void onLoop(std::function<void()> job);

    std::atomic<bool> active_{false};
    std::atomic<bool> writable_{true};
    Promise<void> closePromise_;

private:
    EventLoop* loop_;
    std::shared_ptr<Channel> parent_;
    ChannelPipeline pipeline_;
    ByteBufferAllocator allocator_;
    mutable std::mutex optionsMutex_;
    std::map<std::string, std::any> options_;
};

// Fails an optional promise, if there is one.
void failPromise(const OptionalPromise& promise, std::exception_ptr error);
void succeedPromise(const OptionalPromise& promise);

} // namespace vornhale::net
