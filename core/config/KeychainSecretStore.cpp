/*
 * Passes each request to the Keychain functions with this store's service and access group, and
 * rethrows a KeychainError as ProviderError::other, keeping its message, so callers need not know
 * the keyring's own error type.
 */
#include "core/config/KeychainSecretStore.hpp"

#include "platform/Keychain.hpp"
#include "storage/ProviderError.hpp"

namespace vornhale {

std::optional<std::string> KeychainSecretStore::secret(const std::string& name) const {
    try {
        return Keychain::read({service_, name, accessGroup_});
    } catch (const KeychainError& e) {
        throw ProviderError::other(e.what());
    }
}

void KeychainSecretStore::setSecret(const std::optional<std::string>& value, const std::string& name) {
    try {
        // An empty string is still a value and is written; only an absent one removes the item.
        if (value)
            Keychain::write({service_, name, accessGroup_}, *value);
        else
            Keychain::remove({service_, name, accessGroup_});
    } catch (const KeychainError& e) {
        throw ProviderError::other(e.what());
    }
}

std::vector<std::string> KeychainSecretStore::names() const {
    try {
        return Keychain::accounts(service_, accessGroup_);
    } catch (const KeychainError& e) {
        throw ProviderError::other(e.what());
    }
}

} // namespace vornhale
