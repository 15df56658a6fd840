#pragma once

#include <optional>
#include <string>

#include "VornhaleSSH/SSHClientUserAuthenticationDelegate.hpp"

namespace vornhale::ssh {

// Offers one password, once, and only to a server that lists "password". Used on one
// connection's loop; it has no lock.
class SimplePasswordDelegate final : public SSHClientUserAuthenticationDelegate {
public:
    SimplePasswordDelegate(std::string username, std::string password);
    void nextAuthenticationType(SSHAvailableUserAuthenticationMethods availableMethods,
                                net::Promise<std::optional<SSHUserAuthenticationOffer>> nextChallengePromise) override;

private:
    std::optional<SSHUserAuthenticationOffer> authRequest_;  // the offer not yet made
};

} // namespace vornhale::ssh
