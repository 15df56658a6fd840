#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "storage/ProviderConfig.hpp"
#include "storage/SecretStore.hpp"
#include "storage/StorageProvider.hpp"

namespace vornhale {

// Makes a provider (not yet connected) from a configuration and the store of
// its secrets; throws what the configuration or the secrets make impossible.
// Called on any thread, outside the registry's lock.
using ProviderFactory =
    std::function<std::shared_ptr<StorageProvider>(const ProviderConfig& config, std::shared_ptr<SecretStore> secrets)>;

// The process's table from storage kind to factory. The local-folder kind is
// built in; each storage module registers its own kinds once at start.
class ProviderRegistry {
public:
    // The one registry of the process, made on first use.
    static ProviderRegistry& shared();

    // Replaces any factory registered earlier for the kind, the built-in one included.
    void registerFactory(ProviderKind kind, ProviderFactory factory);

    // A new, unconnected provider for the configuration. Throws
    // ProviderError::invalidConfiguration "This build cannot use <kind> storage."
    // when no factory is registered for its kind; a factory's own failure
    // passes through unchanged. `secrets` is never null.
    std::shared_ptr<StorageProvider> makeProvider(const ProviderConfig& config,
                                                  std::shared_ptr<SecretStore> secrets) const;

    ProviderRegistry(const ProviderRegistry&) = delete;
    ProviderRegistry& operator=(const ProviderRegistry&) = delete;

private:
    ProviderRegistry();

    mutable std::mutex lock_;
    std::map<ProviderKind, ProviderFactory> factories_;
};

} // namespace vornhale
