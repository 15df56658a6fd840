#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "storage/ProviderConfig.hpp"
#include "storage/ProviderKind.hpp"

namespace vornhale::drives {

struct DriveEnvironment;

// The drive services a storage can sign in to.
enum class DriveService { googleDrive, oneDrive };

inline constexpr std::array<DriveService, 2> allDriveServices = {DriveService::googleDrive, DriveService::oneDrive};

// "googleDrive", "oneDrive".
std::string toString(DriveService service);
// Exactly one of the two texts, case-sensitive.
std::optional<DriveService> driveServiceFromString(std::string_view text);
ProviderKind kindOf(DriveService service);
// The name in messages: "Google Drive", "OneDrive".
std::string displayName(DriveService service);
// The "clientID" setting; ProviderError::invalidConfiguration ("Sign in to <name> to use
// this storage.") when it is missing or empty.
const std::string& requiredClientID(const ProviderConfig& config, DriveService service);
// A setting's value, empty when it is missing.
std::string settingOf(const ProviderConfig& config, const std::string& key);
// The service's endpoints, made once per process.
const DriveEnvironment& environmentOf(DriveService service);

} // namespace vornhale::drives
