#pragma once

#include <string_view>

#include "VornhaleSSH/SSHPublicKey.hpp"

namespace vornhale {

// The server host key the user confirmed; every connection pins it.
struct HostKey {
    ssh::SSHPublicKey key;

    // A bare "type base64", with a comment, or a known_hosts / ssh-keyscan line. Throws
    // ProviderError::invalidConfiguration with the "not valid" message.
    static HostKey parse(std::string_view text);

    bool operator==(const HostKey&) const = default;
};

} // namespace vornhale
