/*
 * Looks up a secret and turns a std::exception from the store into a ProviderError that keeps the
 * store's message.
 */
#include "storage-http/ReadSecret.hpp"

#include <exception>

#include "storage/ProviderError.hpp"

namespace vornhale {

std::optional<std::string> readSecret(const std::string& name, const SecretStore& store) {
    try {
        return store.secret(name);
    } catch (const std::exception& e) {
        throw ProviderError::unavailable(std::string("The stored credentials could not be read: ") + e.what());
    }
}

} // namespace vornhale
