/*
 * Defines the scheme record for the variant with 32-byte keys; its factory function builds the
 * protection object from a set of session keys.
 */
#include "VornhaleSSH/AESGCM/AES256GCMOpenSSHTransportProtection.hpp"

namespace vornhale::ssh {

const SSHTransportProtection::Scheme AES256GCMOpenSSHTransportProtection::scheme{
    "aes256-gcm@openssh.com", std::nullopt, AESGCMTransportProtection::blockSize, {12, 32, 16},
    [](const SSHSessionKeys& keys) -> std::unique_ptr<SSHTransportProtection> {
        return std::make_unique<AES256GCMOpenSSHTransportProtection>(keys);
    }};

} // namespace vornhale::ssh
