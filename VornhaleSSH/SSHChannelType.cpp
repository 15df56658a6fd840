/*
 * Converts channel kinds between the user's variant and the channel-open message, and checks ports
 * on the way in. Ports are taken as signed 64-bit numbers and stored as 16 bits by one helper,
 * which the constructors and setters share, so messageType can cast back without loss.
 */
#include "VornhaleSSH/SSHChannelType.hpp"

#include "platform/Check.hpp"

namespace vornhale::ssh {

namespace {
// The check has to come before the cast, which would turn 65536 into 0. Port 0 is allowed.
std::uint16_t port16(std::int64_t port) {
    VORNHALE_PRECONDITION(port >= 0 && port <= 65535, "a port outside 0...65535");
    return static_cast<std::uint16_t>(port);
}
} // namespace

SSHChannelType::DirectTCPIP::DirectTCPIP(std::string host, std::int64_t port, net::SocketAddress originator)
    : targetHost(std::move(host)), originatorAddress(std::move(originator)), port_(port16(port)) {}
void SSHChannelType::DirectTCPIP::setTargetPort(std::int64_t port) { port_ = port16(port); }

SSHChannelType::ForwardedTCPIP::ForwardedTCPIP(std::string host, std::int64_t port, net::SocketAddress originator)
    : listeningHost(std::move(host)), originatorAddress(std::move(originator)), port_(port16(port)) {}
void SSHChannelType::ForwardedTCPIP::setListeningPort(std::int64_t port) { port_ = port16(port); }

SSHMessage::ChannelOpenMessage::ChannelType SSHChannelType::messageType() const {
    using M = SSHMessage::ChannelOpenMessage;
    if (auto* d = std::get_if<DirectTCPIP>(&value))
        return M::DirectTCPIP{d->targetHost, static_cast<std::uint16_t>(d->targetPort()), d->originatorAddress};
    if (auto* f = std::get_if<ForwardedTCPIP>(&value))
        return M::ForwardedTCPIP{f->listeningHost, static_cast<std::uint16_t>(f->listeningPort()), f->originatorAddress};
    // Session is the one kind left, and it has no fields to carry.
    return M::Session{};
}

SSHChannelType SSHChannelType::fromMessage(const SSHMessage::ChannelOpenMessage::ChannelType& type) {
    using M = SSHMessage::ChannelOpenMessage;
    if (auto* d = std::get_if<M::DirectTCPIP>(&type))
        return SSHChannelType(DirectTCPIP(d->hostToConnectTo, d->portToConnectTo, d->originatorAddress));
    if (auto* f = std::get_if<M::ForwardedTCPIP>(&type))
        return SSHChannelType(ForwardedTCPIP(f->hostListening, f->portListening, f->originatorAddress));
    // Whatever is neither of the two TCP/IP kinds becomes a session.
    return session();
}

} // namespace vornhale::ssh
