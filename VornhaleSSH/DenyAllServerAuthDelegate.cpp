/*
 * Offers the full set of methods, yet completes each request's promise with a failure before
 * returning, without looking at the request.
 */
#include "VornhaleSSH/DenyAllServerAuthDelegate.hpp"

namespace vornhale::ssh {

SSHAvailableUserAuthenticationMethods DenyAllServerAuthDelegate::supportedAuthenticationMethods() const {
    return SSHAvailableUserAuthenticationMethods::all;
}

void DenyAllServerAuthDelegate::requestReceived(SSHUserAuthenticationRequest,
                                                net::Promise<SSHUserAuthenticationOutcome> responsePromise) {
    responsePromise.succeed(SSHUserAuthenticationOutcome::failure());
}

} // namespace vornhale::ssh
