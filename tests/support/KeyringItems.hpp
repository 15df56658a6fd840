#pragma once

#include <string>
#include <vector>

#include "core/config/KeychainSecretStore.hpp"

namespace vornhale::testing {

// The names of the store's items whose value holds `text`: what a test's peer handed out,
// found among the items other runs keep in the same keyring.
inline std::vector<std::string> itemsHolding(const KeychainSecretStore& store, const std::string& text) {
    std::vector<std::string> found;
    for (const auto& name : store.names()) {
        const auto value = store.secret(name);
        if (value && value->find(text) != std::string::npos) found.push_back(name);
    }
    return found;
}

} // namespace vornhale::testing
