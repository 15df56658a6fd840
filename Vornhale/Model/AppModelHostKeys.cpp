// The host-key steps of a storage configuration. Only SSH servers have host keys, and this
// build makes none yet, so every configuration comes back as it is.
#include "Vornhale/Model/AppModel.hpp"

namespace vornhale {

std::pair<std::string, std::string> AppModel::ownSSHKeyPair() {
    throw Error("Vornhale's own SSH key is not in this build yet.");
}

ProviderConfig AppModel::pinCachedHostKey(const ProviderConfig& config) const { return config; }

ProviderConfig AppModel::pinHostKey(const ProviderConfig& config, std::stop_token) { return config; }

} // namespace vornhale
