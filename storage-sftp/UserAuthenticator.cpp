/*
 * Answers requests for the next sign-in attempt with one credential at a time. Keys go first in
 * their given order, then the password; each is removed when offered, so a later request moves on
 * to the next. When nothing left fits the available methods, an explanation is recorded and the
 * promise fails.
 */
#include "storage-sftp/UserAuthenticator.hpp"

#include "VornhaleSSH/SSHUserAuthenticationOffer.hpp"

namespace vornhale {

using Methods = ssh::SSHAvailableUserAuthenticationMethods;

namespace {
constexpr std::string_view service = "ssh-connection";
}

// hasKeys_ remembers whether there were keys to begin with, since keys_ empties as they are
// offered.
UserAuthenticator::UserAuthenticator(const SSHCredentials& credentials, std::shared_ptr<Diagnostics> diagnostics)
    : username_(credentials.username),
      keys_(credentials.keys.begin(), credentials.keys.end()),
      password_(credentials.password),
      diagnostics_(std::move(diagnostics)),
      hasKeys_(!credentials.keys.empty()) {}

void UserAuthenticator::nextAuthenticationType(
    Methods availableMethods, net::Promise<std::optional<ssh::SSHUserAuthenticationOffer>> nextChallengePromise) {
    if (availableMethods.contains(Methods::publicKey) && !keys_.empty()) {
        offeredKey_ = true;
        ssh::SSHPrivateKey key = std::move(keys_.front());
        keys_.pop_front();
        nextChallengePromise.succeed(std::optional<ssh::SSHUserAuthenticationOffer>(
            ssh::SSHUserAuthenticationOffer(username_, service, ssh::SSHUserAuthenticationOffer::PrivateKey(std::move(key)))));
        return;
    }
    if (availableMethods.contains(Methods::password) && password_) {
        offeredPassword_ = true;
        std::string password = std::move(*password_);
        // A moved-from optional still holds a value, so without the reset this branch would run
        // again.
        password_.reset();
        nextChallengePromise.succeed(std::optional<ssh::SSHUserAuthenticationOffer>(ssh::SSHUserAuthenticationOffer(
            username_, service, ssh::SSHUserAuthenticationOffer::Password{std::move(password)})));
        return;
    }
    auto failure = std::make_exception_ptr(SSHHandshakeError::authenticationFailed(explanation(availableMethods)));
    // Recorded before the promise fails, so that the cause is in place when the failure reaches
    // the connection's opener, which prefers a recorded handshake error.
    diagnostics_->record(failure);
    nextChallengePromise.fail(failure);
}

std::string UserAuthenticator::explanation(Methods methods) const {
    const bool keysListed = methods.contains(Methods::publicKey);
    const bool passwordsListed = methods.contains(Methods::password);
    if (!passwordsListed && keysListed && !hasKeys_)
        return "The server does not accept passwords for " + username_ + ": it needs a private key.";
    // password_ is also empty after an offer; offeredPassword_ tells that case from never having
    // had a password.
    if (!keysListed && passwordsListed && !password_ && !offeredPassword_)
        return "The server does not accept private keys for " + username_ + ": it needs a password.";
    // Must come before the single checks, which would name just one of the two.
    if (offeredKey_ && offeredPassword_)
        return "The server rejected both the private key and the password for " + username_ + ".";
    if (offeredKey_) return "The server rejected the private key for " + username_ + ".";
    if (offeredPassword_) return "The server rejected the password for " + username_ + ".";
    return "The server only accepts sign-in methods that are not supported (such as keyboard-interactive).";
}

} // namespace vornhale
