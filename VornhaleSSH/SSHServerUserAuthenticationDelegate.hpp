#pragma once

#include "VornhaleSSH/SSHAvailableUserAuthenticationMethods.hpp"
#include "VornhaleSSH/SSHUserAuthenticationOutcome.hpp"
#include "VornhaleSSH/SSHUserAuthenticationRequest.hpp"
#include "VornhaleSSH/net/Future.hpp"

namespace vornhale::ssh {

// Decides a server's user-authentication requests.
class SSHServerUserAuthenticationDelegate {
public:
    virtual ~SSHServerUserAuthenticationDelegate() = default;
    // The methods failure messages name.
    virtual SSHAvailableUserAuthenticationMethods supportedAuthenticationMethods() const = 0;
    // For each password, "none" and correctly signed public-key request; the promise may be
    // completed later and from any thread.
    virtual void requestReceived(SSHUserAuthenticationRequest request,
                                 net::Promise<SSHUserAuthenticationOutcome> responsePromise) = 0;
};

} // namespace vornhale::ssh
