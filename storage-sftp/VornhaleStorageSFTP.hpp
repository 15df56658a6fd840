#pragma once

#include <string>

#include "storage/ProviderRegistry.hpp"

namespace vornhale {

// The SFTP storage module's operations that need no storage.
namespace VornhaleStorageSFTP {

// Records the factory of the "sftp" kind, replacing an earlier one.
void registerIn(ProviderRegistry& registry);

struct FetchedHostKey {
    std::string key;          // "type base64", no comment
    std::string fingerprint;  // "SHA256:..."
};
// The server's host key, taken during the key exchange without signing in. Throws ProviderError.
FetchedHostKey fetchHostKey(const std::string& host, int port);

// The fingerprint of a host-key or public-key text in any form a saved host key may take.
// Throws the saved host key's ProviderError::invalidConfiguration.
std::string fingerprint(const std::string& hostKeyText);

} // namespace VornhaleStorageSFTP
} // namespace vornhale
