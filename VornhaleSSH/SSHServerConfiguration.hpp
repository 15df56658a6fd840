#pragma once

#include <cstdint>
#include <vector>

#include "VornhaleSSH/SSHPrivateKey.hpp"
#include "VornhaleSSH/SSHTransportProtection.hpp"

namespace vornhale::ssh {

// What the server side of a connection's transport reads of its settings.
struct SSHServerConfiguration {
    // Offered in this order, one host-key algorithm each.
    std::vector<SSHPrivateKey> hostKeys;
    std::vector<const SSHTransportProtection::Scheme*> transportProtectionSchemes = bundledTransportProtectionSchemes();
    std::uint32_t maximumPacketSize = 131072;
};

} // namespace vornhale::ssh
