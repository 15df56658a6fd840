#include "VornhaleSSH/net/ClientBootstrap.hpp"

#include <cstring>

#include <netdb.h>

#include "VornhaleSSH/net/TcpSocket.hpp"

namespace vornhale::net {

namespace {
std::string describe(const std::string& host, std::uint16_t port, const std::vector<ConnectAttempt>& attempts,
                     const std::optional<std::string>& v6, const std::optional<std::string>& v4) {
    std::string text = "Could not connect to " + host + " port " + std::to_string(port);
    for (auto& a : attempts) text += "; " + a.address.description() + ": " + a.message;
    if (v6) text += "; AAAA lookup: " + *v6;
    if (v4) text += "; A lookup: " + *v4;
    return text + ".";
}

// The addresses of one family, or the lookup's failure text.
std::vector<SocketAddress> lookUp(const std::string& host, std::uint16_t port, int family,
                                  std::optional<std::string>& failure) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int status = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    std::vector<SocketAddress> addresses;
    if (status != 0) {
        failure = ::gai_strerror(status);
        return addresses;
    }
    for (addrinfo* a = found; a; a = a->ai_next) addresses.push_back(SocketAddress::fromSockaddr(a->ai_addr, a->ai_addrlen));
    ::freeaddrinfo(found);
    return addresses;
}

struct Attempt : std::enable_shared_from_this<Attempt> {
    AsioEventLoop* loop;
    std::string host;
    std::uint16_t port;
    std::vector<SocketAddress> addresses;
    std::size_t next = 0;
    std::vector<ConnectAttempt> failures;
    std::optional<std::string> v6Failure, v4Failure;
    std::vector<SocketOption> socketOptions;
    std::vector<std::pair<ChannelOption<bool>, bool>> channelOptions;
    ClientBootstrap::Initializer initializer;
    Promise<std::shared_ptr<Channel>> promise;
    TimePoint deadline;
    std::unique_ptr<asio::ip::tcp::socket> socket;
    std::unique_ptr<asio::steady_timer> timer;
    bool timedOut = false;

    Attempt(AsioEventLoop& l) : loop(&l), promise(l) {}

    void fail() {
        promise.fail(ConnectError(host, port, failures, v6Failure, v4Failure, timedOut));
    }

    void tryNext() {
        if (next == addresses.size()) return fail();
        const SocketAddress& address = addresses[next++];
        asio::error_code error;
        socket = std::make_unique<asio::ip::tcp::socket>(loop->context());
        auto endpoint = toEndpoint(address);
        socket->open(endpoint.protocol(), error);
        for (auto& option : socketOptions) {
            if (error) break;
            if (::setsockopt(socket->native_handle(), option.level, option.name, &option.value, sizeof option.value) != 0)
                error = asio::error_code(errno, asio::system_category());
        }
        if (error) {
            failures.push_back({address, error.value(), std::strerror(error.value())});
            return tryNext();
        }
        timer = std::make_unique<asio::steady_timer>(loop->context(), deadline);
        timer->async_wait([self = shared_from_this()](const asio::error_code& e) {
            if (e || !self->socket) return;
            self->timedOut = true;
            asio::error_code ignored;
            self->socket->close(ignored);
        });
        socket->async_connect(endpoint, [self = shared_from_this(), address](const asio::error_code& e) {
            self->timer->cancel();
            if (self->timedOut) {
                self->failures.push_back({address, ETIMEDOUT, std::strerror(ETIMEDOUT)});
                self->socket.reset();
                return self->fail();
            }
            if (e) {
                self->failures.push_back({address, e.value(), std::strerror(e.value())});
                self->socket.reset();
                return self->tryNext();
            }
            self->connected();
        });
    }

    void connected() {
        auto impl = std::make_unique<TcpChannel::Impl>(std::move(*socket));
        socket.reset();
        auto channel = std::make_shared<TcpChannel>(*loop, std::move(impl));
        for (auto& [option, value] : channelOptions) channel->setOption(option, value);
        Future<void> ready = makeSucceededFuture<void>(*loop);
        if (initializer) {
            try {
                ready = initializer(*channel);
            } catch (...) {
                ready = makeFailedFuture<void>(*loop, std::current_exception());
            }
        }
        ready.hop(*loop).whenComplete([self = shared_from_this(), channel](const Result<void>& r) {
            if (!r.ok()) {
                channel->close();
                self->promise.fail(r.error());
                return;
            }
            channel->activate();
            self->promise.succeed(channel);
        });
    }
};
} // namespace

ConnectError::ConnectError(std::string host, std::uint16_t port, std::vector<ConnectAttempt> attempts,
                           std::optional<std::string> ipv6LookupFailure, std::optional<std::string> ipv4LookupFailure,
                           bool timedOut)
    : Error(describe(host, port, attempts, ipv6LookupFailure, ipv4LookupFailure)), host_(std::move(host)), port_(port),
      attempts_(std::move(attempts)), ipv6LookupFailure_(std::move(ipv6LookupFailure)),
      ipv4LookupFailure_(std::move(ipv4LookupFailure)), timedOut_(timedOut) {}

ClientBootstrap& ClientBootstrap::socketOption(int level, int name, int value) {
    socketOptions_.push_back({level, name, value});
    return *this;
}

ClientBootstrap& ClientBootstrap::channelOption(const ChannelOption<bool>& option, bool value) {
    channelOptions_.emplace_back(option, value);
    return *this;
}

ClientBootstrap& ClientBootstrap::connectTimeout(Duration timeout) {
    connectTimeout_ = timeout;
    return *this;
}

ClientBootstrap& ClientBootstrap::channelInitializer(Initializer initializer) {
    initializer_ = std::move(initializer);
    return *this;
}

Future<std::shared_ptr<Channel>> ClientBootstrap::connect(const std::string& host, std::uint16_t port) const {
    AsioEventLoop& loop = group_->next();
    auto attempt = std::make_shared<Attempt>(loop);
    attempt->host = host;
    attempt->port = port;
    attempt->socketOptions = socketOptions_;
    attempt->channelOptions = channelOptions_;
    attempt->initializer = initializer_;
    attempt->deadline = Clock::now() + connectTimeout_;
    try {
        attempt->addresses.push_back(SocketAddress::parse(host, port));
    } catch (const SocketAddressError&) {
        attempt->addresses = lookUp(host, port, AF_INET6, attempt->v6Failure);
        for (auto& a : lookUp(host, port, AF_INET, attempt->v4Failure)) attempt->addresses.push_back(a);
    }
    loop.execute([attempt] { attempt->tryNext(); });
    return attempt->promise.futureResult();
}

} // namespace vornhale::net
