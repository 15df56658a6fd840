#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "VornhaleSSH/SSHClientUserAuthenticationDelegate.hpp"
#include "storage-sftp/Diagnostics.hpp"
#include "storage-sftp/SFTPCredentialSource.hpp"

namespace vornhale {

// Offers each key in turn where the server lists public keys, then the password where it
// lists passwords, each at most once; then gives up with an explanation for the user.
class UserAuthenticator final : public ssh::SSHClientUserAuthenticationDelegate {
public:
    UserAuthenticator(const SSHCredentials& credentials, std::shared_ptr<Diagnostics> diagnostics);

    void nextAuthenticationType(ssh::SSHAvailableUserAuthenticationMethods availableMethods,
                                net::Promise<std::optional<ssh::SSHUserAuthenticationOffer>> nextChallengePromise) override;

    // Why nothing more can be offered, given what the server lists now.
    std::string explanation(ssh::SSHAvailableUserAuthenticationMethods availableMethods) const;

private:
    std::string username_;
    std::deque<ssh::SSHPrivateKey> keys_;
    std::optional<std::string> password_;
    std::shared_ptr<Diagnostics> diagnostics_;
    bool hasKeys_;
    bool offeredKey_ = false;
    bool offeredPassword_ = false;
};

} // namespace vornhale
