#pragma once

#include <cstdint>
#include <string>

#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/Error.hpp"

namespace vornhale::net {

// A text that is no numeric IPv4 or IPv6 address.
class SocketAddressError : public Error {
public:
    explicit SocketAddressError(const std::string& text);
};

// An IPv4 or IPv6 address with a port.
class SocketAddress {
public:
    // Numeric parsing only; a name is looked up by the bootstrap.
    static SocketAddress parse(const std::string& ip, std::uint16_t port);
    static SocketAddress fromSockaddr(const sockaddr* address, socklen_t length);

    bool isIPv6() const { return storage_.ss_family == AF_INET6; }
    std::string ip() const;
    std::uint16_t port() const;
    const sockaddr* sockaddrPointer() const { return reinterpret_cast<const sockaddr*>(&storage_); }
    socklen_t length() const { return isIPv6() ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }
    // "[::1]:22" or "127.0.0.1:22".
    std::string description() const;

    bool operator==(const SocketAddress& other) const { return description() == other.description(); }

private:
    sockaddr_storage storage_{};
};

} // namespace vornhale::net
