/*
 * Defines the scheme record for the variant with 16-byte keys; its factory function builds the
 * protection object from a set of session keys.
 */
#include "VornhaleSSH/AESGCM/AES128GCMOpenSSHTransportProtection.hpp"

namespace vornhale::ssh {

const SSHTransportProtection::Scheme AES128GCMOpenSSHTransportProtection::scheme{
    "aes128-gcm@openssh.com", std::nullopt, AESGCMTransportProtection::blockSize, {12, 16, 16},
    [](const SSHSessionKeys& keys) -> std::unique_ptr<SSHTransportProtection> {
        return std::make_unique<AES128GCMOpenSSHTransportProtection>(keys);
    }};

} // namespace vornhale::ssh
