/*
 * Opens a TCP port on the loopback address for tests that need a peer which accepts connections
 * but stays silent. The kernel completes connections from the backlog, so no accept call is
 * needed.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace vornhale::testing {

// A loopback port that listens and never says a word; closed, nothing listens there.
class LoopbackListener {
public:
    explicit LoopbackListener(int backlog = 8) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, backlog) != 0)
            throw std::runtime_error("cannot listen on loopback");
        // The port was left at 0, so the system picked a free one; only getsockname can tell
        // which.
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~LoopbackListener() { close(); }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;
    void close() {
        if (fd_ >= 0) ::close(fd_);
        // Marks the socket as closed, so the destructor does not close the same number again after
        // an explicit close.
        fd_ = -1;
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

} // namespace vornhale::testing
