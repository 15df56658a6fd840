#pragma once

#include "VornhaleSSH/SSHPublicKey.hpp"
#include "VornhaleSSH/net/Future.hpp"

namespace vornhale::ssh {

// Accepts or refuses the server's host key, once its signature over the exchange hash holds.
class SSHClientServerAuthenticationDelegate {
public:
    virtual ~SSHClientServerAuthenticationDelegate() = default;
    // Succeeding the promise lets the key exchange go on; failing it stops the connection.
    virtual void checkHostKey(const SSHPublicKey& hostKey, net::Promise<void> promise) = 0;
};

} // namespace vornhale::ssh
