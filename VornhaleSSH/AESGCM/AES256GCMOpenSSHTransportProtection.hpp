/*
 * Ties the shared AES-GCM protection to one scheme by passing its own static record to the base
 * constructor.
 */
#pragma once

#include "VornhaleSSH/AESGCM/AESGCMTransportProtection.hpp"

namespace vornhale::ssh {

// "aes256-gcm@openssh.com".
class AES256GCMOpenSSHTransportProtection : public AESGCMTransportProtection {
public:
    static const Scheme scheme;

    explicit AES256GCMOpenSSHTransportProtection(const SSHSessionKeys& keys)
        : AESGCMTransportProtection(scheme, keys) {}
};

} // namespace vornhale::ssh
