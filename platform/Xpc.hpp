#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Error.hpp"

namespace vornhale {

namespace fs = std::filesystem;

// Interprocess calls between processes of one user: a SOCK_SEQPACKET Unix socket in a 0700
// folder, one JSON message per call, reply or error. Both ends check the peer's uid, so a
// process of another user is closed before anything it sent is looked at.
using XpcMessage = nlohmann::json;

// A connection that failed, closed, refused its peer or was handed a message too large.
class XpcError : public Error {
public:
    using Error::Error;
};

// An error the other end answered a call with; `payload` is what it sent.
class XpcRemoteError : public XpcError {
public:
    explicit XpcRemoteError(XpcMessage payload);
    const XpcMessage& payload() const { return payload_; }

private:
    XpcMessage payload_;
};

namespace xpc {
// The largest message either end sends or takes; a larger one invalidates the connection.
inline constexpr std::size_t maximumMessage = 64 * 1024;
} // namespace xpc

// Where a listener is reached: the path of its socket. Copies made by the listener share its
// count of open connections, so whoever hands an endpoint out can tell whether it is in use.
class XpcEndpoint {
public:
    XpcEndpoint() = default;
    explicit XpcEndpoint(fs::path path, std::shared_ptr<const std::atomic<std::size_t>> count = {})
        : path_(std::move(path)), count_(std::move(count)) {}

    const fs::path& path() const { return path_; }
    // Connections of the listener that are open now; 0 for an endpoint of another process.
    std::size_t openConnections() const { return count_ ? count_->load() : 0; }

private:
    fs::path path_;
    std::shared_ptr<const std::atomic<std::size_t>> count_;
};

namespace detail {
struct XpcState;
}

// The answer to one call, given once: a reply or an error. One dropped unanswered answers
// with an error, so the caller never waits for nothing.
class XpcReply {
public:
    XpcReply(std::weak_ptr<detail::XpcState> state, std::int64_t id) : state_(std::move(state)), id_(id) {}
    XpcReply(XpcReply&& other) noexcept;
    XpcReply& operator=(XpcReply&&) = delete;
    XpcReply(const XpcReply&) = delete;
    ~XpcReply();

    void operator()(const XpcMessage& reply);
    void fail(const XpcMessage& error);

private:
    void send(const char* key, const XpcMessage& value);

    std::weak_ptr<detail::XpcState> state_;
    std::int64_t id_;
    bool answered_ = false;
};

// One end of a connection. Messages are read on the connection's own thread, which runs
// the handler of every call and the reply handler of every call sent, each once. Sending
// may happen from any thread.
class XpcConnection {
public:
    using Handler = std::function<void(const XpcMessage& message, XpcReply reply)>;
    // Exactly one of the two is present: the reply, or the error (the peer's, or one
    // saying that the connection was invalidated before a reply came).
    using ReplyHandler = std::function<void(std::optional<XpcMessage> reply, std::optional<XpcMessage> error)>;

    // Connects to a listener of this user; throws XpcError when it cannot or the listener
    // belongs to another uid. The connection is resumed.
    static std::shared_ptr<XpcConnection> connect(const XpcEndpoint& endpoint);

    explicit XpcConnection(std::shared_ptr<detail::XpcState> state);
    ~XpcConnection();
    XpcConnection(const XpcConnection&) = delete;
    XpcConnection& operator=(const XpcConnection&) = delete;

    // Set before resume(); the handler answers calls from the other end.
    void setHandler(Handler handler);
    // Called once, on the connection's thread, when the connection ends for any reason.
    void setInvalidationHandler(std::function<void()> handler);
    void resume();

    // Sends a call; a message over the limit invalidates the connection.
    void send(const XpcMessage& message, ReplyHandler replyHandler);
    // Sends a call and waits for its reply; throws XpcRemoteError for an error answer and
    // XpcError when the connection ends first, or when no answer came within `limit`, which
    // invalidates the connection. Never from the connection's own thread.
    XpcMessage call(const XpcMessage& message, std::optional<std::chrono::milliseconds> limit = std::nullopt);

    void invalidate();
    bool isValid() const;
    uid_t peerUid() const;
    pid_t peerPid() const;

private:
    std::shared_ptr<detail::XpcState> state_;
};

// Listens at `<folder>/<name>`: the folder is made 0700 when missing (an existing one must
// be ours and not open to others), the socket 0600. A path longer than a socket address
// holds is reached through the folder's descriptor. Every connection of this user is
// offered to `accept`, which sets its handler and returns true to keep it; a connection of
// another uid is logged and closed without being offered.
class XpcListener {
public:
    using Accept = std::function<bool(XpcConnection& connection)>;

    XpcListener(const fs::path& folder, const std::string& name, Accept accept);
    // A listener in a fresh private folder of its own, removed with it.
    static std::unique_ptr<XpcListener> anonymous(Accept accept);
    ~XpcListener();
    XpcListener(const XpcListener&) = delete;
    XpcListener& operator=(const XpcListener&) = delete;

    XpcEndpoint endpoint() const;
    std::size_t openConnections() const { return count_->load(); }
    // Stops listening and ends every connection it accepted.
    void invalidate();

private:
    struct Inner;
    XpcListener(std::unique_ptr<Inner> inner);
    void run();

    std::unique_ptr<Inner> inner_;
    std::shared_ptr<std::atomic<std::size_t>> count_;
};

} // namespace vornhale
