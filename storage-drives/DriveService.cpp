/*
 * Ties each drive service to its texts, provider kind, endpoints and settings. Each two-way choice
 * tests for googleDrive and treats the rest as OneDrive, so a further service needs its own branch
 * in all of them.
 */
#include "storage-drives/DriveService.hpp"

#include "storage-drives/DriveEnvironment.hpp"
#include "storage/ProviderError.hpp"

namespace vornhale::drives {

std::string toString(DriveService service) { return service == DriveService::googleDrive ? "googleDrive" : "oneDrive"; }

// Compares against toString, so both directions share one spelling; "onedrive" matches neither
// text and gives nothing.
std::optional<DriveService> driveServiceFromString(std::string_view text) {
    for (auto service : allDriveServices)
        if (toString(service) == text) return service;
    return std::nullopt;
}

ProviderKind kindOf(DriveService service) {
    return service == DriveService::googleDrive ? ProviderKind::googleDrive : ProviderKind::oneDrive;
}

std::string displayName(DriveService service) { return service == DriveService::googleDrive ? "Google Drive" : "OneDrive"; }

// The reference points into config.settings: it holds only while config lives and the entry stays.
const std::string& requiredClientID(const ProviderConfig& config, DriveService service) {
    auto found = config.settings.find("clientID");
    if (found == config.settings.end() || found->second.empty())
        throw ProviderError::invalidConfiguration("Sign in to " + displayName(service) + " to use this storage.");
    return found->second;
}

// Returns a copy, and a missing setting looks the same as an empty one.
std::string settingOf(const ProviderConfig& config, const std::string& key) {
    auto found = config.settings.find(key);
    return found == config.settings.end() ? std::string() : found->second;
}

const DriveEnvironment& environmentOf(DriveService service) {
    return service == DriveService::googleDrive ? DriveEnvironment::googleDrive() : DriveEnvironment::oneDrive();
}

} // namespace vornhale::drives
