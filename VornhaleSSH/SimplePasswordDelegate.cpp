/*
 * Answers the client's call for a sign-in method with the stored offer the first time "password"
 * is available, and with nullopt otherwise; a call that does not list it leaves the offer for
 * later.
 */
#include "VornhaleSSH/SimplePasswordDelegate.hpp"

namespace vornhale::ssh {

SimplePasswordDelegate::SimplePasswordDelegate(std::string username, std::string password)
    : authRequest_(SSHUserAuthenticationOffer(std::move(username), "ssh-connection",
                                              SSHUserAuthenticationOffer::Password{std::move(password)})) {}

void SimplePasswordDelegate::nextAuthenticationType(
    SSHAvailableUserAuthenticationMethods availableMethods,
    net::Promise<std::optional<SSHUserAuthenticationOffer>> nextChallengePromise) {
    if (!authRequest_ || !availableMethods.contains(SSHAvailableUserAuthenticationMethods::password)) {
        nextChallengePromise.succeed(std::nullopt);
        return;
    }
    auto offer = std::move(authRequest_);
    // A moved-from optional still holds a value, so this reset is what makes the next call find
    // none.
    authRequest_.reset();
    nextChallengePromise.succeed(std::move(offer));
}

} // namespace vornhale::ssh
