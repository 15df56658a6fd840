#pragma once

#include <optional>
#include <string>

#include "storage/SecretStore.hpp"

namespace vornhale {

// One stored secret, or none; a store that cannot be read is
// ProviderError::unavailable, since the keychain may answer again later.
std::optional<std::string> readSecret(const std::string& name, const SecretStore& store);

} // namespace vornhale
