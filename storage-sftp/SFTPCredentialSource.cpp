/*
 * Gathers what a connection attempt signs in with: credentials reads the password and key text
 * from the secret store on each call and has parsedKey turn the text into keys. The lock guards
 * only the remembered key, so several openings may call in at once. Failures leave as
 * ProviderError with a text for the user.
 */
#include "storage-sftp/SFTPCredentialSource.hpp"

#include <exception>

#include "platform/Sha256.hpp"
#include "storage-sftp/PrivateKeyError.hpp"
#include "storage/ProviderError.hpp"

namespace vornhale {

SFTPCredentialSource::SFTPCredentialSource(ProviderConfig config, std::shared_ptr<const SecretStore> secrets,
                                           std::string username)
    : config_(std::move(config)), secrets_(std::move(secrets)), username_(std::move(username)) {}

std::optional<std::string> SFTPCredentialSource::secret(const std::string& name) const {
    std::optional<std::string> value;
    try {
        value = secrets_->secret(config_.secretName(name));
    } catch (const std::exception& error) {
        throw ProviderError::other(std::string("The saved sign-in details could not be read: ") + error.what());
    }
    // An empty saved value counts as absent, so credentials needs to test for presence only.
    if (value && value->empty()) return std::nullopt;
    return value;
}

// The digest identifies key and passphrase together without keeping either text for the
// comparison. The zero byte between them keeps the pairs "ab", "c" and "a", "bc" apart, and needs
// its explicit length because a C string would end before it. Only a successful parse is
// remembered.
UserPrivateKey SFTPCredentialSource::parsedKey(const std::string& text, const std::optional<std::string>& passphrase) {
    Sha256 hasher;
    hasher.update(text);
    hasher.update(std::string_view("\0", 1));
    hasher.update(passphrase.value_or(""));
    auto digest = hasher.finish();
    {
        std::lock_guard guard(lock_);
        if (parsed_ && parsed_->first == digest) return parsed_->second;
    }
    // Parsed outside the lock: a key derivation may take long, and other openings must not wait on it.
    try {
        auto key = UserPrivateKey::read(text, passphrase);
        std::lock_guard guard(lock_);
        parsed_.emplace(digest, key);
        return key;
    } catch (const PrivateKeyError& error) {
        switch (error.code()) {
        case PrivateKeyError::Code::passphraseRequired:
            throw ProviderError::unauthorized("The private key is protected by a passphrase. Enter the passphrase.");
        case PrivateKeyError::Code::wrongPassphrase:
            throw ProviderError::unauthorized("The passphrase does not unlock the private key.");
        case PrivateKeyError::Code::unsupported:
        case PrivateKeyError::Code::malformed:
            break;
        }
        throw ProviderError::invalidConfiguration(error.what());
    }
}

// A key that cannot be read fails the sign-in even when a password is saved. With both present,
// both are handed on.
SSHCredentials SFTPCredentialSource::credentials() {
    auto password = secret("password");
    auto keyText = secret("privateKey");
    std::vector<ssh::SSHPrivateKey> keys;
    if (keyText) keys = parsedKey(*keyText, secret("passphrase")).offers;
    if (!password && keys.empty())
        throw ProviderError::unauthorized("Enter a password or a private key for " + username_ + ".");
    return SSHCredentials{username_, std::move(keys), std::move(password)};
}

} // namespace vornhale
