/*
 * Hands out access tokens from memory, from the secret store or from a refresh request, tried in
 * that order. Callers of accessToken that find no usable token share one background thread, which
 * runs loadOrRefresh and publishes its outcome to them all. lock_ guards the cached token and the
 * running refresh, while unsaved_ is used on that thread without the lock and relies on one
 * refresh running at a time. A new refresh token that cannot be stored is held in memory until a
 * later refresh manages to store it.
 */
#include "storage-drives/TokenSource.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/Log.hpp"
#include "storage-drives/HTTPClient.hpp"
#include "storage-drives/OAuthRequests.hpp"

namespace vornhale::drives {

namespace {

const Logger logger("app.kelvo.vornhale", "drives");

// The service no longer accepts the sign-in.
constexpr std::array<std::string_view, 4> lostGrantCodes = {"invalid_grant", "interaction_required", "consent_required",
                                                            "login_required"};

bool isLostGrant(const std::string& code) {
    return std::find(lostGrantCodes.begin(), lostGrantCodes.end(), code) != lostGrantCodes.end();
}

ProviderError unreadableSignIn(const std::exception& e) {
    return ProviderError::unavailable(std::string("The saved sign-in cannot be read: ") + e.what());
}

} // namespace

TokenSource::TokenSource(DriveService service, std::string clientID, std::string tokenURL, SecretStore& secrets,
                         ProviderConfig config, HTTPClient& http)
    : service_(service), clientID_(std::move(clientID)), tokenURL_(std::move(tokenURL)), secrets_(secrets),
      config_(std::move(config)), http_(http) {}

// Destroying a jthread requests its stop and joins it, so the members the refresh uses have to
// outlive refresher_.
TokenSource::~TokenSource() = default;

std::optional<StoredAccessToken> TokenSource::cached() const {
    std::lock_guard guard(lock_);
    return cached_;
}

std::string TokenSource::accessToken(const std::optional<std::string>& rejecting, std::stop_token stop) {
    std::shared_ptr<SharedResult<StoredAccessToken>> pending;
    {
        std::lock_guard guard(lock_);
        // rejecting names a token the service has refused, so a match is passed over even if its
        // expiry looks good. If the cache already holds a different usable token, that one is
        // returned without a refresh.
        if (cached_ && cached_->usable(StoredAccessToken::now()) && (!rejecting || *rejecting != cached_->token))
            return cached_->token;
        if (!refreshing_) {
            refreshing_ = std::make_shared<SharedResult<StoredAccessToken>>();
            // The previous refresh cleared refreshing_ as its last use of this object.
            if (refresher_.joinable()) refresher_.join();
            // The refresh listens to its thread's own stop token, so a caller that stops waiting
            // does not end it for the others. The lambda holds the result itself because
            // refreshing_ is cleared before the waiters are told.
            refresher_ = std::jthread([this, rejecting, result = refreshing_](std::stop_token own) {
                try {
                    auto token = loadOrRefresh(rejecting, own);
                    {
                        // Both change under one lock, so a new caller finds either the running
                        // refresh or its token and does not start a second one in between.
                        std::lock_guard g(lock_);
                        cached_ = token;
                        refreshing_.reset();
                    }
                    result->succeed(token);
                } catch (...) {
                    {
                        // Clearing it lets the next call try again instead of joining a refresh
                        // that has failed.
                        std::lock_guard g(lock_);
                        refreshing_.reset();
                    }
                    result->fail(std::current_exception());
                }
            });
        }
        pending = refreshing_;
    }
    // Waits with lock_ released, as the thread needs it to publish the token.
    return pending->wait(stop).token;
}

std::string TokenSource::expiredSignInMessage() const {
    auto name = displayName(service_);
    return name + " no longer accepts this sign-in. Sign in to " + name + " again.";
}

// The code is weighed before the status: "invalid_grant" means signing in again whatever the
// status, while an unlisted code is unavailable with a 503 and other with a 400.
ProviderError TokenSource::providerError(const OAuthFailure& failure) const {
    const auto& code = failure.code();
    if (isLostGrant(code)) return ProviderError::unauthorized(expiredSignInMessage());
    if (code == "invalid_client" || code == "unauthorized_client")
        return ProviderError::invalidConfiguration(displayName(service_) +
                                                   " does not accept Vornhale's client registration: " + failure.detail());
    if (code == "temporarily_unavailable" || code == "server_error" || failure.status() >= 500)
        return ProviderError::unavailable(failure.detail());
    return ProviderError::other(failure.detail());
}

StoredAccessToken TokenSource::loadOrRefresh(const std::optional<std::string>& rejecting, std::stop_token stop) {
    std::optional<std::string> stored;
    try {
        stored = secrets_.secret(config_.secretName("accessToken"));
    } catch (const std::exception& e) {
        // Only a copy: a refresh stands in for it.
        logger.notice("The stored access token of {} cannot be read, so it is refreshed: {}", config_.id, e.what());
    }
    // The stored copy may come from another process, and it has to pass the same expiry and
    // rejection tests as the cached one.
    if (auto token = StoredAccessToken::fromJsonText(stored))
        if (token->usable(StoredAccessToken::now()) && (!rejecting || *rejecting != token->token)) return *token;

    auto refreshToken = storedRefreshToken();
    if (!refreshToken)
        throw ProviderError::unauthorized("Sign in to " + displayName(service_) + " to use this storage.");
    try {
        return refresh(*refreshToken, stop);
    } catch (const OAuthFailure& failure) {
        if (!isLostGrant(failure.code())) throw providerError(failure);
        // Another process may have rotated the refresh token meanwhile.
        auto now = storedRefreshToken();
        // With no other token to try, the sign-in is lost. A different one gets a single further
        // attempt.
        if (!now || *now == *refreshToken) throw ProviderError::unauthorized(expiredSignInMessage());
        try {
            return refresh(*now, stop);
        } catch (const OAuthFailure& again) {
            throw providerError(again);
        }
    }
}

std::optional<std::string> TokenSource::storedRefreshToken() {
    std::optional<std::string> stored;
    try {
        stored = secrets_.secret(config_.secretName("refreshToken"));
    } catch (const std::exception& e) {
        throw unreadableSignIn(e);
    }
    if (unsaved_) {
        // While the store still holds the token the newest replaced, the newest is the one
        // the service accepts; anything else there was written since and wins.
        if (stored && *stored == unsaved_->replaced) return unsaved_->newest;
        unsaved_.reset();
    }
    if (!stored || stored->empty()) return std::nullopt;
    return stored;
}

StoredAccessToken TokenSource::refresh(const std::string& refreshToken, std::stop_token stop) {
    std::optional<std::string> clientSecret;
    try {
        clientSecret = secrets_.secret(config_.secretName("clientSecret"));
    } catch (const std::exception& e) {
        // Refreshing without it would turn a passing keychain fault into a lasting
        // client-registration error.
        throw unreadableSignIn(e);
    }
    FormPairs form = {{"grant_type", "refresh_token"}, {"refresh_token", refreshToken}, {"client_id", clientID_}};
    if (clientSecret && !clientSecret->empty()) form.emplace_back("client_secret", *clientSecret);

    auto reply = OAuthRequests::tokenRequest(form, tokenURL_, http_, stop);
    // The expiry counts from the arrival of the reply. A lifetime of 3600 seconds is handed out
    // for just under 3540, given the margin of 60.
    StoredAccessToken token{reply.accessToken,
                            StoredAccessToken::now() +
                                (reply.expiresIn ? static_cast<double>(*reply.expiresIn) : StoredAccessToken::defaultLifetime)};
    // A failed write is only logged, since the token still serves this process from memory.
    try {
        secrets_.setSecret(token.jsonText(), config_.secretName("accessToken"));
    } catch (const std::exception& e) {
        logger.notice("The new access token of {} cannot be stored; other processes refresh on their own: {}", config_.id,
                      e.what());
    }
    keepRefreshToken(refreshToken, reply.refreshToken);
    return token;
}

void TokenSource::keepRefreshToken(const std::string& sent, const std::optional<std::string>& received) {
    std::optional<std::string> toStore;
    // A reply without a new refresh token leaves the sent one in force, so there is something to
    // store only if that one is still unsaved.
    if (received && !received->empty() && *received != sent) toStore = *received;
    else if (unsaved_ && unsaved_->newest == sent) toStore = sent; // not stored yet: try again
    if (!toStore) return;
    try {
        secrets_.setSecret(*toStore, config_.secretName("refreshToken"));
        unsaved_.reset();
    } catch (const std::exception& e) {
        // Keeps the token the store still holds. If A to B and then B to C both fail to save, the
        // record is A and C; with B in place of A, storedRefreshToken would take the stored A for
        // a newer sign-in.
        std::string replaced = unsaved_ ? unsaved_->replaced : sent;
        unsaved_ = UnsavedRotation{replaced, *toStore};
        // Logged once per object, though each later refresh may fail to store again.
        if (!noticedUnsaved_) {
            noticedUnsaved_ = true;
            logger.notice("The rotated refresh token of {} cannot be stored; it is kept in memory and stored at the "
                          "next refresh: {}",
                          config_.id, e.what());
        }
    }
}

} // namespace vornhale::drives
