#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vornhale::testing {

// An HTTP/1.1 server on 127.0.0.1 that answers with whatever raw bytes a test
// scripts: for what no real server gives on demand (lying lengths, endless bodies,
// answers that are not HTTP, stalls, SHA-256 Digest, connection counts).
class ScriptedHttpServer {
public:
    struct Request {
        std::string method;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body; // read by Content-Length only
        bool cut = false;  // the connection was reset in its body, or after its head, with no answer
        // Where its head came among the heads of every connection; requests are listed in
        // the order their bodies ended, which across connections can differ.
        std::uint64_t arrival = 0;
        std::string header(const std::string& name) const; // first value, "" when absent
    };

    // One accepted connection, as the script sees it.
    class Connection {
    public:
        // Writes raw bytes; false once the client has gone.
        bool write(const std::string& bytes);
        // Waits until the client closes the connection or the server stops; true when the client closed.
        bool waitForClose(std::chrono::milliseconds limit = std::chrono::seconds(30));
        // Keeps the connection open for further requests after this reply.
        bool keepAlive = false;

    private:
        friend class ScriptedHttpServer;
        int fd_ = -1;
        ScriptedHttpServer* server_ = nullptr;
    };

    // Called for each request read; the script writes its answer. The connection closes
    // when the script returns unless it set keepAlive.
    using Script = std::function<void(const Request&, Connection&)>;
    // Asked with each request's head, before anything is answered (not even 100 Continue):
    // how many bytes of its body to read before the connection is reset with no answer;
    // none reads the whole request and runs the script.
    using Cut = std::function<std::optional<std::size_t>(const Request& head)>;

    explicit ScriptedHttpServer(Script script, Cut cut = {});
    ~ScriptedHttpServer(); // closes every connection and joins every thread it started
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path = "/") const;

    // Connections accepted so far, open now, and the most open at once.
    int accepted() const { return accepted_; }
    int open() const { return open_; }
    int mostOpen() const { return mostOpen_; }
    // Every request read so far, in order.
    std::vector<Request> requests() const;

    // Waits until `count` requests have been read (false when the limit passed first).
    bool waitForRequests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    bool stopping() const { return stopping_; }

private:
    void acceptLoop();
    void serve(int fd);

    Script script_;
    Cut cut_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0}, open_{0}, mostOpen_{0};
    std::atomic<std::uint64_t> heads_{0};
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<Request> requests_;
    std::vector<int> fds_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

// Answers every request 200 with its own target, on a kept connection, except the first
// request to "/cut", whose connection it resets after `cutAt` bytes of its body: a client
// that warms a connection first meets a kept connection that dies before any answer.
class CutOnceServer {
public:
    explicit CutOnceServer(std::size_t cutAt);
    std::string url(const std::string& path) const { return server_.url(path); }
    // Each request to "/cut" so far: "<method> <body bytes>", and " cut" for the one reset.
    std::vector<std::string> cutSends() const;

private:
    std::atomic<int> cuts_{0};
    ScriptedHttpServer server_;
};

} // namespace vornhale::testing
