#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VornhaleSSH/SSHPrivateKey.hpp"

namespace vornhale {

// The signing keys read from one private-key text, in the order to offer them: one per key,
// two for RSA (rsa-sha2-512, then rsa-sha2-256).
struct UserPrivateKey {
    std::vector<ssh::SSHPrivateKey> offers;

    // OpenSSH, PKCS#1, SEC1 and PKCS#8 in PEM framing; an empty passphrase counts as none.
    // Throws PrivateKeyError, whose message is for the user.
    static UserPrivateKey read(std::string_view text, const std::optional<std::string>& passphrase);
};

} // namespace vornhale
