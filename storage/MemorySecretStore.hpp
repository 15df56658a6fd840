#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "storage/SecretStore.hpp"

namespace vornhale {

// Secrets of a storage being tried out before it is saved. Held in memory
// only, never written anywhere; neither operation fails.
class MemorySecretStore : public SecretStore {
public:
    explicit MemorySecretStore(std::map<std::string, std::string> values = {});

    std::optional<std::string> secret(const std::string& name) const override;
    void setSecret(const std::optional<std::string>& value, const std::string& name) override;

private:
    mutable std::mutex lock_;
    std::map<std::string, std::string> values_;
};

} // namespace vornhale
