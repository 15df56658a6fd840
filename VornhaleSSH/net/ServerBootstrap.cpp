/*
 * Listens on loopback and spreads the accepted connections over the group's loops. Binding sets up
 * the acceptor in the caller's thread and posts the first accept to the acceptor's loop; each
 * accept handler there starts the next, so one accept is outstanding at a time. The new channel
 * then moves to its own loop, where the initializer must succeed before the channel is activated.
 */
#include "VornhaleSSH/net/ServerBootstrap.hpp"

#include "VornhaleSSH/net/TcpSocket.hpp"
#include "platform/Log.hpp"

namespace vornhale::net {

struct ServerChannel::Impl : std::enable_shared_from_this<ServerChannel::Impl> {
    Impl(EventLoopGroup& g, AsioEventLoop& l) : group(&g), loop(&l), acceptor(l.context()) {}
    EventLoopGroup* group;
    AsioEventLoop* loop;
    asio::ip::tcp::acceptor acceptor;
    ServerBootstrap::Initializer initializer;
    std::vector<std::pair<ChannelOption<bool>, bool>> childOptions;

    void accept() {
        AsioEventLoop& childLoop = group->next();
        // The socket is made on the child's context, while the handler runs on the acceptor's
        // loop. The captured pointer keeps this object alive as long as an accept is pending.
        acceptor.async_accept(childLoop.context(), [self = shared_from_this(), &childLoop](
                                                       const asio::error_code& error, asio::ip::tcp::socket socket) {
            // An accept may complete just before a close, with its handler still queued, so the
            // open check is needed besides the aborted error.
            if (error == asio::error::operation_aborted || !self->acceptor.is_open()) return;
            if (!error) {
                auto channel = std::make_shared<TcpChannel>(childLoop, std::make_unique<TcpChannel::Impl>(std::move(socket)));
                for (auto& [option, value] : self->childOptions) channel->setOption(option, value);
                // The child's loop holds the server only weakly: a task it drops at shutdown must
                // not be the last owner of the acceptor, whose own loop may be gone by then.
                childLoop.execute([weak = self->weak_from_this(), channel] {
                    if (auto server = weak.lock()) server->start(channel);
                });
            }
            self->accept();
        });
    }

    void start(const std::shared_ptr<TcpChannel>& channel) {
        Future<void> ready = makeSucceededFuture<void>(channel->eventLoop());
        if (initializer) {
            try {
                ready = initializer(*channel);
            } catch (...) {
                // A throwing initializer ends in the same close path below as one whose future
                // fails.
                ready = makeFailedFuture<void>(channel->eventLoop(), std::current_exception());
            }
        }
        // The initializer may return a future of another loop; activation belongs on the channel's
        // own.
        ready.hop(channel->eventLoop()).whenComplete([channel](const Result<void>& r) {
            if (r.ok()) return channel->activate();
            static const Logger logger("vornhale", "net");
            logger.error("An accepted connection could not be set up and is closed.");
            channel->close();
        });
    }
};

ServerChannel::~ServerChannel() { close(); }

SocketAddress ServerChannel::localAddress() const { return toSocketAddress(impl_->acceptor.local_endpoint()); }

void ServerChannel::close() {
    // The posted task owns the state too, so the destructor may return before the acceptor is
    // closed.
    impl_->loop->execute([impl = impl_] {
        asio::error_code ignored;
        impl->acceptor.close(ignored);
    });
}

ServerBootstrap& ServerBootstrap::childChannelInitializer(Initializer initializer) {
    initializer_ = std::move(initializer);
    return *this;
}

ServerBootstrap& ServerBootstrap::childChannelOption(const ChannelOption<bool>& option, bool value) {
    childOptions_.emplace_back(option, value);
    return *this;
}

std::unique_ptr<ServerChannel> ServerBootstrap::bind(std::uint16_t port) const {
    auto impl = std::make_shared<ServerChannel::Impl>(*group_, group_->next());
    impl->initializer = initializer_;
    impl->childOptions = childOptions_;
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    // These calls throw, so a port in use reaches the caller as an exception.
    impl->acceptor.open(endpoint.protocol());
    impl->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl->acceptor.bind(endpoint);
    impl->acceptor.listen();
    impl->loop->execute([impl] { impl->accept(); });
    return std::make_unique<ServerChannel>(impl);
}

} // namespace vornhale::net
