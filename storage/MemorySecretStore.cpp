/*
 * Looks up and changes named secrets in one map, each access under the same mutex.
 */
#include "storage/MemorySecretStore.hpp"

#include <utility>

namespace vornhale {

MemorySecretStore::MemorySecretStore(Values values) : values_(std::move(values)) {}

std::optional<std::string> MemorySecretStore::secret(const std::string& name) const {
    std::lock_guard guard(lock_);
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    // The copy is made before the guard releases the lock.
    return it->second;
}

void MemorySecretStore::setSecret(const std::optional<std::string>& value, const std::string& name) {
    std::lock_guard guard(lock_);
    // An empty string is stored like any value; nullopt erases, and an unknown name is no error.
    if (value)
        values_[name] = *value;
    else
        values_.erase(name);
}

} // namespace vornhale
