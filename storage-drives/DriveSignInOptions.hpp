#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/ProviderConfig.hpp"
#include "storage/ProviderQuota.hpp"

namespace vornhale::drives {

// What a OneDrive sign-in asks for: the application's own folder, or the whole drive.
enum class OneDriveAccess { appFolder, fullDrive };

// "appFolder", "fullDrive": the raw text kept in the storage's "access" setting.
std::string toString(OneDriveAccess access);
// Exactly one of the two texts, letter case included.
std::optional<OneDriveAccess> oneDriveAccessFromString(std::string_view text);

// How a browser sign-in runs.
struct DriveSignInOptions {
    double timeout = 300;                                      // seconds to wait for the browser's redirect
    OneDriveAccess oneDriveAccess = OneDriveAccess::appFolder; // OneDrive only
    std::optional<std::string> loginHint;                      // sent only when not empty
    // The storages already configured: one of the same kind signed in to the same account
    // (its "account" setting, letter case aside) is the storage the sign-in is for.
    std::vector<ProviderConfig> accounts;
};

// The account a sign-in reached.
struct DriveAccount {
    std::optional<std::string> email; // a service may name none
    std::optional<std::string> displayName;
    ProviderQuota quota;
};

} // namespace vornhale::drives
