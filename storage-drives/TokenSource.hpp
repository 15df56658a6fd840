#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "storage-drives/DriveService.hpp"
#include "storage-drives/SharedResult.hpp"
#include "storage-drives/StoredAccessToken.hpp"
#include "storage/ProviderConfig.hpp"
#include "storage/ProviderError.hpp"
#include "storage/SecretStore.hpp"

namespace vornhale::drives {

class HTTPClient;
class OAuthFailure;

// Keeps a drive storage signed in: hands out its access token while usable, else takes
// the keychain's (another process may have refreshed it), else refreshes at the token
// endpoint. Callers that need a token at once share one refresh, which runs on a thread
// the source holds; a caller's stop ends only its own wait. Token sources of one storage
// meet only in its keychain secrets. No token, form or answer is ever logged.
class TokenSource {
public:
    TokenSource(DriveService service, std::string clientID, std::string tokenURL, SecretStore& secrets,
                ProviderConfig config, HTTPClient& http);
    ~TokenSource();
    TokenSource(const TokenSource&) = delete;
    TokenSource& operator=(const TokenSource&) = delete;

    // A usable access token other than `rejecting` (one the service has just refused).
    std::string accessToken(const std::optional<std::string>& rejecting = std::nullopt, std::stop_token stop = {});

    // "<name> no longer accepts this sign-in. Sign in to <name> again."
    std::string expiredSignInMessage() const;
    // The storage error for an OAuth error of the token endpoint.
    ProviderError providerError(const OAuthFailure& failure) const;

    std::optional<StoredAccessToken> cached() const;

private:
    StoredAccessToken loadOrRefresh(const std::optional<std::string>& rejecting, std::stop_token stop);
    std::optional<std::string> storedRefreshToken();
    StoredAccessToken refresh(const std::string& refreshToken, std::stop_token stop);
    void keepRefreshToken(const std::string& sent, const std::optional<std::string>& received);

    const DriveService service_;
    const std::string clientID_;
    const std::string tokenURL_;
    SecretStore& secrets_;
    const ProviderConfig config_;
    HTTPClient& http_;

    mutable std::mutex lock_;
    std::optional<StoredAccessToken> cached_;
    std::shared_ptr<SharedResult<StoredAccessToken>> refreshing_;

    // A rotated refresh token the store would not take, kept while the store still holds
    // the one it replaced; touched only by the refresh, one at a time.
    struct UnsavedRotation {
        std::string replaced;
        std::string newest;
    };
    std::optional<UnsavedRotation> unsaved_;
    bool noticedUnsaved_ = false;

    std::jthread refresher_; // last: it stops and joins before the fields it uses go
};

} // namespace vornhale::drives
