#pragma once

#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "storage-drives/DriveEnvironment.hpp"
#include "storage-drives/DriveService.hpp"
#include "storage-drives/DriveSignInOptions.hpp"
#include "storage-drives/OAuthClient.hpp"
#include "storage-drives/OAuthRequests.hpp"
#include "storage-drives/VornhaleStorageDrives.hpp"
#include "storage/MemorySecretStore.hpp"

namespace vornhale::drives {

// The browser sign-in against one environment: PKCE and state, the loopback receiver, the
// authorization address handed to the browser, the code exchange, the account read from a
// storage built on the new tokens held in memory, and only then the caller's secrets and
// configuration. The address, the redirect's query and the token answer are never logged
// nor put into an error.
struct DriveSignInFlow {
    static DriveAccount run(DriveService service, const OAuthClient& client, ProviderConfig& config,
                            SecretStore& secrets, const DriveSignInOptions& options,
                            const VornhaleStorageDrives::OpenURL& openURL, const DriveEnvironment& environment,
                            std::stop_token stop = {});

    // The configuration with the sign-in's settings and a memory store holding its secrets
    // under that configuration's names; the access token expires `expires_in` (else 3600)
    // seconds after `now`.
    struct Staged {
        ProviderConfig config;
        std::shared_ptr<MemorySecretStore> secrets;
    };
    static Staged stageCredentials(const ProviderConfig& config, const OAuthClient& client, DriveService service,
                                   OneDriveAccess access, const std::string& refreshToken, const TokenResponse& tokens,
                                   double now);

    // The authorization request's address: the endpoint without trailing slashes, "?" and
    // the items in the order the services are sent them.
    static std::string authorizationURL(DriveService service, const std::string& endpoint, const std::string& clientID,
                                        const std::string& redirectURI, const std::string& state,
                                        const std::string& challenge, const DriveSignInOptions& options);

    // The "email" claim of an OpenID Connect ID token; nothing for anything else.
    static std::optional<std::string> emailFromIDToken(const std::string& idToken);
    // The settings' "account" is the address, letter case aside; false when either is missing.
    static bool accountMatches(const std::map<std::string, std::string>& settings,
                               const std::optional<std::string>& email);
};

} // namespace vornhale::drives
