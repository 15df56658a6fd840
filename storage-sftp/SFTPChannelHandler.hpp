#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "VornhaleSSH/net/Channel.hpp"
#include "storage-sftp/SFTPReply.hpp"

namespace vornhale {

// Why an SFTP channel cannot serve a request.
class SFTPSessionError : public Error {
public:
    enum class Kind { closed, protocolViolation, timedOut };
    static SFTPSessionError closed(std::optional<std::string> text = std::nullopt);
    static SFTPSessionError protocolViolation(std::string text);
    static SFTPSessionError timedOut();

    Kind kind() const { return kind_; }
    // The text of closed (when one was given) or of a protocol violation.
    const std::optional<std::string>& text() const { return text_; }

private:
    SFTPSessionError(Kind kind, std::optional<std::string> text, const std::string& message);
    Kind kind_;
    std::optional<std::string> text_;
};

// Turns an SSH session channel into an SFTP client: the subsystem request and the
// INIT/VERSION handshake, framing, requests numbered and matched to their replies, the
// silence watchdog, and one failure that ends everything. Everything runs on the
// channel's event loop.
class SFTPChannelHandler : public net::ChannelHandler, public std::enable_shared_from_this<SFTPChannelHandler> {
public:
    // How much silence a waiting request accepts: 60 s, or 600 s while any `long` one waits.
    enum class Patience { normal, long_ };
    // Exactly one of the two is set.
    using Completion = std::function<void(const SFTPReply* reply, std::exception_ptr error)>;

    static constexpr std::uint32_t maxPacketLength = 8388608;
    static constexpr net::Duration watchdogPeriod = std::chrono::seconds(5);
    static constexpr net::Duration normalLimit = std::chrono::seconds(60);
    static constexpr net::Duration longLimit = std::chrono::seconds(600);

    explicit SFTPChannelHandler(net::Promise<SFTPServerInfo> startup);

    void handlerAdded(net::ChannelHandlerContext& context) override;
    void handlerRemoved(net::ChannelHandlerContext& context) override;
    void channelActive(net::ChannelHandlerContext& context) override;
    void channelInactive(net::ChannelHandlerContext& context) override;
    void channelRead(net::ChannelHandlerContext& context, std::any data) override;
    void userInboundEventTriggered(net::ChannelHandlerContext& context, std::any event) override;
    void errorCaught(net::ChannelHandlerContext& context, std::exception_ptr error) override;

    // Numbers the request (built by makeSFTPRequest), writes it and calls the completion
    // once with its reply or the handler's failure, perhaps before returning. On the loop.
    void send(ByteBuffer request, Patience patience, Completion completion);
    // Ends the handler: the handshake and every waiting request get the error, later
    // requests too, and the connection is closed. Only the first call counts. On the loop.
    void fail(std::exception_ptr error);
    template <typename E> void fail(E error) { fail(std::make_exception_ptr(std::move(error))); }

    std::size_t pendingCount() const { return pending_.size(); }
    std::uint32_t nextRequestID() const { return nextRequestID_; }

private:
    struct Waiting {
        Completion completion;
        Patience patience;
    };
    // Adds bytes to the packet begun in `received_`.
    void append(net::ByteBuffer& part);
    // The whole size of the packet begun in `received_`, once its length has arrived.
    std::optional<std::uint64_t> pendingPacketSize() const;
    void frame();
    void handlePacket(ByteBuffer packet);
    void writePacket(ByteBuffer packet);
    void checkTimeout();
    net::TimePoint now() const;

    net::ChannelHandlerContext* context_ = nullptr;
    std::optional<net::Promise<SFTPServerInfo>> startup_;
    ByteBuffer received_;
    std::map<std::uint32_t, Waiting> pending_;
    std::int64_t longPending_ = 0;
    std::uint32_t nextRequestID_ = 0;
    std::exception_ptr failure_;
    bool flushScheduled_ = false;
    net::TimePoint lastActivity_{};
    std::optional<net::RepeatedTask> watchdog_;
};

} // namespace vornhale
