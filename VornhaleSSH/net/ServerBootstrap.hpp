#pragma once

#include <functional>
#include <memory>

#include "VornhaleSSH/net/Channel.hpp"
#include "VornhaleSSH/net/EventLoopGroup.hpp"

namespace vornhale::net {

// A listener on 127.0.0.1, for tests and tools.
class ServerChannel {
public:
    struct Impl;
    explicit ServerChannel(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    ~ServerChannel();  // stops accepting
    SocketAddress localAddress() const;
    // Stops accepting; the connections made stay open.
    void close();

private:
    std::shared_ptr<Impl> impl_;
};

// Accepts TCP connections, each on a loop of the group, running the child initializer
// before the child becomes active.
class ServerBootstrap {
public:
    using Initializer = std::function<Future<void>(Channel&)>;

    explicit ServerBootstrap(EventLoopGroup& group) : group_(&group) {}
    ServerBootstrap& childChannelInitializer(Initializer initializer);
    ServerBootstrap& childChannelOption(const ChannelOption<bool>& option, bool value);

    // Port 0 picks a free one.
    std::unique_ptr<ServerChannel> bind(std::uint16_t port) const;

private:
    EventLoopGroup* group_;
    Initializer initializer_;
    std::vector<std::pair<ChannelOption<bool>, bool>> childOptions_;
};

} // namespace vornhale::net
