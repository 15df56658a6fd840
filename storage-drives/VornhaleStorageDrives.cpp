/*
 * Ties the Google Drive and OneDrive providers to the registry and gives the browser sign-in and
 * its undoing one way in. It keeps no state: providers belong to whoever asks the registry, and
 * secrets stay in the store passed in.
 */
#include "storage-drives/VornhaleStorageDrives.hpp"

#include "storage-drives/DriveSignInFlow.hpp"
#include "storage-drives/GoogleDriveProvider.hpp"
#include "storage-drives/OneDriveProvider.hpp"

namespace vornhale::drives {

void VornhaleStorageDrives::registerIn(ProviderRegistry& registry) {
    registry.registerFactory(ProviderKind::googleDrive, [](const ProviderConfig& config,
                                                           std::shared_ptr<SecretStore> secrets) {
        // Runs at each request for a provider, not at registration; the moved pointer gives the
        // new provider its own share in the store.
        return std::make_shared<GoogleDriveProvider>(config, std::move(secrets));
    });
    registry.registerFactory(ProviderKind::oneDrive, [](const ProviderConfig& config,
                                                        std::shared_ptr<SecretStore> secrets) {
        return std::make_shared<OneDriveProvider>(config, std::move(secrets));
    });
}

DriveAccount VornhaleStorageDrives::signIn(DriveService service, const OAuthClient& client, ProviderConfig& config,
                                           SecretStore& secrets, const DriveSignInOptions& options,
                                           const OpenURL& openURL, std::stop_token stop) {
    return DriveSignInFlow::run(service, client, config, secrets, options, openURL, environmentOf(service),
                                std::move(stop));
}

void VornhaleStorageDrives::forgetCredentials(const ProviderConfig& config, SecretStore& secrets) {
    // Setting no value removes the secret. If the store throws at "accessToken", "refreshToken" is
    // already gone and "clientSecret" stays, and a second call can finish the work.
    for (const auto& name : credentialNames) secrets.setSecret(std::nullopt, config.secretName(name));
}

} // namespace vornhale::drives
