/*
 * Ties the shared AES-GCM protection to one scheme by passing its own static record to the base
 * constructor.
 */
#pragma once

#include "VornhaleSSH/AESGCM/AESGCMTransportProtection.hpp"

namespace vornhale::ssh {

// "aes128-gcm@openssh.com".
class AES128GCMOpenSSHTransportProtection : public AESGCMTransportProtection {
public:
    static const Scheme scheme;

    explicit AES128GCMOpenSSHTransportProtection(const SSHSessionKeys& keys)
        : AESGCMTransportProtection(scheme, keys) {}
};

} // namespace vornhale::ssh
