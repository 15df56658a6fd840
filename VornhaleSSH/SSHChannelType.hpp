#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "VornhaleSSH/SSHMessage.hpp"
#include "VornhaleSSH/net/SocketAddress.hpp"

namespace vornhale::ssh {

// What kind of SSH channel is opened or accepted: a session, a connection the peer is to make
// onward (direct-tcpip), or one arriving on a forwarded port (forwarded-tcpip). Ports outside
// 0...65535 stop the process.
class SSHChannelType {
public:
    struct Session {
        bool operator==(const Session&) const = default;
    };
    class DirectTCPIP {
    public:
        DirectTCPIP(std::string targetHost, std::int64_t targetPort, net::SocketAddress originatorAddress);
        std::string targetHost;
        net::SocketAddress originatorAddress;
        std::int64_t targetPort() const { return port_; }
        void setTargetPort(std::int64_t port);
        bool operator==(const DirectTCPIP&) const = default;

    private:
        std::uint16_t port_ = 0;
    };
    class ForwardedTCPIP {
    public:
        ForwardedTCPIP(std::string listeningHost, std::int64_t listeningPort, net::SocketAddress originatorAddress);
        std::string listeningHost;
        net::SocketAddress originatorAddress;
        std::int64_t listeningPort() const { return port_; }
        void setListeningPort(std::int64_t port);
        bool operator==(const ForwardedTCPIP&) const = default;

    private:
        std::uint16_t port_ = 0;
    };
    using Value = std::variant<Session, DirectTCPIP, ForwardedTCPIP>;

    static SSHChannelType session() { return SSHChannelType(Session{}); }
    SSHChannelType(Value value) : value(std::move(value)) {}

    // To the channel-open message's type and back, field for field.
    SSHMessage::ChannelOpenMessage::ChannelType messageType() const;
    static SSHChannelType fromMessage(const SSHMessage::ChannelOpenMessage::ChannelType& type);

    bool operator==(const SSHChannelType&) const = default;
    Value value;
};

} // namespace vornhale::ssh
