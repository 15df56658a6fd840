/*
 * Carries JSON calls and their answers between processes of one user over Unix sockets that keep
 * message boundaries. A connection shares its state with a reader thread, which receives packets
 * and passes each one either to the call handler, with a reply object holding the call's id, or to
 * the reply handler waiting under that id. Every way a started connection can end shuts the socket
 * down or stops the read loop, and the reader then fails what is still pending. A listener runs a
 * thread of its own that accepts, checks the peer's uid and offers the connection before its
 * reader starts. Handlers are called with no lock of the connection held, so they may use it
 * again.
 */
#include "platform/Xpc.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <map>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "platform/Files.hpp"
#include "platform/Log.hpp"

namespace vornhale {

namespace {

const Logger& xpcLog() {
    static const Logger logger("app.kelvo.vornhale", "xpc");
    return logger;
}

// Doubles as a marker: call() compares an error with this value and turns a match into a plain
// XpcError instead of an XpcRemoteError.
const XpcMessage& invalidatedError() {
    static const XpcMessage error = {{"description", "The connection was invalidated."}};
    return error;
}

// A socket address for `path`; one too long for sun_path goes through an open descriptor of
// its folder, which `folder` then holds until the call is made.
sockaddr_un addressFor(const fs::path& path, files::Fd& folder) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string text = path.string();
    // Equality counts as too long because a terminating zero must fit: with the 108 bytes Linux
    // gives sun_path, 107 characters go in directly. The longer route yields text such as
    // "/proc/self/fd/7/listener".
    if (text.size() >= sizeof address.sun_path) {
        folder = files::openFile(path.parent_path(), O_PATH | O_DIRECTORY);
        text = "/proc/self/fd/" + std::to_string(folder.get()) + "/" + path.filename().string();
        if (text.size() >= sizeof address.sun_path)
            throw XpcError("The socket name " + path.filename().string() + " is too long.");
    }
    std::memcpy(address.sun_path, text.data(), text.size());
    return address;
}

// The kernel fills these in, as they stood when the peer connected or began to listen; they do not
// come from a message.
ucred peerCredentials(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) throwErrno("SO_PEERCRED");
    return credentials;
}

// Waits until `fd` is readable or `wake` is signalled; true for `fd`.
bool awaitReadable(int fd, int wake) {
    for (;;) {
        pollfd polls[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        const int n = ::poll(polls, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        // The wake descriptor is looked at first, so a stop wins even when a connection is waiting
        // as well.
        if (polls[1].revents != 0) return false;
        if (polls[0].revents != 0) return true;
    }
}

// Adds one to the event's counter. Nobody reads the counter back, so the descriptor stays readable
// and a later poll sees it too.
void signal(int wake) {
    const std::uint64_t one = 1;
    while (::write(wake, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

} // namespace

// The base class is built first and reads the description from `payload`; only then is `payload`
// moved into the member.
XpcRemoteError::XpcRemoteError(XpcMessage payload)
    : XpcError(payload.is_object() && payload.contains("description") && payload["description"].is_string()
                   ? payload["description"].get<std::string>()
                   : std::string("The other end answered with an error.")),
      payload_(std::move(payload)) {}

namespace detail {

// Owned jointly by the XpcConnection and the reader thread's closure, so the descriptor stays open
// until both have let go. Elsewhere the socket is only shut down, never closed, which keeps its
// number from being reused under a blocked receive.
struct XpcState {
    XpcState(int socket, ucred peer, std::shared_ptr<std::atomic<std::size_t>> counter)
        : fd(socket), credentials(peer), count(std::move(counter)) {
        // Counted from construction and taken off again in cleanUp(), so a counted state has to
        // pass through cleanUp() once. Connections made by connect() carry no counter.
        if (count) ++*count;
    }
    ~XpcState() {
        if (fd >= 0) ::close(fd);
    }

    // Sends one message; false (and the connection invalidated) when it cannot go.
    bool sendRaw(const XpcMessage& message) {
        const std::string text = message.dump();
        if (text.size() > xpc::maximumMessage) {
            xpcLog().error("a message of {} bytes is over the limit; the connection ends", text.size());
            invalidate();
            return false;
        }
        // Held across the check and the send, so a shutdown from invalidate() or cleanUp() cannot
        // fall between them.
        std::lock_guard lock(sendMutex);
        if (!valid || fd < 0) return false;
        for (;;) {
            // A packet goes whole or not at all, so there is no remainder to send. MSG_NOSIGNAL
            // turns a vanished peer into an error instead of a SIGPIPE.
            const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
            if (n >= 0) return true;
            if (errno == EINTR) continue;
            break;
        }
        // The pending handlers are not failed here: the shutdown ends the reader's receive, and
        // the reader runs cleanUp() on its own thread.
        valid = false;
        ::shutdown(fd, SHUT_RDWR);
        return false;
    }

    // The reader blocks in its receive; shutting the socket down ends that receive.
    void invalidate() {
        valid = false;
        // Without a reader nobody else would run the clean-up, so it happens on the caller's
        // thread. Calling this again is harmless, since cleanUp() does its work once.
        if (started) {
            std::lock_guard lock(sendMutex);
            ::shutdown(fd, SHUT_RDWR);
        } else {
            cleanUp();
        }
    }

    // Runs once: pending replies fail, the invalidation handler runs, handlers are dropped so
    // that what they hold goes.
    void cleanUp() {
        // Handlers are moved out under the lock and called after it is released, because they may
        // call send() or setHandler(), which take the same mutex.
        std::map<std::int64_t, XpcConnection::ReplyHandler> waiting;
        std::function<void()> invalidation;
        {
            std::lock_guard lock(mutex);
            if (cleanedUp) return;
            // Set under the lock that send() registers under, so no reply handler can be added
            // after the swap and be forgotten.
            cleanedUp = true;
            valid = false;
            waiting.swap(pending);
            invalidation = std::move(invalidationHandler);
            handler = nullptr;
        }
        // No longer counted before the peer can see the end.
        if (count) --*count;
        {
            std::lock_guard lock(sendMutex);
            if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        }
        // The map is ordered by id, so calls fail in the order they were registered.
        for (auto& [id, reply] : waiting)
            if (reply) reply(std::nullopt, invalidatedError());
        if (invalidation) invalidation();
    }

    void run() {
        // One byte more than the limit, so a packet of exactly 65536 bytes fits with room to
        // spare.
        std::vector<char> buffer(xpc::maximumMessage + 1);
        while (valid) {
            iovec vector{buffer.data(), buffer.size()};
            msghdr header{};
            header.msg_iov = &vector;
            header.msg_iovlen = 1;
            // With MSG_TRUNC the result is the packet's real length: one of 70000 bytes returns
            // 70000 although only 65537 were stored.
            const ssize_t n = ::recvmsg(fd, &header, MSG_TRUNC);
            if (n < 0 && errno == EINTR) continue;
            // Zero is what a closed peer or a local shutdown gives.
            if (n <= 0) break;
            if (static_cast<std::size_t>(n) > xpc::maximumMessage || (header.msg_flags & MSG_TRUNC) != 0) {
                xpcLog().error("a message of {} bytes came from pid {}, over the limit; the connection ends", n,
                               credentials.pid);
                break;
            }
            // With exceptions turned off, bad JSON yields a discarded value; that is not an
            // object, so dispatch() refuses it.
            XpcMessage message = XpcMessage::parse(buffer.data(), buffer.data() + n, nullptr, false);
            if (!dispatch(message)) {
                xpcLog().error("a malformed message came from pid {}; the connection ends", credentials.pid);
                break;
            }
        }
        // Each way out of the loop leads here, so pending calls are failed whether the peer left,
        // sent something malformed or was cut off.
        cleanUp();
    }

    // Returns false for a message that breaks the protocol, which makes run() end the connection.
    // Each end numbers its own calls from 1, so the same id can be in use in both directions; the
    // key beside it tells them apart: "message" is a call from the peer, "reply" or "error"
    // answers one of ours.
    bool dispatch(const XpcMessage& message) {
        if (!message.is_object() || !message.contains("id") || !message["id"].is_number_integer()) return false;
        const auto id = message["id"].get<std::int64_t>();
        if (message.contains("message")) {
            XpcConnection::Handler call;
            {
                std::lock_guard lock(mutex);
                // Copied so that the call runs outside the lock and survives setHandler() or
                // cleanUp() replacing the stored one.
                call = handler;
            }
            XpcReply reply(weak_from_this_(), id);
            if (!call) {
                reply.fail({{"description", "Nothing answers calls on this connection."}});
                return true;
            }
            try {
                // When the handler throws, the reply it was given is destroyed unanswered, unless
                // it was moved elsewhere, and its destructor sends an error to the caller.
                call(message["message"], std::move(reply));
            } catch (const std::exception& e) {
                xpcLog().error("a call's handler failed: {}", e.what());
            }
            return true;
        }
        const bool isReply = message.contains("reply");
        if (!isReply && !message.contains("error")) return false;
        XpcConnection::ReplyHandler replyHandler;
        {
            std::lock_guard lock(mutex);
            const auto found = pending.find(id);
            // A second answer to one call ends up here as well, because the first one erased the
            // entry.
            if (found == pending.end()) return false;
            replyHandler = std::move(found->second);
            // Removed before the handler runs, so a later cleanUp() cannot fail the same call
            // again.
            pending.erase(found);
        }
        if (replyHandler) {
            if (isReply)
                replyHandler(message["reply"], std::nullopt);
            else
                replyHandler(std::nullopt, message["error"]);
        }
        return true;
    }

    std::weak_ptr<XpcState> weak_from_this_() { return self; }

    int fd;
    ucred credentials;
    std::shared_ptr<std::atomic<std::size_t>> count;
    // Weak, since a strong reference to itself would keep the state alive forever. Replies get it
    // too, so a stored reply does not hold the socket open.
    std::weak_ptr<XpcState> self;
    // Atomic because isValid() and the read loop look at it without a lock. Once false it stays
    // false.
    std::atomic<bool> valid{true};
    std::atomic<bool> started{false};
    // Guards the handlers, the pending map, nextId, cleanedUp and the start of the thread.
    std::mutex mutex;
    std::mutex sendMutex;
    bool cleanedUp = false;
    XpcConnection::Handler handler;
    std::function<void()> invalidationHandler;
    std::map<std::int64_t, XpcConnection::ReplyHandler> pending;
    // Starts at 1 because XpcConnection::send() uses 0 for a call that was not registered.
    std::int64_t nextId = 1;
    std::thread thread;
    std::thread::id threadId;
};

} // namespace detail

XpcReply::XpcReply(XpcReply&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_), answered_(other.answered_) {
    // The moved-from object counts as answered, so its destructor sends nothing.
    other.answered_ = true;
}

XpcReply::~XpcReply() {
    if (!answered_) send("error", {{"description", "The call was not answered."}});
}

void XpcReply::operator()(const XpcMessage& reply) { send("reply", reply); }

void XpcReply::fail(const XpcMessage& error) { send("error", error); }

void XpcReply::send(const char* key, const XpcMessage& value) {
    if (answered_) return;
    // Set before the connection is looked up: an answer given after the connection has gone is
    // used up and dropped.
    answered_ = true;
    if (const auto state = state_.lock(); state && state->valid) {
        XpcMessage message = {{"id", id_}};
        message[key] = value;
        state->sendRaw(message);
    }
}

namespace {

std::shared_ptr<detail::XpcState> makeState(int fd, ucred peer, std::shared_ptr<std::atomic<std::size_t>> count) {
    auto state = std::make_shared<detail::XpcState>(fd, peer, std::move(count));
    // The constructor cannot do this, as no shared_ptr owns the object yet. A state built without
    // this step would hand out replies that reach nobody.
    state->self = state;
    return state;
}

} // namespace

XpcConnection::XpcConnection(std::shared_ptr<detail::XpcState> state) : state_(std::move(state)) {}

// Joining waits for the reader to finish cleanUp(), so no handler is running once the destructor
// returns. The exception is a destructor run by the reader itself, which cannot join itself; the
// thread then keeps the state alive through its closure.
XpcConnection::~XpcConnection() {
    state_->invalidate();
    if (state_->thread.joinable()) {
        if (std::this_thread::get_id() == state_->threadId)
            state_->thread.detach(); // dropped by its own handler: the thread ends on its own
        else
            state_->thread.join();
    }
}

std::shared_ptr<XpcConnection> XpcConnection::connect(const XpcEndpoint& endpoint) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) throwErrno("socket");
    // Closes the socket on each throw below, until release() hands it to the state.
    files::Fd owned(fd);
    files::Fd folder;
    const sockaddr_un address = addressFor(endpoint.path(), folder);
    for (;;) {
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
        if (errno == EINTR) continue;
        throw XpcError("Cannot connect to " + endpoint.path().string() + ": " + std::strerror(errno));
    }
    const ucred peer = peerCredentials(fd);
    if (peer.uid != ::geteuid()) {
        xpcLog().error("the listener at {} belongs to uid {}; the connection is closed", endpoint.path().string(),
                       peer.uid);
        throw XpcError("The listener at " + endpoint.path().string() + " belongs to another user.");
    }
    auto connection = std::make_shared<XpcConnection>(makeState(owned.release(), peer, nullptr));
    // Reading starts before the caller gets the connection, so a call from the listener that
    // arrives before setHandler() is answered with an error.
    connection->resume();
    return connection;
}

void XpcConnection::setHandler(Handler handler) {
    std::lock_guard lock(state_->mutex);
    // After the clean-up a stored handler would never run nor be dropped by it, so it is ignored.
    if (!state_->cleanedUp) state_->handler = std::move(handler);
}

void XpcConnection::setInvalidationHandler(std::function<void()> handler) {
    std::lock_guard lock(state_->mutex);
    if (!state_->cleanedUp) state_->invalidationHandler = std::move(handler);
}

void XpcConnection::resume() {
    std::lock_guard lock(state_->mutex);
    // A second resume does nothing, and neither does one after the connection was invalidated.
    if (state_->started || state_->cleanedUp) return;
    state_->started = true;
    state_->thread = std::thread([state = state_] { state->run(); });
    state_->threadId = state_->thread.get_id();
}

void XpcConnection::send(const XpcMessage& message, ReplyHandler replyHandler) {
    std::int64_t id = 0;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->cleanedUp && state_->valid) {
            id = state_->nextId++;
            // Registered before the message goes out, because the reader thread can receive the
            // answer before sendRaw() returns.
            state_->pending.emplace(id, std::move(replyHandler));
        }
    }
    if (id == 0) {
        // Already ended: the answer is the invalidation, still given once.
        if (replyHandler) replyHandler(std::nullopt, invalidatedError());
        return;
    }
    // A message that cannot go invalidates the connection, which fails the pending handler.
    state_->sendRaw({{"id", id}, {"message", message}});
}

XpcMessage XpcConnection::call(const XpcMessage& message, std::optional<std::chrono::milliseconds> limit) {
    // That thread is the one that delivers replies, so waiting on it would never end.
    if (std::this_thread::get_id() == state_->threadId)
        throw XpcError("A connection's own thread cannot wait for its replies.");
    // Shared with the handler, which may still run after a timeout has made this function return.
    auto promise = std::make_shared<std::promise<XpcMessage>>();
    auto future = promise->get_future();
    send(message, [promise](std::optional<XpcMessage> reply, std::optional<XpcMessage> error) {
        if (reply) {
            promise->set_value(std::move(*reply));
        } else if (*error == invalidatedError()) {
            promise->set_exception(std::make_exception_ptr(XpcError(invalidatedError()["description"])));
        } else {
            promise->set_exception(std::make_exception_ptr(XpcRemoteError(std::move(*error))));
        }
    });
    if (limit && future.wait_for(*limit) != std::future_status::ready) {
        // Ends the whole connection, so other calls waiting on it fail too.
        invalidate();
        throw XpcError("No answer came within " + std::to_string(limit->count()) + " ms.");
    }
    return future.get();
}

void XpcConnection::invalidate() { state_->invalidate(); }

bool XpcConnection::isValid() const { return state_->valid; }

uid_t XpcConnection::peerUid() const { return state_->credentials.uid; }

pid_t XpcConnection::peerPid() const { return state_->credentials.pid; }

struct XpcListener::Inner {
    fs::path folder;
    fs::path path;
    bool ownsFolder = false;
    Accept accept;
    files::Fd socket;
    // An event descriptor that invalidate() signals to bring run() out of its poll.
    int wake = -1;
    std::thread thread;
    std::mutex mutex;
    // Holds accepted connections alive; guarded by `mutex`, as is `stopped`.
    std::vector<std::shared_ptr<XpcConnection>> connections;
    bool stopped = false;
};

namespace {

// The listener's folder: made 0700, or an existing one that is ours and closed to others.
void prepareFolder(const fs::path& folder) {
    files::makeDirectories(folder, 0700);
    struct stat status {};
    // Checked after the creation because a folder that already existed keeps its own mode and
    // owner. Mode 0750 leaves 050 under the mask and is refused; 0700 leaves 0.
    if (::stat(folder.c_str(), &status) != 0) throwErrno("stat " + folder.string());
    if (status.st_uid != ::geteuid() || (status.st_mode & 077) != 0)
        throw XpcError("The folder " + folder.string() + " is open to other users; nothing listens there.");
}

} // namespace

XpcListener::XpcListener(const fs::path& folder, const std::string& name, Accept accept)
    : XpcListener([&] {
          auto inner = std::make_unique<Inner>();
          inner->folder = folder;
          inner->path = folder / name;
          inner->accept = std::move(accept);
          return inner;
      }()) {}

XpcListener::XpcListener(std::unique_ptr<Inner> inner)
    : inner_(std::move(inner)), count_(std::make_shared<std::atomic<std::size_t>>(0)) {
    if (inner_->path.filename().empty() || inner_->path.filename() == "." || inner_->path.filename() == "..")
        throw XpcError("A listener needs a socket name.");
    prepareFolder(inner_->folder);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) throwErrno("socket");
    inner_->socket.reset(fd);
    // The look-up, removal and mode change below go through this descriptor, so they act in one
    // folder even if its path is renamed meanwhile.
    files::Fd folderFd = files::openFile(inner_->folder, O_PATH | O_DIRECTORY);
    const std::string name = inner_->path.filename().string();
    struct stat existing {};
    // A socket left by an earlier listener goes; anything else is not ours to remove.
    if (::fstatat(folderFd.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISSOCK(existing.st_mode))
            throw XpcError(inner_->path.string() + " exists and is not a socket.");
        ::unlinkat(folderFd.get(), name.c_str(), 0);
    }
    files::Fd longPath;
    const sockaddr_un address = addressFor(inner_->path, longPath);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throwErrno("bind " + inner_->path.string());
    // Done between bind and listen: connections are refused until listen, so the mode is narrowed
    // before one can be made.
    if (::fchmodat(folderFd.get(), name.c_str(), 0600, 0) != 0) throwErrno("chmod " + inner_->path.string());
    if (::listen(fd, 64) != 0) throwErrno("listen " + inner_->path.string());
    inner_->wake = ::eventfd(0, EFD_CLOEXEC);
    if (inner_->wake < 0) throwErrno("eventfd");
    // Started last, since run() uses the socket, the wake descriptor and the accept function.
    inner_->thread = std::thread([this] { run(); });
}

std::unique_ptr<XpcListener> XpcListener::anonymous(Accept accept) {
    const char* base = std::getenv("TMPDIR");
    // TMPDIR counts only as an absolute path. mkdtemp replaces the X's in this string and creates
    // the folder with mode 0700.
    std::string pattern = std::string(base && base[0] == '/' ? base : "/tmp") + "/vornhale-xpc-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throwErrno("mkdtemp " + pattern);
    auto inner = std::make_unique<Inner>();
    inner->folder = pattern;
    inner->path = inner->folder / "listener";
    inner->ownsFolder = true;
    inner->accept = std::move(accept);
    // If construction throws, no destructor of the listener runs, so the new folder is removed
    // here.
    try {
        return std::unique_ptr<XpcListener>(new XpcListener(std::move(inner)));
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(pattern, ignored);
        throw;
    }
}

XpcListener::~XpcListener() {
    invalidate();
    // Closed only after invalidate() has joined the thread that polls it.
    if (inner_->wake >= 0) ::close(inner_->wake);
    std::error_code ignored;
    if (inner_->ownsFolder) fs::remove_all(inner_->folder, ignored);
}

XpcEndpoint XpcListener::endpoint() const { return XpcEndpoint(inner_->path, count_); }

void XpcListener::invalidate() {
    std::vector<std::shared_ptr<XpcConnection>> connections;
    {
        std::lock_guard lock(inner_->mutex);
        // The destructor calls this again after an explicit invalidate(); the second call stops
        // here.
        if (inner_->stopped) return;
        inner_->stopped = true;
        connections.swap(inner_->connections);
    }
    signal(inner_->wake);
    // Not to be reached from the accept function, which runs on the very thread joined here. The
    // socket is closed only afterwards, when run() no longer uses it.
    if (inner_->thread.joinable()) inner_->thread.join();
    inner_->socket.reset();
    std::error_code ignored;
    fs::remove(inner_->path, ignored);
    // All of them are told to end before the first is joined, so they wind down side by side.
    for (auto& connection : connections) connection->invalidate();
    connections.clear(); // joins their threads
}

void XpcListener::run() {
    while (awaitReadable(inner_->socket.get(), inner_->wake)) {
        const int fd = ::accept4(inner_->socket.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
            xpcLog().error("accepting at {} failed: {}", inner_->path.string(), std::strerror(errno));
            continue;
        }
        ucred peer{};
        try {
            peer = peerCredentials(fd);
        } catch (const std::exception& e) {
            xpcLog().error("{}", e.what());
            ::close(fd);
            continue;
        }
        // Compared before a connection object exists, so the accept function never sees another
        // user's peer.
        if (peer.uid != ::geteuid()) {
            xpcLog().error("closed a connection to {} from uid {} (pid {})", inner_->path.string(), peer.uid,
                           peer.pid);
            ::close(fd);
            continue;
        }
        std::shared_ptr<XpcConnection> connection;
        try {
            connection = std::make_shared<XpcConnection>(makeState(fd, peer, count_));
        } catch (const std::exception& e) {
            xpcLog().error("{}", e.what());
            continue;
        }
        bool keep = false;
        try {
            // Runs before resume(), so handlers set here are in place before the first message is
            // read. It runs on the listener's thread, so a slow one holds up later connections. An
            // empty function refuses everyone.
            keep = inner_->accept && inner_->accept(*connection);
        } catch (const std::exception& e) {
            xpcLog().error("accepting a connection failed: {}", e.what());
        }
        if (!keep) continue; // the connection closes as it goes
        connection->resume();
        std::lock_guard lock(inner_->mutex);
        // Ended connections stay listed until another is accepted. Erasing one joins its reader
        // thread if this was the last reference.
        std::erase_if(inner_->connections, [](const auto& c) { return !c->isValid(); });
        inner_->connections.push_back(std::move(connection));
    }
}

} // namespace vornhale
