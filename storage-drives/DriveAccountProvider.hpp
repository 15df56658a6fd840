#pragma once

#include <map>
#include <optional>
#include <stop_token>
#include <string>

#include "storage/StorageProvider.hpp"

namespace vornhale::drives {

// Who a drive storage is signed in as, as far as the service tells.
struct DriveAccountIdentity {
    std::optional<std::string> email;
    std::optional<std::string> displayName;
    bool operator==(const DriveAccountIdentity&) const = default;
};

// What the sign-in asks of a freshly built drive storage.
class DriveAccountProvider : public StorageProvider {
public:
    virtual DriveAccountIdentity accountIdentity(std::stop_token stop = {}) = 0;
    // The settings the sign-in keeps for the storage: what the provider found out.
    virtual std::map<std::string, std::string> settingsToStore(std::stop_token stop = {}) = 0;
};

} // namespace vornhale::drives
