#include "support/SshdConnection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace vornhale::testing {

SshdConnection::SshdConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) throw std::runtime_error("socket");
    timeval timeout{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The destructor does not run when the constructor throws, so this path closes the socket
    // itself.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd_);
        throw std::runtime_error("connect to the test server");
    }
}

SshdConnection::~SshdConnection() { ::close(fd_); }

void SshdConnection::send(std::span<const std::uint8_t> bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
        // send may take fewer bytes than offered, hence the loop. MSG_NOSIGNAL turns a broken
        // connection into an error here instead of a SIGPIPE.
        const auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send to the test server");
        sent += static_cast<std::size_t>(n);
    }
}

std::size_t SshdConnection::receive(std::span<std::uint8_t> into) {
    const auto n = ::recv(fd_, into.data(), into.size(), 0);
    // 0 is the peer's orderly close; -1 covers errors and the receive timeout.
    if (n <= 0) throw std::runtime_error("the test server closed the connection or went quiet");
    return static_cast<std::size_t>(n);
}

bool SshdConnection::readable(int milliseconds) const {
    pollfd wanted{fd_, POLLIN, 0};
    // A poll error (-1) counts as not readable.
    return ::poll(&wanted, 1, milliseconds) > 0;
}

} // namespace vornhale::testing
