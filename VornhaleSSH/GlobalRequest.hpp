#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "VornhaleSSH/SSHMessage.hpp"
#include "VornhaleSSH/net/ByteBuffer.hpp"

namespace vornhale::ssh {

// TCP/IP port forwarding (RFC 4254 section 7.1), the one family of global requests the
// connection knows, in the values its users see.
struct GlobalRequest {
    GlobalRequest() = delete;

    // Ask the peer to listen on host and port and forward what it accepts ("tcpip-forward").
    struct Listen {
        std::string host;
        std::int64_t port = 0;
        bool operator==(const Listen&) const = default;
    };
    // Ask the peer to stop that forwarding ("cancel-tcpip-forward").
    struct Cancel {
        std::string host;
        std::int64_t port = 0;
        bool operator==(const Cancel&) const = default;
    };
    using TCPForwardingRequest = std::variant<Listen, Cancel>;

    struct TCPForwardingResponse {
        std::optional<std::int64_t> boundPort;

        TCPForwardingResponse() = default;
        explicit TCPForwardingResponse(std::optional<std::int64_t> port) : boundPort(port) {}
        // The success reply's data: nothing, or the port as a big-endian uint32. A port outside
        // 0...4294967295 stops the process.
        net::ByteBuffer payload(const net::ByteBufferAllocator& allocator) const;
        // From a success reply to one of ours: the first four bytes, when there are four.
        static TCPForwardingResponse fromReply(const SSHMessage::RequestSuccessMessage& reply);
        std::size_t hashValue() const;
        bool operator==(const TCPForwardingResponse&) const = default;
    };

    // The message type for a request of ours; a port outside 0...4294967295 stops the process.
    static SSHMessage::GlobalRequestMessage::RequestType messageType(const TCPForwardingRequest& request);
    // A peer's request, or nothing for a type that is not forwarding.
    static std::optional<TCPForwardingRequest> fromMessageType(const SSHMessage::GlobalRequestMessage::RequestType& type);
};

} // namespace vornhale::ssh

template <> struct std::hash<vornhale::ssh::GlobalRequest::TCPForwardingResponse> {
    std::size_t operator()(const vornhale::ssh::GlobalRequest::TCPForwardingResponse& r) const noexcept {
        return r.hashValue();
    }
};
