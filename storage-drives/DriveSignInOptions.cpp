/*
 * Converts the OneDrive access choice to and from its setting text; parsing compares against
 * toString, so each spelling exists only once.
 */
#include "storage-drives/DriveSignInOptions.hpp"

namespace vornhale::drives {

std::string toString(OneDriveAccess access) { return access == OneDriveAccess::fullDrive ? "fullDrive" : "appFolder"; }

std::optional<OneDriveAccess> oneDriveAccessFromString(std::string_view text) {
    for (auto access : {OneDriveAccess::appFolder, OneDriveAccess::fullDrive})
        if (toString(access) == text) return access;
    return std::nullopt;
}

} // namespace vornhale::drives
