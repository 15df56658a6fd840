/*
 * Plugs a fixed refusal into the server's user authentication interface; it adds no fields, so no
 * answer depends on an earlier request.
 */
#pragma once

#include "VornhaleSSH/SSHServerUserAuthenticationDelegate.hpp"

namespace vornhale::ssh {

// Names every method and refuses every request.
class DenyAllServerAuthDelegate final : public SSHServerUserAuthenticationDelegate {
public:
    SSHAvailableUserAuthenticationMethods supportedAuthenticationMethods() const override;
    void requestReceived(SSHUserAuthenticationRequest request,
                         net::Promise<SSHUserAuthenticationOutcome> responsePromise) override;
};

} // namespace vornhale::ssh
