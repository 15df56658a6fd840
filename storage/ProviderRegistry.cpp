/*
 * Keeps the table of factories and makes providers from it. The constructor enters the local
 * folder first, so later registrations can replace it. Lookup and registration share lock_, while
 * the factory call runs after it is released.
 */
#include "storage/ProviderRegistry.hpp"

#include <stdexcept>
#include <utility>

#include "storage/LocalFolderProvider.hpp"

namespace vornhale {

ProviderRegistry::ProviderRegistry() {
    // The local folder needs no module and no secrets.
    factories_.emplace(
        ProviderKind::localFolder,
        [](const ProviderConfig& config, std::shared_ptr<SecretStore>) -> std::shared_ptr<StorageProvider> {
            return std::make_shared<LocalFolderProvider>(config);
        });
}

ProviderRegistry& ProviderRegistry::shared() {
    static ProviderRegistry registry;
    return registry;
}

void ProviderRegistry::registerFactory(ProviderKind kind, ProviderFactory factory) {
    std::lock_guard guard(lock_);
    factories_.insert_or_assign(kind, std::move(factory));
}

std::shared_ptr<StorageProvider> ProviderRegistry::makeProvider(const ProviderConfig& config,
                                                                std::shared_ptr<SecretStore> secrets) const {
    // A copy, so that a registration replacing the entry meanwhile cannot destroy the function
    // being called.
    ProviderFactory factory;
    {
        std::lock_guard guard(lock_);
        auto it = factories_.find(config.kind);
        if (it != factories_.end()) factory = it->second;
    }
    // An empty function registered for a kind ends here too.
    if (!factory)
        throw ProviderError::invalidConfiguration("This build cannot use " + toString(config.kind) + " storage.");
    // Outside the lock: a factory may be slow, block, or use the registry itself.
    auto provider = factory(config, std::move(secrets));
    // A null result breaks the factory's contract, so it is a logic_error and not a ProviderError.
    if (!provider) throw std::logic_error("the " + toString(config.kind) + " factory made no provider");
    return provider;
}

} // namespace vornhale
