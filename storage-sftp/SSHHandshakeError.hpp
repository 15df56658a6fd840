#pragma once

#include <string>
#include <variant>

#include "VornhaleSSH/SSHPublicKey.hpp"
#include "platform/Error.hpp"

namespace vornhale {

// Why a connection attempt stopped before it was usable, in the words the user reads.
class SSHHandshakeError : public Error {
public:
    enum class Kind { hostKeyMismatch, hostKeyCaptured, authenticationFailed, timedOut };

    static SSHHandshakeError hostKeyMismatch(ssh::SSHPublicKey presented);
    static SSHHandshakeError hostKeyCaptured(ssh::SSHPublicKey presented);
    static SSHHandshakeError authenticationFailed(std::string explanation);
    static SSHHandshakeError timedOut();

    Kind kind() const { return kind_; }
    // The presented host key of a mismatch or a capture.
    const ssh::SSHPublicKey* presentedKey() const { return std::get_if<ssh::SSHPublicKey>(&detail_); }
    // The explanation of a failed sign-in.
    const std::string* explanation() const { return std::get_if<std::string>(&detail_); }

private:
    SSHHandshakeError(Kind kind, std::variant<std::monostate, ssh::SSHPublicKey, std::string> detail,
                      const std::string& message);
    Kind kind_;
    std::variant<std::monostate, ssh::SSHPublicKey, std::string> detail_;
};

} // namespace vornhale
