#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include "storage-drives/DriveService.hpp"
#include "storage-drives/DriveSignInOptions.hpp"
#include "storage-drives/OAuthClient.hpp"
#include "storage/ProviderConfig.hpp"
#include "storage/ProviderRegistry.hpp"
#include "storage/SecretStore.hpp"

namespace vornhale::drives {

// The drive storage module: its kinds and their factories, the browser sign-in and the
// forgetting of what a sign-in stored.
struct VornhaleStorageDrives {
    // Opens an address in the user's browser; called once, on the signing-in thread, and
    // not waited for.
    using OpenURL = std::function<void(const std::string& url)>;

    // The secrets a sign-in stores, each under ProviderConfig::secretName.
    static constexpr const char* credentialNames[] = {"refreshToken", "accessToken", "clientSecret"};

    // Records the factories of the Google Drive and OneDrive kinds, in that order,
    // replacing earlier ones, so calling it again is harmless.
    static void registerIn(ProviderRegistry& registry);

    // The browser sign-in of `config` to the service at its endpoints of this process.
    // Blocks until the browser comes back, the options' timeout passes or `stop` is asked
    // (OperationCancelled). On success the tokens (and Google's client secret) are in
    // `secrets` under the final configuration's secret names and `config` is that final
    // configuration: the one given, the storage of `options.accounts` that holds the
    // account, or a new one when the given one was signed in to another account. Nothing
    // reaches `secrets` or `config` before the storage answered. Throws
    // ProviderError::invalidConfiguration (another kind, no client ID), DriveSignInError,
    // the storage's and the secret store's errors.
    static DriveAccount signIn(DriveService service, const OAuthClient& client, ProviderConfig& config,
                               SecretStore& secrets, const DriveSignInOptions& options, const OpenURL& openURL,
                               std::stop_token stop = {});

    // Removes "refreshToken", "accessToken" and "clientSecret" of the storage, in that
    // order; the first failure of the store ends it. Absent secrets are no error.
    static void forgetCredentials(const ProviderConfig& config, SecretStore& secrets);
};

} // namespace vornhale::drives
