#pragma once

// The asio side of a TCP channel, shared by the channel and the two bootstraps only.

#include <deque>

#include <asio.hpp>

#include "VornhaleSSH/net/TcpChannel.hpp"

namespace vornhale::net {

struct TcpChannel::Impl {
    explicit Impl(asio::ip::tcp::socket s) : socket(std::move(s)) {}
    struct PendingWrite {
        ByteBuffer buffer;
        OptionalPromise promise;
        bool flushed = false;
    };
    asio::ip::tcp::socket socket;
    std::deque<PendingWrite> pending;
    std::size_t pendingBytes = 0;
    bool waitingToWrite = false;
    bool reading = false;
    bool open = true;
    bool inputClosed = false;
    bool outputClosed = false;
    bool tellingWritability = false;
    bool toldWritable = true;  // what the pipeline last heard
};

SocketAddress toSocketAddress(const asio::ip::tcp::endpoint& endpoint);
asio::ip::tcp::endpoint toEndpoint(const SocketAddress& address);

} // namespace vornhale::net
