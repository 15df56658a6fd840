#pragma once

#include <initializer_list>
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
    using Values = std::map<std::string, std::string>;

    MemorySecretStore() = default;
    explicit MemorySecretStore(Values values);
    MemorySecretStore(std::initializer_list<Values::value_type> values) : values_(values) {}

    std::optional<std::string> secret(const std::string& name) const override;
    void setSecret(const std::optional<std::string>& value, const std::string& name) override;

private:
    mutable std::mutex lock_;
    Values values_;
};

} // namespace vornhale
