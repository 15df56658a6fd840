#pragma once

#include "VornhaleSSH/SSHPublicKey.hpp"
#include "VornhaleSSH/net/Future.hpp"

namespace vornhale::ssh {

// Decides whether a client trusts the server's host key: succeeding the promise accepts it,
// failing it refuses with the error given, at once or later on the connection's loop.
class SSHClientServerAuthenticationDelegate {
public:
    virtual ~SSHClientServerAuthenticationDelegate() = default;
    virtual void checkHostKey(const SSHPublicKey& hostKey, net::Promise<void> promise) = 0;
};

} // namespace vornhale::ssh
