#pragma once

#include <optional>

#include "VornhaleSSH/SSHAvailableUserAuthenticationMethods.hpp"
#include "VornhaleSSH/SSHUserAuthenticationOffer.hpp"
#include "VornhaleSSH/net/Future.hpp"

namespace vornhale::ssh {

// Picks what a client offers next.
class SSHClientUserAuthenticationDelegate {
public:
    virtual ~SSHClientUserAuthenticationDelegate() = default;
    // Asked with every method once the service is accepted, then with what each failure lists.
    // The promise, made on the connection's loop, may be completed from any thread: an offer is
    // sent, nothing ends the attempts (the connection stays unauthenticated), an error fails
    // the connection.
    virtual void nextAuthenticationType(SSHAvailableUserAuthenticationMethods availableMethods,
                                        net::Promise<std::optional<SSHUserAuthenticationOffer>> nextChallengePromise) = 0;
};

} // namespace vornhale::ssh
