#pragma once

#include <optional>
#include <string>

namespace vornhale {

// Where storage credentials live, by the names ProviderConfig::secretName
// gives. Implementations are shared between threads and must be safe to call
// from several at once.
class SecretStore {
public:
    virtual ~SecretStore() = default;

    // The secret under the name, or nothing when the store holds none.
    virtual std::optional<std::string> secret(const std::string& name) const = 0;

    // Stores the value under the name; an absent value removes the entry.
    virtual void setSecret(const std::optional<std::string>& value, const std::string& name) = 0;
};

} // namespace vornhale
