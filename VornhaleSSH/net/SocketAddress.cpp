/*
 * Holds either address family in one zeroed sockaddr_storage, whose family field tells the
 * accessors which layout to read. Equality compares the printed text, so a change to the
 * description changes equality too.
 */
#include "VornhaleSSH/net/SocketAddress.hpp"

#include <cstring>

#include <arpa/inet.h>

namespace vornhale::net {

SocketAddressError::SocketAddressError(const std::string& text)
    : Error("“" + text + "” is not a numeric IP address.") {}

SocketAddress SocketAddress::parse(const std::string& ip, std::uint16_t port) {
    SocketAddress address;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage_);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage_);
    // Only 1 means success: "::1" gives 0 here and is then parsed as IPv6.
    if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        // Ports are kept in network byte order: 22 is stored as the bytes 0, 22.
        v4->sin_port = htons(port);
    } else if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
    } else {
        throw SocketAddressError(ip);
    }
    return address;
}

SocketAddress SocketAddress::fromSockaddr(const sockaddr* address, socklen_t length) {
    SocketAddress result;
    // The length check keeps the copy below within the storage.
    if ((address->sa_family != AF_INET && address->sa_family != AF_INET6) || length > sizeof(result.storage_))
        throw SocketAddressError("address family " + std::to_string(address->sa_family));
    std::memcpy(&result.storage_, address, length);
    return result;
}

std::string SocketAddress::ip() const {
    char text[INET6_ADDRSTRLEN] = {};
    if (isIPv6())
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr, text, sizeof text);
    else
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr, text, sizeof text);
    return text;
}

std::uint16_t SocketAddress::port() const {
    return ntohs(isIPv6() ? reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port
                          : reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
}

std::string SocketAddress::description() const {
    // The brackets part the port's colon from those of an IPv6 address.
    return (isIPv6() ? "[" + ip() + "]" : ip()) + ":" + std::to_string(port());
}

} // namespace vornhale::net
