#pragma once

#include <memory>

#include "VornhaleSSH/SSHMessage.hpp"
#include "VornhaleSSH/net/Channel.hpp"

namespace vornhale::ssh {

// What the channel layer needs of the connection handler that owns it.
class SSHMultiplexerDelegate {
public:
    virtual ~SSHMultiplexerDelegate() = default;
    // The connection's own channel; null once the handler has left its pipeline.
    virtual std::shared_ptr<net::Channel> channel() const = 0;
    // Sends one message for a child channel; the promise completes when it is written.
    virtual void writeFromChannel(SSHMessage message, net::OptionalPromise promise) = 0;
    // Flushes what child channels wrote (at the end of a read batch when in one).
    virtual void flushFromChannel() = 0;
};

} // namespace vornhale::ssh
