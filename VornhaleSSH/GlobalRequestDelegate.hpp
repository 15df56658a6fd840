#pragma once

#include "VornhaleSSH/GlobalRequest.hpp"
#include "VornhaleSSH/net/Future.hpp"

namespace vornhale::ssh {

class SSHHandler;

// Answers the peer's forwarding requests. Configurations hold it shared, so every copy of
// one reaches the same object.
class GlobalRequestDelegate {
public:
    virtual ~GlobalRequestDelegate() = default;
    // `handler` is the connection that received the request. Succeeding the promise (made on the
    // connection's loop, completable from any thread) accepts the request, failing it refuses.
    // By default every request is refused with unsupportedGlobalRequest.
    virtual void tcpForwardingRequest(const GlobalRequest::TCPForwardingRequest& request, SSHHandler* handler,
                                      net::Promise<GlobalRequest::TCPForwardingResponse> promise);
};

// Refuses every forwarding request; it holds nothing.
class DefaultGlobalRequestDelegate final : public GlobalRequestDelegate {};

} // namespace vornhale::ssh
