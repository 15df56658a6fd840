#pragma once

// A TCP relay on a loopback port in front of a server, which a test can make cut every
// connection it carries (new connections are relayed again afterwards), refuse new ones (each
// is accepted and closed at once) or go silent (each is accepted and never answered).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vornhale::testing {
namespace {

class TcpRelay {
public:
    explicit TcpRelay(int targetPort) : target_(targetPort) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("the relay cannot listen");
        port_ = ntohs(address.sin_port);
        acceptor_ = std::jthread([this](std::stop_token stop) { accept(stop); });
    }
    ~TcpRelay() {
        acceptor_.request_stop();
        acceptor_.join();
        cutAll();
        std::vector<std::jthread> pumps;
        {
            std::lock_guard guard(lock_);
            pumps.swap(pumps_);
        }
        pumps.clear();  // joins
        for (int fd : sockets_) ::close(fd);
        ::close(listener_);
    }
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    enum class Mode { relay, refuse, silent };

    int port() const { return port_; }
    void setMode(Mode mode) {
        std::lock_guard guard(lock_);
        mode_ = mode;
    }
    int silentAccepted() const {
        std::lock_guard guard(lock_);
        return silentAccepted_;
    }
    // Silent connections whose client closed its end.
    int silentEnded() const {
        std::lock_guard guard(lock_);
        return silentEnded_;
    }
    // Ends every connection carried so far, in both directions at once.
    void cutAll() {
        std::lock_guard guard(lock_);
        for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
        ++cuts_;
    }
    int cuts() const {
        std::lock_guard guard(lock_);
        return cuts_;
    }

private:
    static sockaddr_in loopback(int port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        return address;
    }

    void accept(const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            pollfd waiting{listener_, POLLIN, 0};
            if (::poll(&waiting, 1, 50) <= 0) continue;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            Mode mode;
            {
                std::lock_guard guard(lock_);
                mode = mode_;
            }
            if (mode == Mode::refuse) {
                ::close(client);
                continue;
            }
            if (mode == Mode::silent) {
                std::lock_guard guard(lock_);
                ++silentAccepted_;
                sockets_.push_back(client);
                pumps_.emplace_back([this, client] {
                    char buffer[4096];
                    while (::read(client, buffer, sizeof buffer) > 0) {
                    }
                    std::lock_guard guard(lock_);
                    ++silentEnded_;
                });
                continue;
            }
            const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_in address = loopback(target_);
            if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                ::close(client);
                if (server >= 0) ::close(server);
                continue;
            }
            std::lock_guard guard(lock_);
            sockets_.push_back(client);
            sockets_.push_back(server);
            pumps_.emplace_back([client, server] { pump(client, server); });
            pumps_.emplace_back([client, server] { pump(server, client); });
        }
    }

    static void pump(int from, int to) {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(from, buffer, sizeof buffer);
            if (n <= 0) break;
            for (ssize_t sent = 0; sent < n;) {
                const ssize_t k = ::send(to, buffer + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
                if (k <= 0) {
                    ::shutdown(from, SHUT_RDWR);
                    return;
                }
                sent += k;
            }
        }
        ::shutdown(to, SHUT_RDWR);
    }

    int target_;
    int listener_ = -1;
    int port_ = 0;
    mutable std::mutex lock_;
    std::vector<int> sockets_;
    std::vector<std::jthread> pumps_;
    int cuts_ = 0;
    Mode mode_ = Mode::relay;
    int silentAccepted_ = 0;
    int silentEnded_ = 0;
    std::jthread acceptor_;
};

} // namespace
} // namespace vornhale::testing
