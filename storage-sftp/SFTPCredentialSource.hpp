#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "VornhaleSSH/SSHPrivateKey.hpp"
#include "storage-sftp/UserPrivateKey.hpp"
#include "storage/ProviderConfig.hpp"
#include "storage/SecretStore.hpp"

namespace vornhale {

// What one connection attempt signs in with.
struct SSHCredentials {
    std::string username;
    std::vector<ssh::SSHPrivateKey> keys;  // the parsed key's offers, in order; empty without a key
    std::optional<std::string> password;
};

// Reads a storage's sign-in secrets afresh for every connection and keeps the last parsed
// private key, so that an unchanged key and passphrase are not derived again.
class SFTPCredentialSource {
public:
    SFTPCredentialSource(ProviderConfig config, std::shared_ptr<const SecretStore> secrets, std::string username);

    // Throws ProviderError. Runs the key derivation on the calling thread when the key changed.
    SSHCredentials credentials();

private:
    std::optional<std::string> secret(const std::string& name) const;
    UserPrivateKey parsedKey(const std::string& text, const std::optional<std::string>& passphrase);

    ProviderConfig config_;
    std::shared_ptr<const SecretStore> secrets_;
    std::string username_;
    std::mutex lock_;
    std::optional<std::pair<std::array<std::uint8_t, 32>, UserPrivateKey>> parsed_;
};

} // namespace vornhale
