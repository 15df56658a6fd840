/*
 * Supplies the default list of two AES-GCM schemes, the 256-bit one first as the preferred; it is
 * built on the first call and shared by later ones.
 */
#include "VornhaleSSH/SSHTransportProtection.hpp"

#include "VornhaleSSH/AESGCM/AES128GCMOpenSSHTransportProtection.hpp"
#include "VornhaleSSH/AESGCM/AES256GCMOpenSSHTransportProtection.hpp"

namespace vornhale::ssh {

const std::vector<const SSHTransportProtection::Scheme*>& bundledTransportProtectionSchemes() {
    static const std::vector<const SSHTransportProtection::Scheme*> schemes = {
        &AES256GCMOpenSSHTransportProtection::scheme, &AES128GCMOpenSSHTransportProtection::scheme};
    return schemes;
}

} // namespace vornhale::ssh
