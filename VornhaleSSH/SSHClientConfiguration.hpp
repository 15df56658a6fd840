#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "VornhaleSSH/SSHClientServerAuthenticationDelegate.hpp"
#include "VornhaleSSH/SSHPublicKey.hpp"
#include "VornhaleSSH/SSHTransportProtection.hpp"

namespace vornhale::ssh {

// What the client side of a connection's transport reads of its settings.
struct SSHClientConfiguration {
    std::shared_ptr<SSHClientServerAuthenticationDelegate> serverAuthDelegate;
    // When set, its host-key algorithms are offered first.
    std::optional<SSHPublicKey> expectedHostKey;
    std::vector<const SSHTransportProtection::Scheme*> transportProtectionSchemes = bundledTransportProtectionSchemes();
    std::uint32_t maximumPacketSize = 131072;
};

} // namespace vornhale::ssh
