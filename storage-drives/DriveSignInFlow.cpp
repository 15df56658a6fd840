/*
 * Signs a user in through the browser and turns the answer into a working storage configuration.
 * run drives the whole course: it starts the loopback receiver, opens the authorization address,
 * trades the returned code for tokens, stages them in a memory store, and asks a provider built on
 * that store who signed in. That identity decides which storage the tokens belong to, and a
 * different storage means staging again. The caller's secrets and config are written last, after
 * the provider has connected and reported its quota, so a failure before then leaves both as they
 * were.
 */
#include "storage-drives/DriveSignInFlow.hpp"

#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/Base64.hpp"
#include "platform/Text.hpp"
#include "platform/Uuid.hpp"
#include "storage-drives/DriveSignInError.hpp"
#include "storage-drives/FormEncoding.hpp"
#include "storage-drives/GoogleDriveProvider.hpp"
#include "storage-drives/HTTPClient.hpp"
#include "storage-drives/LoopbackRedirectReceiver.hpp"
#include "storage-drives/OneDriveProvider.hpp"
#include "storage-drives/StoredAccessToken.hpp"
#include "storage/ProviderError.hpp"
#include "storage/StorageProvider.hpp"

namespace vornhale::drives {

namespace {

constexpr const char* driveFileScope = "https://www.googleapis.com/auth/drive.file";
constexpr const char* missingPermissionText = "Vornhale needs the permission to see and manage the files it creates in "
                                              "Google Drive. Sign in again and leave it ticked.";

// Without the early return, a text of blanks alone would reach substr with npos and throw. For a
// space, "abc" and a newline, first is 1 and the last kept position 3, so the length is 3 - 1 + 1
// = 3.
std::string trimmedID(const std::string& text) {
    const char* blanks = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// A secret given as an empty text counts as none, so no empty client_secret is sent or staged.
bool hasSecret(const OAuthClient& client) { return client.clientSecret && !client.clientSecret->empty(); }

// The provider gets the same memory store that the Staged value holds, so run later copies out
// whatever that store contains by then.
std::shared_ptr<DriveAccountProvider> makeProvider(DriveService service, const ProviderConfig& config,
                                                   std::shared_ptr<SecretStore> secrets,
                                                   const DriveEnvironment& environment) {
    // The registered factories' tuning.
    if (service == DriveService::googleDrive)
        return std::make_shared<GoogleDriveProvider>(config, std::move(secrets), environment,
                                                     GoogleDriveProvider::Tuning{});
    return std::make_shared<OneDriveProvider>(config, std::move(secrets), environment, OneDriveProvider::Tuning{});
}

// Stops the receiver on every way out once it has started.
struct Stopping {
    // Declare this after the receiver, as run does: it is then destroyed first and the reference
    // is still valid.
    LoopbackRedirectReceiver& receiver;
    ~Stopping() { receiver.stop(); }
};

// Compares whole words of the space-separated list, so a scope that only begins with the wanted
// one does not count, and an empty text grants nothing.
bool grantsDriveFile(const std::string& scope) {
    std::istringstream parts(scope);
    for (std::string part; parts >> part;)
        if (part == driveFileScope) return true;
    return false;
}

void setOrErase(std::map<std::string, std::string>& settings, const std::string& key,
                const std::optional<std::string>& value) {
    if (value)
        settings[key] = *value;
    else
        settings.erase(key);
}

} // namespace

std::string DriveSignInFlow::authorizationURL(DriveService service, const std::string& endpoint,
                                              const std::string& clientID, const std::string& redirectURI,
                                              const std::string& state, const std::string& challenge,
                                              const DriveSignInOptions& options) {
    const bool google = service == DriveService::googleDrive;
    // "openid email" makes Google add an ID token to its answer, which run falls back on for the
    // address.
    std::string scope = std::string("openid email ") + driveFileScope;
    if (!google)
        scope = options.oneDriveAccess == OneDriveAccess::fullDrive
                    ? "Files.ReadWrite offline_access User.Read"
                    : "Files.ReadWrite.AppFolder offline_access User.Read";
    // Google gives a refresh token only for offline access, and reliably for an account that
    // agreed before only when consent is asked for again. OneDrive gets its own through the
    // offline_access scope. Without a refresh token, run ends in missingRefreshToken.
    FormPairs items{{"client_id", clientID},
                    {"response_type", "code"},
                    {"redirect_uri", redirectURI},
                    {"state", state},
                    {"code_challenge", challenge},
                    {"code_challenge_method", "S256"},
                    {"scope", scope},
                    google ? FormPairs::value_type{"access_type", "offline"}
                           : FormPairs::value_type{"response_mode", "query"},
                    {"prompt", google ? "consent" : "select_account"}};
    if (options.loginHint && !options.loginHint->empty()) items.emplace_back("login_hint", *options.loginHint);
    // An endpoint ending in "/authorize//" gives "/authorize?client_id=...".
    std::string base = endpoint;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "?" + formEncoded(items);
}

DriveSignInFlow::Staged DriveSignInFlow::stageCredentials(const ProviderConfig& config, const OAuthClient& client,
                                                          DriveService service, OneDriveAccess access,
                                                          const std::string& refreshToken, const TokenResponse& tokens,
                                                          double now) {
    // Works on a copy, so run can stage for one storage, learn the account, and stage again for
    // another.
    Staged staged{config, std::make_shared<MemorySecretStore>()};
    auto& settings = staged.config.settings;
    settings["clientID"] = client.clientID;
    if (service == DriveService::oneDrive) {
        settings["access"] = toString(access);
        // Both values describe the drive of an earlier sign-in, which may have been another
        // account or another kind of access.
        settings.erase("driveID");
        settings.erase("driveType");
    } else if (settingOf(staged.config, "folder").empty()) {
        // A folder the user has already set is kept; only a missing or empty one gets this
        // default.
        settings["folder"] = "Vornhale";
    }
    // With now at 1000, an expires_in of 600 gives an expiry of 1600 and a missing one 4600.
    const double lifetime =
        tokens.expiresIn ? static_cast<double>(*tokens.expiresIn) : StoredAccessToken::defaultLifetime;
    staged.secrets->setSecret(refreshToken, staged.config.secretName("refreshToken"));
    staged.secrets->setSecret(StoredAccessToken{tokens.accessToken, now + lifetime}.jsonText(),
                              staged.config.secretName("accessToken"));
    // Only a Google client's secret is staged for later use; for OneDrive it serves the code
    // exchange alone.
    if (service == DriveService::googleDrive && hasSecret(client))
        staged.secrets->setSecret(*client.clientSecret, staged.config.secretName("clientSecret"));
    return staged;
}

std::optional<std::string> DriveSignInFlow::emailFromIDToken(const std::string& idToken) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream pieces(idToken);
    while (std::getline(pieces, part, '.'))
        if (!part.empty()) parts.push_back(part);
    // An ID token is header, payload and signature joined by dots; the claims are in the second
    // part.
    if (parts.size() < 2) return std::nullopt;
    std::string payload = parts[1];
    // ID tokens use the URL alphabet of Base64 without padding, so both are put back before
    // decoding: a payload of 10 characters gets two "=" to reach 12.
    for (auto& c : payload) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (payload.size() % 4 != 0) payload += '=';
    const auto bytes = base64::decode(payload);
    if (!bytes) return std::nullopt;
    // With exceptions switched off, malformed JSON comes back as a discarded value and ends as "no
    // address" instead of failing the sign-in.
    const auto claims = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (claims.is_discarded() || !claims.is_object()) return std::nullopt;
    const auto email = claims.find("email");
    if (email == claims.end() || !email->is_string()) return std::nullopt;
    return email->get<std::string>();
}

// A missing address matches nothing, so two accounts without one are not taken for the same
// account.
bool DriveSignInFlow::accountMatches(const std::map<std::string, std::string>& settings,
                                     const std::optional<std::string>& email) {
    const auto account = settings.find("account");
    if (account == settings.end() || !email) return false;
    return text::fold(account->second) == text::fold(*email);
}

DriveAccount DriveSignInFlow::run(DriveService service, const OAuthClient& client, ProviderConfig& config,
                                  SecretStore& secrets, const DriveSignInOptions& options,
                                  const VornhaleStorageDrives::OpenURL& openURL, const DriveEnvironment& environment,
                                  std::stop_token stop) {
    // Both configuration checks come before the receiver and the browser, so a wrong setup fails
    // without a page being opened.
    if (config.kind != kindOf(service))
        throw ProviderError::invalidConfiguration("This storage is not a " + displayName(service) + " storage.");
    const OAuthClient trimmed{trimmedID(client.clientID), client.clientSecret};
    if (trimmed.clientID.empty())
        throw ProviderError::invalidConfiguration("An OAuth client ID is needed to sign in to " + displayName(service) +
                                                  ".");
    // Only the challenge goes through the browser; the verifier follows in the code exchange,
    // where the service checks that the two belong together.
    const std::string verifier = OAuthRequests::randomURLSafe(32);
    const std::string challenge = OAuthRequests::codeChallenge(verifier);
    const std::string state = OAuthRequests::randomURLSafe(16);

    LoopbackRedirectReceiver receiver(state);
    const bool google = service == DriveService::googleDrive;
    // The redirect address needs the port, and the browser may answer at once, so the receiver
    // must be listening before openURL is called.
    const std::uint16_t port = receiver.start(!google);
    // Set up only after start has returned, so a failed start does not lead to stop.
    const Stopping stopping{receiver};
    const std::string redirectURI =
        std::string("http://") + (google ? "127.0.0.1" : "localhost") + ":" + std::to_string(port);
    openURL(authorizationURL(service, environment.authorizationURL, trimmed.clientID, redirectURI, state, challenge,
                             options));
    // Blocks until the redirect arrives, the timeout passes or stop is requested.
    const auto fields = receiver.redirect(std::chrono::duration<double>(options.timeout), stop);
    const auto code = fields.find("code");
    if (code == fields.end() || code->second.empty())
        throw DriveSignInError(DriveSignInError::Case::authorizationFailed, "No authorization code was returned.");

    // redirect_uri must be the very text sent in the authorization request, or the service refuses
    // the code.
    FormPairs form{{"grant_type", "authorization_code"},
                   {"code", code->second},
                   {"redirect_uri", redirectURI},
                   {"client_id", trimmed.clientID},
                   {"code_verifier", verifier}};
    if (hasSecret(trimmed)) form.emplace_back("client_secret", *trimmed.clientSecret);
    TokenResponse tokens;
    // Only an OAuthFailure is turned into a sign-in error here; other exceptions pass through
    // unchanged.
    try {
        HTTPClient http;
        tokens = OAuthRequests::tokenRequest(form, environment.tokenURL, http, stop);
    } catch (const OAuthFailure& failure) {
        throw DriveSignInError(DriveSignInError::Case::tokenExchangeFailed, failure.detail());
    }
    if (!tokens.refreshToken || tokens.refreshToken->empty())
        throw DriveSignInError(DriveSignInError::Case::missingRefreshToken);
    // Google lets the user untick single permissions and still finish the sign-in. An answer
    // without a scope means that the requested ones were granted, so it is not an error.
    if (google && tokens.scope && !grantsDriveFile(*tokens.scope))
        throw DriveSignInError(DriveSignInError::Case::missingPermission, missingPermissionText);

    // Taken once, so that a second staging gives the access token the same expiry as the first.
    const double signedInAt = StoredAccessToken::now();
    Staged staged =
        stageCredentials(config, trimmed, service, options.oneDriveAccess, *tokens.refreshToken, tokens, signedInAt);
    // This first provider runs on the caller's configuration and serves to learn the account; it
    // is replaced below when the account belongs to another storage.
    auto provider = makeProvider(service, staged.config, staged.secrets, environment);
    DriveAccountIdentity identity = provider->accountIdentity(stop);
    if (!identity.email && tokens.idToken) identity.email = emailFromIDToken(*tokens.idToken);

    // Which storage the sign-in belongs to.
    ProviderConfig candidate = config;
    // There are three outcomes. An account already configured takes over that storage's id, name
    // and settings. Otherwise, a config signed in to a different account becomes a new storage. A
    // config with no "account" yet stays as it is.
    bool found = false;
    for (const auto& other : options.accounts) {
        if (other.kind == config.kind && accountMatches(other.settings, identity.email)) {
            candidate.id = other.id;
            candidate.name = other.name;
            candidate.settings = other.settings;
            found = true;
            break;
        }
    }
    // An identity without an address counts as different here too, so it does not replace the
    // account this storage was signed in to.
    if (!found && config.settings.count("account") != 0 && !accountMatches(config.settings, identity.email)) {
        // A fresh id and empty settings keep the earlier account's storage apart from the new one,
        // which starts from the staged defaults.
        candidate.id = Uuid::random().upperText();
        candidate.settings.clear();
    }
    // Secrets are stored under names taken from the configuration, so a changed id needs both a
    // new staging and a provider that reads from it.
    if (candidate.id != config.id) {
        staged = stageCredentials(candidate, trimmed, service, options.oneDriveAccess, *tokens.refreshToken, tokens,
                                  signedInAt);
        provider = makeProvider(service, staged.config, staged.secrets, environment);
    }

    // Proves that the tokens work for the chosen storage; an exception from any of these three
    // calls ends the sign-in with nothing stored.
    provider->connect(stop);
    const ProviderQuota quota = provider->quota(stop);
    const auto kept = provider->settingsToStore(stop);

    ProviderConfig final = staged.config;
    // Values the provider wants kept win over the staged ones.
    for (const auto& [key, value] : kept) final.settings[key] = value;
    // An address or name the service did not give is erased, so none is left over from an earlier
    // sign-in.
    setOrErase(final.settings, "account", identity.email);
    setOrErase(final.settings, "accountName", identity.displayName);
    for (const auto& name : VornhaleStorageDrives::credentialNames)
        secrets.setSecret(staged.secrets->secret(staged.config.secretName(name)), final.secretName(name));
    // Assigned after the secrets, so a failure while writing them leaves the caller's config
    // unchanged.
    config = final;
    return DriveAccount{identity.email, identity.displayName, quota};
}

} // namespace vornhale::drives
