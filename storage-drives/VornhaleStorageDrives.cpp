#include "storage-drives/VornhaleStorageDrives.hpp"

#include "storage-drives/GoogleDriveProvider.hpp"
#include "storage-drives/OneDriveProvider.hpp"

namespace vornhale::drives {

void VornhaleStorageDrives::registerIn(ProviderRegistry& registry) {
    registry.registerFactory(ProviderKind::googleDrive, [](const ProviderConfig& config,
                                                           std::shared_ptr<SecretStore> secrets) {
        return std::make_shared<GoogleDriveProvider>(config, std::move(secrets));
    });
    registry.registerFactory(ProviderKind::oneDrive, [](const ProviderConfig& config,
                                                        std::shared_ptr<SecretStore> secrets) {
        return std::make_shared<OneDriveProvider>(config, std::move(secrets));
    });
}

} // namespace vornhale::drives
