#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VornhaleSSH/net/Channel.hpp"
#include "VornhaleSSH/net/EventLoopGroup.hpp"

namespace vornhale::net {

// One address tried and why it failed, with the system's text for it.
struct ConnectAttempt {
    SocketAddress address;
    int error = 0;
    std::string message;
};

// A connect that reached no address: each address tried, and the two name lookups' failures.
class ConnectError : public Error {
public:
    ConnectError(std::string host, std::uint16_t port, std::vector<ConnectAttempt> attempts,
                 std::optional<std::string> ipv6LookupFailure, std::optional<std::string> ipv4LookupFailure,
                 bool timedOut);
    const std::string& host() const { return host_; }
    std::uint16_t port() const { return port_; }
    const std::vector<ConnectAttempt>& attempts() const { return attempts_; }
    // gai_strerror texts of the AAAA and A lookups that failed.
    const std::optional<std::string>& ipv6LookupFailure() const { return ipv6LookupFailure_; }
    const std::optional<std::string>& ipv4LookupFailure() const { return ipv4LookupFailure_; }
    bool timedOut() const { return timedOut_; }

private:
    std::string host_;
    std::uint16_t port_;
    std::vector<ConnectAttempt> attempts_;
    std::optional<std::string> ipv6LookupFailure_;
    std::optional<std::string> ipv4LookupFailure_;
    bool timedOut_;
};

struct SocketOption {
    int level;
    int name;
    int value;
};

// Opens TCP channels: looks the name up (AAAA, then A), tries the addresses in turn within
// the connect time-out, sets the socket options and runs the initializer before activation.
class ClientBootstrap {
public:
    using Initializer = std::function<Future<void>(Channel&)>;

    explicit ClientBootstrap(EventLoopGroup& group) : group_(&group) {}

    ClientBootstrap& socketOption(int level, int name, int value);
    ClientBootstrap& channelOption(const ChannelOption<bool>& option, bool value);
    ClientBootstrap& connectTimeout(Duration timeout);
    ClientBootstrap& channelInitializer(Initializer initializer);

    // The name is looked up on the calling thread.
    Future<std::shared_ptr<Channel>> connect(const std::string& host, std::uint16_t port) const;

private:
    EventLoopGroup* group_;
    std::vector<SocketOption> socketOptions_;
    std::vector<std::pair<ChannelOption<bool>, bool>> channelOptions_;
    Duration connectTimeout_ = std::chrono::seconds(10);
    Initializer initializer_;
};

} // namespace vornhale::net
