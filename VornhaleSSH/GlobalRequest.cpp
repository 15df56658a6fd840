/*
 * Converts forwarding requests and replies between the signed 64-bit ports callers use and the
 * unsigned 32-bit ports of SSH messages. Outgoing ports go through wirePort, which checks the
 * range first, while incoming ones are only widened and so always fit. A missing bound port stays
 * distinct from port 0 in the payload, in parsing and in the hash.
 */
#include "VornhaleSSH/GlobalRequest.hpp"

#include <functional>

#include "platform/Check.hpp"

namespace vornhale::ssh {

namespace {
std::uint32_t wirePort(std::int64_t port) {
    // Must run before the cast, which would wrap silently: 4294967296 would go out as port 0.
    VORNHALE_PRECONDITION(port >= 0 && port <= 0xFFFFFFFFll, "a forwarding port outside 0...4294967295");
    return static_cast<std::uint32_t>(port);
}

void combine(std::size_t& seed, std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2); }
} // namespace

net::ByteBuffer GlobalRequest::TCPForwardingResponse::payload(const net::ByteBufferAllocator& allocator) const {
    auto buffer = allocator.buffer(4);
    // Port 0 still writes four zero bytes; only a missing port leaves the payload empty.
    if (boundPort) buffer.writeInteger(wirePort(*boundPort));
    return buffer;
}

GlobalRequest::TCPForwardingResponse GlobalRequest::TCPForwardingResponse::fromReply(
    const SSHMessage::RequestSuccessMessage& reply) {
    // Reads from a copy, since reading advances the buffer's position and the reply is const.
    auto data = reply.buffer;
    auto port = data.readInteger<std::uint32_t>();
    if (!port) return TCPForwardingResponse{};
    return TCPForwardingResponse{std::int64_t{*port}};
}

std::size_t GlobalRequest::TCPForwardingResponse::hashValue() const {
    // Seeding with presence starts a missing port and port 0 from different values.
    std::size_t seed = std::hash<std::uint8_t>{}(boundPort ? 1 : 0);
    if (boundPort) combine(seed, std::hash<std::int64_t>{}(*boundPort));
    return seed;
}

SSHMessage::GlobalRequestMessage::RequestType GlobalRequest::messageType(const TCPForwardingRequest& request) {
    using Message = SSHMessage::GlobalRequestMessage;
    if (const auto* listen = std::get_if<Listen>(&request)) return Message::TcpipForward{listen->host, wirePort(listen->port)};
    const auto& cancel = std::get<Cancel>(request);
    return Message::CancelTcpipForward{cancel.host, wirePort(cancel.port)};
}

std::optional<GlobalRequest::TCPForwardingRequest> GlobalRequest::fromMessageType(
    const SSHMessage::GlobalRequestMessage::RequestType& type) {
    using Message = SSHMessage::GlobalRequestMessage;
    if (const auto* forward = std::get_if<Message::TcpipForward>(&type))
        return Listen{forward->addressToBind, std::int64_t{forward->portToBind}};
    if (const auto* cancel = std::get_if<Message::CancelTcpipForward>(&type))
        return Cancel{cancel->addressToBind, std::int64_t{cancel->portToBind}};
    return std::nullopt;
}

} // namespace vornhale::ssh
