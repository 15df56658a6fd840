#pragma once

// Local-folder storages for engine tests: their entries, and the registry's way of making
// them, so that a test can hand the engine a wrapped storage it watches or steers.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/config/AppConfig.hpp"
#include "storage/LocalFolderProvider.hpp"
#include "storage/ProviderRegistry.hpp"

namespace vornhale::testing {

// The entry of a local-folder storage `id` kept in `folder`; named "Storage <id>" unless named.
inline ProviderEntry localFolderEntry(const std::string& id, const std::filesystem::path& folder,
                                      const std::string& name = "") {
    ProviderConfig config;
    config.id = id;
    config.kind = ProviderKind::localFolder;
    config.name = name.empty() ? "Storage " + id : name;
    config.settings = {{"path", folder.string()}};
    return ProviderEntry(config, ProviderBilling::included);
}

// Every engine of this test process gets its local-folder storages from `make`.
inline void makeLocalFolderStorages(std::function<std::shared_ptr<StorageProvider>(const ProviderConfig&)> make) {
    ProviderRegistry::shared().registerFactory(
        ProviderKind::localFolder,
        [make = std::move(make)](const ProviderConfig& config, std::shared_ptr<SecretStore>) { return make(config); });
}

// Back to plain local-folder storages, as the registry makes them by itself.
inline void makePlainLocalFolderStorages() {
    makeLocalFolderStorages([](const ProviderConfig& config) -> std::shared_ptr<StorageProvider> {
        return std::make_shared<LocalFolderProvider>(config);
    });
}

} // namespace vornhale::testing
