#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/config/VornhalePaths.hpp"
#include "storage/SecretStore.hpp"

namespace vornhale {

// Storage secrets as generic passwords in the user's keyring, one item per secret name,
// all under one service and the deliverables' shared access group. A keyring that cannot
// be reached is a ProviderError::other, never an absent secret; nothing falls back to a file.
class KeychainSecretStore : public SecretStore {
public:
    static constexpr std::string_view defaultService = "app.kelvo.vornhale";

    explicit KeychainSecretStore(std::string service = std::string(defaultService),
                                 std::optional<std::string> accessGroup = std::string(VornhalePaths::keychainGroup))
        : service_(std::move(service)), accessGroup_(std::move(accessGroup)) {}

    std::optional<std::string> secret(const std::string& name) const override;
    void setSecret(const std::optional<std::string>& value, const std::string& name) override;
    // The name of every item of this service and group, in text order.
    std::vector<std::string> names() const;

    const std::string& service() const { return service_; }
    const std::optional<std::string>& accessGroup() const { return accessGroup_; }

private:
    std::string service_;
    std::optional<std::string> accessGroup_;
};

} // namespace vornhale
