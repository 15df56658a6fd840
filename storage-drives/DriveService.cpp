#include "storage-drives/DriveService.hpp"

#include "storage-drives/DriveEnvironment.hpp"

namespace vornhale::drives {

std::string toString(DriveService service) { return service == DriveService::googleDrive ? "googleDrive" : "oneDrive"; }

std::optional<DriveService> driveServiceFromString(std::string_view text) {
    for (auto service : allDriveServices)
        if (toString(service) == text) return service;
    return std::nullopt;
}

ProviderKind kindOf(DriveService service) {
    return service == DriveService::googleDrive ? ProviderKind::googleDrive : ProviderKind::oneDrive;
}

std::string displayName(DriveService service) { return service == DriveService::googleDrive ? "Google Drive" : "OneDrive"; }

const DriveEnvironment& environmentOf(DriveService service) {
    return service == DriveService::googleDrive ? DriveEnvironment::googleDrive() : DriveEnvironment::oneDrive();
}

} // namespace vornhale::drives
