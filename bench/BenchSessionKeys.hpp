#pragma once

// Fresh random session keys for one SSH transport scheme, as the benchmarks that protect
// packets need them.

#include <cstddef>

#include "VornhaleSSH/SSHSessionKeys.hpp"
#include "VornhaleSSH/SSHTransportProtection.hpp"
#include "platform/SecureRandom.hpp"

namespace vornhale::bench {

inline ssh::SSHSessionKeys keysFor(const ssh::SSHTransportProtection::Scheme& scheme) {
    auto size = static_cast<std::size_t>(scheme.expectedKeySizes.encryptionKeySize);
    ssh::SSHSessionKeys k;
    k.initialOutboundIV = secureRandomBytes(12);
    k.initialInboundIV = secureRandomBytes(12);
    k.outboundEncryptionKey = secureRandomBytes(size);
    k.inboundEncryptionKey = secureRandomBytes(size);
    return k;
}

} // namespace vornhale::bench
