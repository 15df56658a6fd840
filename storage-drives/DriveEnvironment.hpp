#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vornhale::drives {

// The three endpoints of a drive service.
struct DriveEnvironment {
    std::string authorizationURL;
    std::string tokenURL;
    std::string apiBaseURL;

    bool operator==(const DriveEnvironment&) const = default;

    // The public endpoints, unless VORNHALE_GOOGLE_DRIVE_ORIGINS / VORNHALE_ONEDRIVE_ORIGINS
    // (test-only) name three other origins; read once per process.
    static const DriveEnvironment& googleDrive();
    static const DriveEnvironment& oneDrive();

    // The public endpoints themselves.
    static DriveEnvironment publicGoogleDrive();
    static DriveEnvironment publicOneDrive();

    // `base` with its hosts replaced by three space-separated origins (authorization, token,
    // API: scheme://host[:port]) and its paths kept. Nothing for a malformed list, a scheme
    // other than http and https, or plain http to a host that is not loopback.
    static std::optional<DriveEnvironment> withOrigins(const DriveEnvironment& base, std::string_view origins);
};

} // namespace vornhale::drives
