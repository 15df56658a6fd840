/*
 * The default answer to a forwarding request: fail its promise, on the promise's own event loop.
 */
#include "VornhaleSSH/GlobalRequestDelegate.hpp"

#include "VornhaleSSH/SSHError.hpp"

namespace vornhale::ssh {

void GlobalRequestDelegate::tcpForwardingRequest(const GlobalRequest::TCPForwardingRequest&, SSHHandler*,
                                                 net::Promise<GlobalRequest::TCPForwardingResponse> promise) {
    SSHError refused(SSHError::ErrorType::unsupportedGlobalRequest);
    auto& loop = promise.futureResult().eventLoop();
    if (loop.inEventLoop()) {
        promise.fail(refused);
        return;
    }
    // The lambda copies promise and error, because both locals are gone when the loop runs it.
    loop.execute([promise, refused] { promise.fail(refused); });
}

} // namespace vornhale::ssh
