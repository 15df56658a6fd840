/*
 * A small HTTP/1.1 server on loopback whose replies come from a test's callback. One thread
 * accepts, and each connection gets a thread that parses requests, records them and then runs the
 * script, or resets the connection where the cut callback says so. The lock guards the recorded
 * requests, the open descriptors and, while the acceptor runs, the thread list. Scripts run on
 * connection threads, so several can run at once. CutOnceServer builds on this to break off one
 * request and let the later ones through.
 */
#include "support/ScriptedHttpServer.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace vornhale::testing {

namespace {

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    // The sizes are compared first because this form of std::equal reads as many characters from b
    // as a has. The casts matter since tolower is undefined for negative values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return s.substr(i);
}

} // namespace

std::string ScriptedHttpServer::Request::header(const std::string& name) const {
    // The first match wins, and an absent header looks the same as an empty one.
    for (const auto& [n, v] : headers)
        if (equalsIgnoringCase(n, name)) return v;
    return {};
}

bool ScriptedHttpServer::Connection::write(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that would end the test process. send may take only part of the bytes, hence the loop.
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool ScriptedHttpServer::Connection::waitForClose(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!server_->stopping() && std::chrono::steady_clock::now() < until) {
        pollfd p{fd_, POLLIN, 0};
        // Waiting in slices of 50 ms lets the loop notice a stopping server or the limit soon.
        // Bytes that arrive meanwhile are read and dropped.
        int r = ::poll(&p, 1, 50);
        if (r > 0) {
            char buffer[4096];
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
        }
    }
    return false;
}

ScriptedHttpServer::ScriptedHttpServer(Script script, Cut cut) : script_(std::move(script)), cut_(std::move(cut)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free one, which getsockname reads back below.
    address.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 128) != 0)
        throw std::runtime_error("bind or listen failed");
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
    // The order matters: the flag and the shutdown end the accept loop, and once the acceptor is
    // joined no descriptor or thread can be added.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
        // Shutting the sockets down wakes threads blocked in recv. The lock is released before the
        // joins, because each serving thread takes it once more to remove its descriptor.
        std::lock_guard guard(lock_);
        for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    ::close(listener_);
}

std::string ScriptedHttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<ScriptedHttpServer::Request> ScriptedHttpServer::requests() const {
    std::lock_guard guard(lock_);
    // A copy, so the caller can go through it while further requests are recorded.
    return requests_;
}

bool ScriptedHttpServer::waitForRequests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, limit, [&] { return requests_.size() >= count; });
}

void ScriptedHttpServer::acceptLoop() {
    while (!stopping_) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return; // the listener was shut down
        }
        ++accepted_;
        int now = ++open_;
        int seen = mostOpen_;
        // Raises the maximum without a lock: a failed exchange reloads seen, and the loop ends
        // once another thread has stored a value at least as high.
        while (now > seen && !mostOpen_.compare_exchange_weak(seen, now)) {}
        std::lock_guard guard(lock_);
        // Checked again under the lock, so that a connection accepted during shutdown is closed
        // here and gets no thread.
        if (stopping_) {
            ::close(fd);
            --open_;
            return;
        }
        fds_.push_back(fd);
        threads_.emplace_back([this, fd] { serve(fd); });
    }
}

void ScriptedHttpServer::serve(int fd) {
    std::string buffer;
    // Appends whatever arrives next to the buffer; false on end of stream or error.
    const auto fill = [&]() {
        char chunk[65536];
        while (true) {
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            buffer.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
    };
    bool open = true;
    while (open && !stopping_) {
        std::size_t end;
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) {
                open = false;
                break;
            }
        if (!open) break;
        Request request;
        request.arrival = ++heads_;
        std::string head = buffer.substr(0, end);
        // What stays in the buffer is the start of the body or of the next request.
        buffer.erase(0, end + 4);
        std::size_t lineEnd = head.find("\r\n");
        std::string first = head.substr(0, lineEnd);
        auto s1 = first.find(' '), s2 = first.rfind(' ');
        request.method = first.substr(0, s1);
        // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
        // 4 on: "/a".
        request.target = s1 == std::string::npos ? "" : first.substr(s1 + 1, s2 - s1 - 1);
        std::size_t at = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
        while (at < head.size()) {
            auto next = head.find("\r\n", at);
            std::string line = head.substr(at, next == std::string::npos ? std::string::npos : next - at);
            auto colon = line.find(':');
            if (colon != std::string::npos) request.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
            at = next == std::string::npos ? head.size() : next + 2;
        }
        const auto record = [&] {
            {
                std::lock_guard guard(lock_);
                requests_.push_back(request);
            }
            changed_.notify_all();
        };
        if (auto cutAt = cut_ ? cut_(request) : std::nullopt) {
            // The body may end up shorter than the cut if the client stops sending first.
            while (buffer.size() < *cutAt && fill()) {}
            request.body = buffer.substr(0, std::min(*cutAt, buffer.size()));
            request.cut = true;
            record();
            // Closed at once with a reset, as a peer that drops the connection does.
            linger reset{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            // The close after the loop sends the reset, so the request is already recorded when
            // the client notices.
            break;
        }
        Connection connection;
        connection.fd_ = fd;
        connection.server_ = this;
        // A client that waits for 100 Continue gets it, so that the body comes.
        if (equalsIgnoringCase(request.header("Expect"), "100-continue") && !request.header("Content-Length").empty())
            connection.write("HTTP/1.1 100 Continue\r\n\r\n");
        if (auto length = request.header("Content-Length"); !length.empty()) {
            // A body is read only by its Content-Length; bytes beyond it stay for the next
            // request.
            std::size_t wanted = std::stoull(length);
            while (buffer.size() < wanted && fill()) {}
            request.body = buffer.substr(0, std::min(wanted, buffer.size()));
            buffer.erase(0, request.body.size());
        }
        // Recorded before the script runs, so waitForRequests can return while the script still
        // holds its reply back.
        record();
        script_(request, connection);
        open = connection.keepAlive;
    }
    {
        // Removing and closing under one lock keeps the destructor from shutting down a descriptor
        // number that has since been reused.
        std::lock_guard guard(lock_);
        std::erase(fds_, fd);
        ::close(fd);
    }
    --open_;
}

CutOnceServer::CutOnceServer(std::size_t cutAt)
    : server_(
          [](const ScriptedHttpServer::Request& r, ScriptedHttpServer::Connection& c) {
              c.keepAlive = true;
              c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(r.target.size()) + "\r\n\r\n" + r.target);
          },
          [this, cutAt](const ScriptedHttpServer::Request& head) -> std::optional<std::size_t> {
              // The counter moves only for "/cut", so other targets do not use up the one cut.
              if (head.target == "/cut" && cuts_++ == 0) return cutAt;
              return std::nullopt;
          }) {}

// With a cut at 10, a 100-byte POST to "/cut" sent twice gives "POST 10 cut" and "POST 100".
std::vector<std::string> CutOnceServer::cutSends() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests())
        if (r.target == "/cut") out.push_back(r.method + " " + std::to_string(r.body.size()) + (r.cut ? " cut" : ""));
    return out;
}

} // namespace vornhale::testing
