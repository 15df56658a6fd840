#include "storage-drives/VornhaleStorageDrives.hpp"

#include "storage-drives/GoogleDriveProvider.hpp"

namespace vornhale::drives {

void VornhaleStorageDrives::registerIn(ProviderRegistry& registry) {
    registry.registerFactory(ProviderKind::googleDrive, [](const ProviderConfig& config,
                                                           std::shared_ptr<SecretStore> secrets) {
        return std::make_shared<GoogleDriveProvider>(config, std::move(secrets));
    });
}

} // namespace vornhale::drives
