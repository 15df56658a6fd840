#include "storage-sftp/SSHConnection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "VornhaleSSH/SSHClientConfiguration.hpp"
#include "VornhaleSSH/SSHHandler.hpp"
#include "VornhaleSSH/UserAuthSuccessEvent.hpp"
#include "VornhaleSSH/net/ClientBootstrap.hpp"
#include "storage-sftp/UserAuthenticator.hpp"
#include "storage/StorageProvider.hpp"

namespace vornhale {

namespace {

// The last handler of the connection: the sign-in's success, the first error and the
// channel's end decide the attempt; whichever comes first wins.
class ConnectionMonitor final : public net::ChannelHandler {
public:
    ConnectionMonitor(std::shared_ptr<Diagnostics> diagnostics, net::Promise<void> authenticated)
        : diagnostics_(std::move(diagnostics)), authenticated_(std::move(authenticated)) {}

    void userInboundEventTriggered(net::ChannelHandlerContext& context, std::any event) override {
        if (std::any_cast<ssh::UserAuthSuccessEvent>(&event)) authenticated_.succeed();
        context.fireUserInboundEventTriggered(std::move(event));
    }
    void errorCaught(net::ChannelHandlerContext& context, std::exception_ptr error) override {
        diagnostics_->record(error);
        authenticated_.fail(error);
        context.close();
    }
    // The SSH handler keeps the channel's end to itself, but a closing channel removes its
    // handlers. (A callback on the channel's close future would hold that future's state
    // for ever when the process ends before the close does.)
    void handlerRemoved(net::ChannelHandlerContext&) override { authenticated_.fail(SFTPSessionError::closed()); }

private:
    std::shared_ptr<Diagnostics> diagnostics_;
    net::Promise<void> authenticated_;
};

// The recorded cause, else what reached the opener.
[[noreturn]] void raiseChosen(const Diagnostics& diagnostics, std::exception_ptr reached) {
    if (auto handshake = diagnostics.handshakeError()) throw *handshake;
    if (auto recorded = diagnostics.error()) std::rethrow_exception(recorded);
    std::rethrow_exception(reached);
}

} // namespace

SSHConnection::~SSHConnection() {
    close();
    // Off the loops the close is awaited: a process ending right after would otherwise never run
    // it, and the channel and its handlers, which hold each other until they close, stay unfreed.
    if (net::EventLoop::current() == nullptr) {
        try {
            channel_->closeFuture().wait();
        } catch (const std::exception&) {
            // a close that failed has ended too
        }
    }
}

void SSHConnection::close() const { channel_->close(); }

std::shared_ptr<SSHConnection> SSHConnection::open(const SSHEndpoint& endpoint, const SSHCredentials& credentials,
                                                   const HostKeyPolicy& policy, const SSHConnectionLimits& limits,
                                                   std::stop_token stop) {
    auto stopped = [&] {
        if (stop.stop_requested()) throw OperationCancelled();
    };
    stopped();
    auto diagnostics = std::make_shared<Diagnostics>();
    std::optional<net::Promise<void>> authenticated;
    std::mutex latchLock;  // the promise is made on the channel's loop, inside the initializer

    net::ClientBootstrap bootstrap(net::EventLoopGroup::shared());
    bootstrap.socketOption(IPPROTO_TCP, TCP_NODELAY, 1)
        .socketOption(SOL_SOCKET, SO_KEEPALIVE, 1)
        .socketOption(IPPROTO_TCP, TCP_KEEPIDLE, 60)
        .socketOption(IPPROTO_TCP, TCP_KEEPINTVL, 10)
        .socketOption(IPPROTO_TCP, TCP_KEEPCNT, 6)
        .connectTimeout(limits.connect)
        .channelInitializer([&](net::Channel& channel) {
            ssh::SSHClientConfiguration configuration(std::make_shared<UserAuthenticator>(credentials, diagnostics),
                                                      std::make_shared<HostKeyValidator>(policy, diagnostics));
            configuration.expectedHostKey = policy.pinned;
            configuration.setMaximumPacketSize(maximumPacketSize);
            net::Promise<void> latch(channel.eventLoop());
            {
                std::lock_guard guard(latchLock);
                authenticated = latch;
            }
            channel.pipeline().addHandler(
                std::make_shared<ssh::SSHHandler>(ssh::SSHConnectionRole::client(configuration), channel.allocator()));
            channel.pipeline().addHandler(std::make_shared<ConnectionMonitor>(diagnostics, latch));
            return net::makeSucceededFuture<void>(channel.eventLoop());
        });

    std::shared_ptr<net::Channel> channel;
    try {
        channel = bootstrap.connect(endpoint.host, static_cast<std::uint16_t>(endpoint.port)).wait();
    } catch (...) {
        if (auto handshake = diagnostics->handshakeError()) throw *handshake;
        throw;
    }
    // From here on a stop closes the channel, which ends every wait below.
    std::stop_callback onStop(stop, [channel] { channel->close(); });

    net::EventLoop& loop = channel->eventLoop();
    auto timeout = loop.scheduleTask(limits.handshake, [diagnostics, channel] {
        diagnostics->record(SSHHandshakeError::timedOut());
        channel->close();
    });
    auto fail = [&](std::exception_ptr reached) {
        timeout.cancel();
        channel->close();
        stopped();
        raiseChosen(*diagnostics, reached);
    };

    net::Future<void> signedIn = [&] {
        std::lock_guard guard(latchLock);
        return authenticated->futureResult();
    }();
    try {
        signedIn.wait();
    } catch (...) {
        fail(std::current_exception());
    }

    std::shared_ptr<SFTPSession> session;
    try {
        net::Promise<SFTPServerInfo> startup(loop);
        auto handler = std::make_shared<SFTPChannelHandler>(startup);
        loop.execute([channel, handler, &loop] {
            auto ssh = channel->pipeline().handler<ssh::SSHHandler>();
            if (!ssh) return handler->fail(SFTPSessionError::closed());
            net::Promise<std::shared_ptr<net::Channel>> child(loop);
            child.futureResult().whenComplete([handler](const net::Result<std::shared_ptr<net::Channel>>& r) {
                if (!r.ok()) handler->fail(r.error());
            });
            ssh->createChannel(child, ssh::SSHChannelType::session(), [handler](net::Channel& c, const ssh::SSHChannelType&) {
                c.pipeline().addHandler(handler);
                return net::makeSucceededFuture<void>(c.eventLoop());
            });
        });
        session = SFTPSession::create(handler, loop, startup.futureResult().wait());
    } catch (...) {
        fail(std::current_exception());
    }
    timeout.cancel();
    auto connection = std::make_shared<SSHConnection>(std::move(session), channel, std::move(diagnostics));
    if (stop.stop_requested()) {
        channel->close();
        throw OperationCancelled();
    }
    return connection;
}

} // namespace vornhale
