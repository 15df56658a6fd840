// Drive sign-in: which OAuth client, which storage entry, the browser sign-in of the drive
// module, and the storage tested and recorded afterwards.
#include <exception>

#include "Vornhale/Model/AccountError.hpp"
#include "Vornhale/Model/AppModel.hpp"
#include "Vornhale/Model/InfoPlist.hpp"
#include "Vornhale/Model/ProviderKindInfo.hpp"
#include "core/engine/EngineError.hpp"
#include "platform/Browser.hpp"
#include "platform/Log.hpp"
#include "platform/Uuid.hpp"
#include "storage/ProviderRegistry.hpp"
#include "storage-drives/VornhaleStorageDrives.hpp"

namespace vornhale {

namespace {

// Signs a cloud drive in and keeps it as storage, either as a new entry or as a renewal of one
// already there. The sign-in copies what it needs from the configuration under main_, lets the
// lock go while the browser step waits, then locks again and looks the entry up afresh. That
// second look, not the entry passed in, decides between adding and updating. When adding fails,
// the stored credentials are forgotten; when renewing, a failed test leaves the sign-in in place.
const Logger& signInLog() {
    static const Logger logger("app.kelvo.vornhale", "model");
    return logger;
}

// A key that is absent gives nullopt, while one stored with an empty value gives an empty string.
std::optional<std::string> settingOf(const ProviderConfig& config, const std::string& key) {
    const auto found = config.settings.find(key);
    if (found == config.settings.end()) return std::nullopt;
    return found->second;
}

} // namespace

// Reads the property list again on each call. Without a client ID there is no client at all; a
// missing Google secret still gives a client, just without one. Every service other than OneDrive
// takes the Google pair.
std::optional<drives::OAuthClient> AppModel::oauthClient(drives::DriveService service) const {
    const InfoPlist info(options_.infoPlist.value_or(InfoPlist::besideProgram()));
    if (service == drives::DriveService::oneDrive) {
        const auto id = info.string("VornhaleMicrosoftClientID");
        if (!id) return std::nullopt;
        return drives::OAuthClient{*id, std::nullopt};
    }
    const auto id = info.string("VornhaleGoogleClientID");
    if (!id) return std::nullopt;
    return drives::OAuthClient{*id, info.string("VornhaleGoogleClientSecret")};
}

DriveSignInResult AppModel::signIn(ProviderKind kind, const std::optional<ProviderEntry>& existing,
                                   const ProviderProber::Progress& progress, std::stop_token stop) {
    std::string title;
    drives::DriveService service{};
    drives::OAuthClient client;
    ProviderConfig config;
    drives::DriveSignInOptions options;
    {
        std::lock_guard main(main_);
        if (config_.paused) throw EngineError::networkPaused();
        title = ProviderKindInfo::info(kind).title;
        std::optional<drives::DriveService> found;
        for (const auto candidate : drives::allDriveServices)
            if (drives::kindOf(candidate) == kind) found = candidate;
        // A kind that no drive service handles ends with the same error as a service without a
        // registered client, before any browser opens.
        if (!found) throw AccountError::noClient(title);
        service = *found;
        const auto registered = oauthClient(service);
        if (!registered) throw AccountError::noClient(title);
        client = *registered;
        // A new entry gets its ID here, and the later lookup relies on it. Its name is only the
        // title until the account is known.
        config = existing ? existing->config : ProviderConfig{Uuid::random().upperText(), kind, title, {}};
        options.timeout = 300;
        // An absent setting compares unequal to "fullDrive", so the narrower app folder is the
        // default.
        options.oneDriveAccess = settingOf(config, "access") == "fullDrive" ? drives::OneDriveAccess::fullDrive
                                                                            : drives::OneDriveAccess::appFolder;
        options.loginHint = settingOf(config, "account");
        // Copied while main_ is held, since config_ must not be read during the browser step. When
        // signing in again, the entry's own configuration is in the list too.
        for (const auto& entry : config_.providers)
            if (entry.config.kind == kind) options.accounts.push_back(entry.config);
    }

    // Without the main thread: the browser step waits for a person.
    KeychainSecretStore store(secrets_.service(), secrets_.accessGroup());
    const drives::DriveAccount account = drives::VornhaleStorageDrives::signIn(
        service, client, config, store, options, [](const std::string& url) { browser::open(url); }, stop);

    std::unique_lock main(main_);
    // Looked up in the configuration as it is now: it may have changed meanwhile.
    const std::optional<ProviderEntry> known = config_.provider(config.id);
    // Also taken when an existing entry was removed during the browser step: it is then added anew
    // under its old ID, with a name built from the title and email.
    if (!known) {
        config.name = account.email ? title + " (" + *account.email + ")" : title;
        try {
            // Checked a second time because the network may have been paused while the browser was
            // open; the throw lands in the catch below, which forgets the credentials.
            if (config_.paused) throw EngineError::networkPaused();
            main.unlock();
            auto provider = ProviderRegistry::shared().makeProvider(
                config, std::make_shared<KeychainSecretStore>(secrets_.service(), secrets_.accessGroup()));
            ProviderProbe measured = ProviderProber::probe(*provider, ProviderProber::standardSize, progress, stop);
            // The probe ran unlocked so that the model stayed usable; adding the storage changes
            // the model and needs the lock back.
            main.lock();
            addStorage(config, {}, ProviderBilling::included, measured);
            return {config.name, std::move(measured), true};
        } catch (...) {
            // A storage that was not added keeps nothing of its sign-in.
            try {
                drives::VornhaleStorageDrives::forgetCredentials(config, store);
            } catch (const std::exception& e) {
                signInLog().error("forgetting the sign-in of a storage that was not added failed: {}", e.what());
            }
            // Passes on the original error, even if forgetting the credentials failed as well.
            throw;
        }
    }

    // Starts from the current entry, so changes made meanwhile outside its config survive. Within
    // the config only the name is kept, which preserves a rename made during the sign-in.
    ProviderEntry entry = *known;
    const std::string name = entry.config.name;
    entry.config = config;
    entry.config.name = name;
    entry.secretsChangedAt = now();
    updateStorage(entry, {}, {});
    main.unlock();
    try {
        testStorage(config.id, progress, stop);
    } catch (const std::exception& e) {
        // Signed in all the same: the test shows on the storage's page.
        signInLog().info("testing a storage signed in again failed: {}", e.what());
    }
    main.lock();
    // Read again after the test, so the result carries the probe the entry holds by then, or none
    // if the entry has gone.
    const auto now = config_.provider(config.id);
    return {name, now ? now->probe : std::nullopt, false};
}

} // namespace vornhale
