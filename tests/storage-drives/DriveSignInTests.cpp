// The browser sign-in against the drive fake, with curl as the browser: the authorization
// address followed to the fake's authorization page, which sends curl on to the sign-in's
// loopback listener.

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "DriveTesting.hpp"
#include "core/config/KeychainSecretStore.hpp"
#include "platform/Browser.hpp"
#include "storage-drives/DriveEnvironment.hpp"
#include "storage-drives/DriveSignInError.hpp"
#include "storage-drives/DriveSignInFlow.hpp"
#include "storage-drives/StoredAccessToken.hpp"
#include "storage-drives/VornhaleStorageDrives.hpp"
#include "storage/MemorySecretStore.hpp"
#include "storage/ProviderRegistry.hpp"
#include "storage/StorageProvider.hpp"

namespace vornhale::drives {
namespace {

using testing::run;
using testing::shellQuote;

// Looked for as a substring of what curl printed, so markup around the sentence on the page
// doesn't matter.
constexpr const char* connectedPage = "Vornhale is connected. You can close this window.";
// Expected word for word from two cases below: a granted scope that lacks drive.file, and one that
// merely begins like it.
constexpr const char* missingPermission =
    "Vornhale needs the permission to see and manage the files it creates in Google Drive. Sign in again and leave "
    "it ticked.";

// The query items of a request as sent, in order, decoded.
std::vector<std::pair<std::string, std::string>> itemsOf(const std::string& query) {
    std::vector<std::pair<std::string, std::string>> items;
    auto decode = [](std::string text) {
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            // Two characters must follow the percent sign, otherwise it is copied as it stands. In
            // "a%20b" the sign is at 1 and 1 + 2 < 5, so "20" becomes a space and the loop goes on
            // at "b". A plus sign is not turned into a space, so a query that encoded spaces that
            // way would fail the comparisons below.
            if (text[i] == '%' && i + 2 < text.size()) {
                out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                out += text[i];
            }
        }
        return out;
    };
    std::size_t at = 0;
    // The bound includes the end of the text so that an empty last item is kept: "a=1&" gives
    // ("a", "1") and ("", ""), and an empty query gives one empty pair. Stray separators therefore
    // show up in the item counts.
    while (at <= query.size()) {
        // The last item has no ampersand after it; npos is cut down to the length, which also lets
        // the step past it end the loop.
        const auto amp = std::min(query.find('&', at), query.size());
        const auto item = query.substr(at, amp - at);
        const auto equals = item.find('=');
        // Splitting comes before decoding, so an encoded "&" or "=" inside a value can't be taken
        // for a separator. The first "=" alone splits: "a=b=c" is "a" with "b=c". An item with no
        // "=" gets an empty value.
        items.emplace_back(decode(item.substr(0, equals)),
                           equals == std::string::npos ? "" : decode(item.substr(equals + 1)));
        at = amp + 1;
    }
    return items;
}

// What differs between the two services, so that one test body can run against either. The origin
// names are the keys the fake gives its addresses under, not addresses themselves.
struct Service {
    DriveService service;
    ProviderKind kind;
    std::string accounts; // the fake's origin of the sign-in
    std::string api;
    std::string authorizePath;
    std::string email;        // whom the fake's drive is signed in to
    std::string settingsPath; // the fake's control of its user
};

const Service google{DriveService::googleDrive, ProviderKind::googleDrive, "google_accounts", "google_apis",
                     "/o/oauth2/v2/auth",       "ada@example.com",         "/google/settings"};
const Service oneDrive{DriveService::oneDrive,          ProviderKind::oneDrive, "microsoft_login", "graph",
                       "/common/oauth2/v2.0/authorize", "grace@example.com",    "/graph/settings"};

// Runs sign-ins with curl in the browser's place. The flow calls the opener from curlBrowser(),
// which notes the address and starts a thread; that thread leaves the final page in `page`, to be
// read through shown(). There is a single thread slot, so a test that signs in more than once
// through curlBrowser() has to call shown() between the sign-ins.
class DriveSignInTest : public FakeDrivesTest {
protected:
    void SetUp() override {
        FakeDrivesTest::SetUp();
        // A return inside the base SetUp doesn't leave this one, so a missing fake has to be
        // checked for again before it is used.
        if (!fake) return;
        fake->pointThisProcessAtIt();
    }
    void TearDown() override {
        // Destroying a joinable std::thread ends the process. A test that never calls shown(), or
        // leaves early at a failed ASSERT, is caught here.
        if (browser.joinable()) browser.join();
    }

    DriveEnvironment environment(const Service& s) const {
        // The values go by position: authorization address, token address, root of the drive's
        // interface. They are put together on each call from the origins the running fake reports.
        if (s.service == DriveService::googleDrive)
            return {fake->origin("google_accounts") + "/o/oauth2/v2/auth", fake->origin("google_accounts") + "/token",
                    fake->origin("google_apis")};
        return {fake->origin("microsoft_login") + "/common/oauth2/v2.0/authorize",
                fake->origin("microsoft_login") + "/common/oauth2/v2.0/token", fake->origin("graph") + "/v1.0"};
    }

    // The scripted browser: follows the address to the fake's page and on to the redirect,
    // in the background, as a person's browser would.
    VornhaleStorageDrives::OpenURL curlBrowser() {
        return [this](const std::string& url) {
            opened.push_back(url);
            // The address is captured by value because the thread may outlive the reference given
            // to the opener. One redirect is allowed, the one from the fake's page to the loopback
            // listener; a further one makes curl fail, and 2>&1 puts its complaint into the output
            // the tests print. Assigning over a thread that is still joinable would end the
            // process.
            browser =
                std::thread([this, url] { page = run("curl -sS -L --max-redirs 1 " + shellQuote(url) + " 2>&1"); });
        };
    }
    // Waits for the browser and answers what it was shown.
    std::string shown() {
        // The thread writes `page`, so it may be read only after the join. Later calls find
        // nothing to join and give the same page again.
        if (browser.joinable()) browser.join();
        return page.output;
    }

    // Goes straight to the flow with the fake's addresses passed in, not through the public entry.
    // Without other arguments the client is "client-1" with no secret.
    DriveAccount signIn(const Service& s, ProviderConfig& config, SecretStore& secrets, DriveSignInOptions options = {},
                        OAuthClient client = {"client-1", std::nullopt}) {
        // A timeout of 300 is taken to mean that the test chose none and is shortened, so that a
        // sign-in that hangs fails in 20 seconds. Any other value passes through, but 300 itself
        // can't be asked for here.
        if (options.timeout == 300) options.timeout = 20;
        return DriveSignInFlow::run(s.service, client, config, secrets, options, curlBrowser(), environment(s));
    }

    // The authorization requests the fake's pages had.
    nlohmann::json authorizations(const Service& s) const { return fake->requestsTo(s.accounts, s.authorizePath); }

    // Grows with each sign-in through curlBrowser(). Resetting the fake doesn't empty it, so a
    // test that counts addresses per round clears it itself.
    std::vector<std::string> opened;
    std::thread browser;
    testing::CommandResult page;
};

// The settings start empty, so no account is known yet. The id is the front part of the secret
// names: "N1" keeps its refresh token under "N1.refreshToken".
ProviderConfig fresh(const Service& s, const std::string& id = "N1") { return {id, s.kind, "New", {}}; }

// Takes each service through the whole path: sign-in by the public entry, the request the fake
// saw, the settings, the keyring as a separate program reads it, and finally an upload and
// download using the stored secrets.
TEST_F(DriveSignInTest, AFullSignInToEachServiceStoresItsSecretsInTheKeyringAndTheStorageWorks) {
    VORNHALE_REQUIRE_PEER(std::getenv("VORNHALE_TEST_KEYRING"), "a gnome-keyring (run under scripts/with-services)");
    // The process id keeps runs at the same time from reading or removing each other's keyring
    // entries.
    const std::string keyService = "app.kelvo.vornhale.test-signin-" + std::to_string(::getpid());
    for (const auto* s : {&google, &oneDrive}) {
        SCOPED_TRACE(toString(s->service));
        // The log and the opened addresses both start over for each service, since exactly one of
        // each is expected below.
        fake->reset();
        opened.clear();
        fake->command("/authorize", {{"client_secret", "secret-g"}});
        auto keychain = std::make_shared<KeychainSecretStore>(keyService);
        ProviderConfig config = fresh(*s, "K-" + toString(s->service));
        // Keyring entries outlast the process, so they are removed in a destructor, which also
        // runs when an ASSERT leaves the test early. It holds references and is declared after the
        // keychain and the configuration, so it is destroyed before them.
        struct Forget {
            KeychainSecretStore& keychain;
            const ProviderConfig& config;
            ~Forget() { VornhaleStorageDrives::forgetCredentials(config, keychain); }
        } forget{*keychain, config};
        // A client secret left from before: OneDrive's sign-in removes it.
        keychain->setSecret(std::string("old-secret"), config.secretName("clientSecret"));
        // Taken before the sign-in starts, so the expiry can be measured against it.
        const double before = StoredAccessToken::now();
        // Through the public entry, whose endpoints this process points at the fake.
        const bool isGoogle = s->service == DriveService::googleDrive;
        // The blanks around the ID are deliberate: the request and the settings below must both
        // carry the bare "client-1".
        const OAuthClient client{" \tclient-1\r\n", isGoogle ? std::optional<std::string>("secret-g") : std::nullopt};
        const auto account = VornhaleStorageDrives::signIn(
            s->service, client, config, *keychain, {20, OneDriveAccess::appFolder, std::nullopt, {}}, curlBrowser());
        EXPECT_NE(shown().find(connectedPage), std::string::npos) << page.output;
        EXPECT_EQ(account.email, s->email);
        EXPECT_TRUE(account.displayName.has_value());

        // The authorization request, item by item.
        ASSERT_EQ(opened.size(), 1u);
        const auto requests = authorizations(*s);
        ASSERT_EQ(requests.size(), 1u);
        // The query as the fake received it, still encoded, must rebuild the opened address
        // exactly, so nothing was changed or added on the way.
        EXPECT_EQ(opened[0], environment(*s).authorizationURL + "?" + requests[0]["query"].get<std::string>());
        const auto items = itemsOf(requests[0]["query"]);
        std::vector<std::string> names;
        for (const auto& [name, value] : items) names.push_back(name);
        // Compared as a list, so order counts too. The services differ in the eighth name only,
        // and no login_hint appears because no hint was given.
        EXPECT_EQ(names, (std::vector<std::string>{"client_id", "response_type", "redirect_uri", "state",
                                                   "code_challenge", "code_challenge_method", "scope",
                                                   isGoogle ? "access_type" : "response_mode", "prompt"}));
        // Lookup by name from here on. A name that is missing reads as an empty string and fails
        // its comparison instead of throwing.
        std::map<std::string, std::string> query(items.begin(), items.end());
        EXPECT_EQ(query["client_id"], "client-1");
        // Only the front is fixed; the rest of the address holds the listener's port. The loopback
        // host is written differently for the two services.
        EXPECT_TRUE(query["redirect_uri"].starts_with(isGoogle ? "http://127.0.0.1:" : "http://localhost:"))
            << query["redirect_uri"];
        EXPECT_EQ(query["scope"], isGoogle ? "openid email https://www.googleapis.com/auth/drive.file"
                                           : "Files.ReadWrite.AppFolder offline_access User.Read");
        EXPECT_EQ(query["prompt"], isGoogle ? "consent" : "select_account");

        // The settings.
        EXPECT_EQ(config.id, "K-" + toString(s->service));
        EXPECT_EQ(config.settings.at("clientID"), "client-1");
        EXPECT_EQ(config.settings.at("account"), s->email);
        EXPECT_TRUE(config.settings.count("accountName"));
        if (isGoogle) {
            EXPECT_EQ(config.settings.at("folder"), "Vornhale");
            EXPECT_FALSE(config.settings.at("folderID").empty());
        } else {
            EXPECT_EQ(config.settings.at("access"), "appFolder");
            EXPECT_EQ(config.settings.at("driveID"), "drive-1");
            EXPECT_EQ(config.settings.at("driveType"), "personal");
        }

        // The keyring holds them, as another program reads them.
        const auto lookup = [&](const std::string& field) {
            return run("secret-tool lookup service " + shellQuote(keyService) + " account " +
                       shellQuote(config.secretName(field)));
        };
        EXPECT_TRUE(lookup("refreshToken").output.starts_with("rt-code-")) << lookup("refreshToken").output;
        // Parsing without exceptions turns bad text into a value that is not an object, so the
        // ASSERT below can print what was really stored.
        const auto access = nlohmann::json::parse(lookup("accessToken").output, nullptr, false);
        ASSERT_TRUE(access.is_object()) << lookup("accessToken").output;
        EXPECT_EQ(access.size(), 2u);
        EXPECT_TRUE(access["token"].get<std::string>().starts_with("at-"));
        // The fake grants 3599 seconds. With a start at 1000 the expiry has to lie between 4569
        // and 4629, which leaves room for a slow sign-in.
        EXPECT_NEAR(access["expiresAt"].get<double>(), before + 3599, 30);
        if (isGoogle)
            EXPECT_EQ(lookup("clientSecret").output, "secret-g");
        else
            EXPECT_EQ(keychain->secret(config.secretName("clientSecret")), std::nullopt);

        // A storage made through the registry from those secrets works.
        VornhaleStorageDrives::registerIn(ProviderRegistry::shared());
        auto provider = ProviderRegistry::shared().makeProvider(config, keychain);
        testing::TempDir dir("vornhale-signin");
        // The seed makes the content the same in each round and run, so a mismatch can be
        // reproduced.
        const std::string content = patterned(70'000, 7);
        files::writeFileAtomic(dir.path() / "one", Bytes(content.begin(), content.end()));
        const auto ref =
            provider->upload("a/one.bin", dir.path() / "one", static_cast<std::int64_t>(content.size()), nullptr);
        const auto back = provider->download("a/one.bin", ref);
        EXPECT_EQ(std::string(back.begin(), back.end()), content);
    }
}

TEST_F(DriveSignInTest, TheAuthorizationAddressLosesTrailingSlashesAndCarriesTheHintAndTheFullDriveScope) {
    auto env = environment(oneDrive);
    // Two slashes are added, yet the opened address must have its "?" right after the path, as if
    // they weren't there.
    env.authorizationURL += "//";
    MemorySecretStore secrets;
    ProviderConfig config = fresh(oneDrive);
    // Calls the flow directly because the signIn helper would build its own, unaltered
    // environment.
    DriveSignInFlow::run(oneDrive.service, {"client-1", std::nullopt}, config, secrets,
                         {20, OneDriveAccess::fullDrive, "grace@example.com", {}}, curlBrowser(), env);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_TRUE(opened[0].starts_with(environment(oneDrive).authorizationURL + "?client_id=")) << opened[0];
    const auto items = itemsOf(authorizations(oneDrive)[0]["query"]);
    // An ASSERT, since the fixed positions below would otherwise read past the end. The hint makes
    // a tenth item, after the nine of a sign-in without one.
    ASSERT_EQ(items.size(), 10u);
    EXPECT_EQ(items[6], (std::pair<std::string, std::string>{"scope", "Files.ReadWrite offline_access User.Read"}));
    EXPECT_EQ(items[9], (std::pair<std::string, std::string>{"login_hint", "grace@example.com"}));
    EXPECT_EQ(config.settings.at("access"), "fullDrive");
}

// Varies one field of the token answer at a time. The rows with an error text must fail and leave
// no trace; the others must store a token with the given lifetime.
TEST_F(DriveSignInTest, TheTokenAnswerDecidesTheAccessTokensLifetimeAndGooglesPermission) {
    struct Case {
        std::string what;
        nlohmann::json cue;
        std::optional<std::string> error; // the text, when the sign-in fails
        // Read only for the rows that succeed; the failing ones leave it at 0.
        double lifetime = 0;
    };
    // With no expires_in the token counts as valid for 3600 seconds; the rest get the fake's 3599.
    // An absent scope is accepted, while one that is present must hold drive.file as a whole word:
    // "drive.filex" contains that text and is still refused.
    const std::vector<Case> cases{
        {"no expires_in", {{"expires_in", nullptr}}, std::nullopt, 3600},
        {"no scope", {{"scope", nullptr}}, std::nullopt, 3599},
        {"drive.file among others",
         {{"scope", "openid https://www.googleapis.com/auth/drive.file email"}},
         std::nullopt,
         3599},
        {"no drive.file", {{"scope", "openid email"}}, missingPermission},
        {"a look-alike", {{"scope", "https://www.googleapis.com/auth/drive.filex"}}, missingPermission},
        {"no refresh token",
         {{"refresh_token", false}},
         "The service did not grant lasting access. Try signing in again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake->reset();
        fake->command("/authorize", c.cue);
        MemorySecretStore secrets;
        ProviderConfig config = fresh(google);
        // A copy to compare with afterwards: a failed sign-in must not leave the configuration
        // half changed.
        const ProviderConfig given = config;
        const double before = StoredAccessToken::now();
        if (c.error) {
            const auto error = signInErrorOf([&] { signIn(google, config, secrets); });
            EXPECT_EQ(std::string(error.what()), *c.error);
            EXPECT_EQ(config, given);
            for (const auto& name : VornhaleStorageDrives::credentialNames)
                EXPECT_EQ(secrets.secret(config.secretName(name)), std::nullopt) << name;
            // Nothing was asked of the drive.
            for (const auto& request : fake->log()) EXPECT_NE(request["origin"], "google_apis") << request["path"];
        } else {
            signIn(google, config, secrets);
            const auto stored = StoredAccessToken::fromJsonText(secrets.secret(config.secretName("accessToken")));
            ASSERT_TRUE(stored);
            EXPECT_NEAR(stored->expiresAt, before + c.lifetime, 30);
            // Together with the check above this leaves 0 to 30 seconds over the granted lifetime.
            // From a start at 1000 with 3599, 4599 passes and 4598 doesn't, so a safety margin
            // can't be taken off the stored time.
            EXPECT_GE(stored->expiresAt, before + c.lifetime);
        }
        // Joins this round's curl before the next round starts another in the same thread slot.
        shown();
    }
}

// The account the service reports decides which storage is written: the one given, a new one, or
// another already held. The four sign-ins share one secret store and build on each other, so their
// order matters.
TEST_F(DriveSignInTest, WhichStorageTheSignInIsForFollowsTheAccount) {
    MemorySecretStore secrets;
    ProviderConfig first = fresh(google, "G1");
    signIn(google, first, secrets);
    shown();
    ASSERT_EQ(first.settings.at("account"), "ada@example.com");
    const auto folderID = first.settings.at("folderID");
    const auto firstRefresh = secrets.secret("G1.refreshToken");

    // The same account again: the same storage, its pinned folder kept.
    ProviderConfig again = first;
    // A marker the sign-in knows nothing about. Whether it is still there tells settings that were
    // kept from settings that were built anew.
    again.settings["custom"] = "kept";
    signIn(google, again, secrets, {20, OneDriveAccess::appFolder, std::nullopt, {first}});
    shown();
    EXPECT_EQ(again.id, "G1");
    EXPECT_EQ(again.settings.at("folderID"), folderID);
    EXPECT_EQ(again.settings.at("custom"), "kept");
    // The id stays, so the new refresh token replaces the old one under the same name.
    EXPECT_NE(secrets.secret("G1.refreshToken"), firstRefresh);

    // Another account: a new storage with fresh settings, the old one's secrets untouched.
    fake->command("/google/settings", {{"user", {{"displayName", "Bob"}, {"emailAddress", "bob@example.com"}}}});
    // Read again here because the second sign-in has already replaced the token saved in
    // firstRefresh.
    const auto heldBefore = secrets.secret("G1.refreshToken");
    // Starts out with the id G1 and Ada's account, so the sign-in itself has to notice that Bob is
    // someone else and move to a new id.
    ProviderConfig other = again;
    signIn(google, other, secrets, {20, OneDriveAccess::appFolder, std::nullopt, {again}});
    shown();
    EXPECT_NE(other.id, "G1");
    EXPECT_EQ(other.id.size(), 36u);
    EXPECT_EQ(other.name, again.name);
    EXPECT_EQ(other.settings.count("custom"), 0u);
    EXPECT_EQ(other.settings.at("account"), "bob@example.com");
    EXPECT_EQ(secrets.secret("G1.refreshToken"), heldBefore);
    EXPECT_TRUE(secrets.secret(other.secretName("refreshToken")).has_value());

    // An account another storage holds (in other letter case): that storage's id, name and settings.
    fake->command("/google/settings", {{"user", {{"displayName", "Ada"}, {"emailAddress", "ADA@Example.com"}}}});
    ProviderConfig fromNew = fresh(google, "G9");
    ProviderConfig held = first;
    held.name = "Ada's drive";
    held.settings["custom"] = "held";
    // Has the same e-mail but another kind, and stands first in the list below. A match by e-mail
    // alone would pick O7 in place of G1.
    ProviderConfig onedriveLookAlike{"O7", ProviderKind::oneDrive, "Not this", {{"account", "ada@example.com"}}};
    signIn(google, fromNew, secrets, {20, OneDriveAccess::appFolder, std::nullopt, {onedriveLookAlike, held}});
    shown();
    EXPECT_EQ(fromNew.id, "G1");
    EXPECT_EQ(fromNew.name, "Ada's drive");
    EXPECT_EQ(fromNew.settings.at("custom"), "held");
    // Letter case is ignored when matching, but the account is then stored as the service now
    // writes it.
    EXPECT_EQ(fromNew.settings.at("account"), "ADA@Example.com");
    // The id this sign-in began with is given up, and no refresh token may be left under it.
    EXPECT_EQ(secrets.secret("G9.refreshToken"), std::nullopt);
}

TEST_F(DriveSignInTest, AnIDTokenStandsInForTheEmailTheDriveDoesNotGive) {
    // The fake isn't reset between the rounds, so this user without an e-mail holds for all of
    // them.
    fake->command("/google/settings", {{"user", {{"displayName", "Anon"}}}});
    struct Case {
        std::string what;
        nlohmann::json claims;
        std::optional<std::string> email;
    };
    const std::vector<Case> cases{
        {"an ID token with an e-mail", {{"email", "id@example.com"}, {"sub", "1"}}, "id@example.com"},
        {"an ID token without one", {{"sub", "1"}}, std::nullopt},
        {"no ID token", nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake->command("/authorize", {{"id_token", c.claims}});
        MemorySecretStore secrets;
        ProviderConfig config = fresh(google);
        // Equals the e-mail in the first ID token. That round therefore keeps N1, while the other
        // two, with no e-mail to compare, must move to a new id.
        config.settings["account"] = "id@example.com";
        const auto account = signIn(google, config, secrets);
        shown();
        EXPECT_EQ(account.email, c.email);
        EXPECT_EQ(account.displayName, "Anon");
        if (c.email) {
            EXPECT_EQ(config.id, "N1");
            EXPECT_EQ(config.settings.at("account"), *c.email);
        } else {
            // A missing e-mail never matches the account the storage had.
            EXPECT_NE(config.id, "N1");
            EXPECT_EQ(config.settings.count("account"), 0u);
        }
    }
    // The payload is the second part between dots. A text with a single part, a part that can't be
    // decoded and an e-mail that isn't a string each give no e-mail and don't throw.
    EXPECT_EQ(DriveSignInFlow::emailFromIDToken("x"), std::nullopt);
    EXPECT_EQ(DriveSignInFlow::emailFromIDToken("a.!!!.b"), std::nullopt);
    EXPECT_EQ(DriveSignInFlow::emailFromIDToken("a.eyJlbWFpbCI6MX0.b"), std::nullopt);       // {"email":1}
    EXPECT_EQ(DriveSignInFlow::emailFromIDToken("..a..eyJlbWFpbCI6ImVAeC5pbyJ9"), "e@x.io"); // empty parts dropped
}

// Four endings without success: a refused permission, a failed token exchange, a timeout and a
// cancellation. They share one secret store and the id N1, so the loop at the end can show that
// none of them stored anything.
TEST_F(DriveSignInTest, TheServicesRefusalsAndTheBrowsersSilenceEndTheSignIn) {
    MemorySecretStore secrets;
    {
        fake->command("/authorize", {{"error", "access_denied"}});
        ProviderConfig config = fresh(oneDrive);
        const auto error = signInErrorOf([&] { signIn(oneDrive, config, secrets); });
        EXPECT_EQ(std::string(error.what()), "Access was not granted.");
        EXPECT_NE(shown().find("Sign-in was not completed."), std::string::npos) << page.output;
    }
    {
        // Clears the refusal set above, so this sign-in gets as far as the token request, which
        // then fails.
        fake->reset();
        fake->cue({{"origin", "microsoft_login"},
                   {"method", "POST"},
                   {"path", "/common/oauth2/v2.0/token"},
                   {"status", 400},
                   {"body", R"({"error":"invalid_grant","error_description":"The code expired."})"}});
        ProviderConfig config = fresh(oneDrive);
        const auto error = signInErrorOf([&] { signIn(oneDrive, config, secrets); });
        EXPECT_EQ(error, DriveSignInError(DriveSignInError::Case::tokenExchangeFailed, "The code expired."));
        EXPECT_EQ(std::string(error.what()), "Sign-in could not be completed: The code expired.");
        shown();
    }
    {
        // A browser that never comes back.
        ProviderConfig config = fresh(google);
        // The steady clock doesn't jump with the system time. The lower bound also pins the unit:
        // a timeout of 1 means at least one full second.
        const auto began = std::chrono::steady_clock::now();
        const auto error = signInErrorOf([&] {
            DriveSignInFlow::run(
                google.service, {"client-1", std::nullopt}, config, secrets,
                {1, OneDriveAccess::appFolder, std::nullopt, {}}, [](const std::string&) {}, environment(google));
        });
        EXPECT_EQ(std::string(error.what()), "Sign-in was not finished in time.");
        EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
    }
    {
        std::stop_source stop;
        ProviderConfig config = fresh(google);
        std::thread stopper([&] {
            // Gives the sign-in time to be waiting when the stop comes. Its own timeout is 30
            // seconds, so ending early can only come from the stop, and that is reported as
            // OperationCancelled, not as a sign-in error.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            stop.request_stop();
        });
        EXPECT_THROW(DriveSignInFlow::run(
                         google.service, {"client-1", std::nullopt}, config, secrets,
                         {30, OneDriveAccess::appFolder, std::nullopt, {}}, [](const std::string&) {},
                         environment(google), stop.get_token()),
                     OperationCancelled);
        // The thread uses `stop` by reference and must end before the scope does.
        stopper.join();
    }
    for (const auto& name : {"N1.refreshToken", "N1.accessToken", "N1.clientSecret"})
        EXPECT_EQ(secrets.secret(name), std::nullopt) << name;
}

TEST_F(DriveSignInTest, AWrongKindOrNoClientFailsBeforeAnyListenerOpens) {
    struct Case {
        const Service* service;
        ProviderKind kind;
        std::string clientID;
        std::string text;
    };
    // The first two rows pair a service with the other one's kind; the last two have a client ID
    // that is blank or empty. Blanks alone count as no ID.
    const std::vector<Case> cases{
        {&oneDrive, ProviderKind::googleDrive, "client-1", "This storage is not a OneDrive storage."},
        {&google, ProviderKind::oneDrive, "client-1", "This storage is not a Google Drive storage."},
        {&google, ProviderKind::googleDrive, " \t\r\n", "An OAuth client ID is needed to sign in to Google Drive."},
        {&oneDrive, ProviderKind::oneDrive, "", "An OAuth client ID is needed to sign in to OneDrive."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        MemorySecretStore secrets;
        ProviderConfig config{"W1", c.kind, "W", {}};
        // These are storage errors about the configuration, not DriveSignInError, hence the other
        // helper.
        const auto error = providerErrorOf([&] { signIn(*c.service, config, secrets, {}, {c.clientID, "s"}); });
        EXPECT_EQ(error.code(), ProviderError::Code::invalidConfiguration);
        EXPECT_EQ(std::string(error.what()), c.text);
    }
    // The opener was never called and the fake had no request in any of the rounds.
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(fake->log().empty());
}

TEST_F(DriveSignInTest, ForgettingCredentialsRemovesTheThreeSecretsAndNothingElse) {
    // F1.other catches a removal of everything under the id, F10.refreshToken one that goes by the
    // prefix "F1" without the dot.
    MemorySecretStore secrets{{"F1.refreshToken", "r"},
                              {"F1.accessToken", "a"},
                              {"F1.clientSecret", "c"},
                              {"F1.other", "o"},
                              {"F10.refreshToken", "x"}};
    const ProviderConfig config{"F1", ProviderKind::googleDrive, "F", {{"account", "a@b.c"}}};
    VornhaleStorageDrives::forgetCredentials(config, secrets);
    for (const auto& name : VornhaleStorageDrives::credentialNames)
        EXPECT_EQ(secrets.secret(config.secretName(name)), std::nullopt);
    EXPECT_EQ(secrets.secret("F1.other"), "o");
    EXPECT_EQ(secrets.secret("F10.refreshToken"), "x");
    // Again, with nothing left to remove.
    EXPECT_NO_THROW(VornhaleStorageDrives::forgetCredentials(config, secrets));
}

TEST(OneDriveAccessTest, OnlyTheExactRawTextsNameAnAccess) {
    EXPECT_EQ(oneDriveAccessFromString("fullDrive"), OneDriveAccess::fullDrive);
    EXPECT_EQ(oneDriveAccessFromString("appFolder"), OneDriveAccess::appFolder);
    // Near misses in letter case, an empty text and a leading blank: nothing is trimmed or folded
    // before the comparison.
    for (const char* other : {"FullDrive", "", "fulldrive", " fullDrive"})
        EXPECT_EQ(oneDriveAccessFromString(other), std::nullopt) << other;
    for (auto access : {OneDriveAccess::appFolder, OneDriveAccess::fullDrive})
        EXPECT_EQ(oneDriveAccessFromString(toString(access)), access);
}

// Sets environment variables for a scope and puts them back as they were.
class ScopedEnvironment {
public:
    void set(const char* name, const std::optional<std::string>& value) {
        const char* was = std::getenv(name);
        // The old value is copied before the change, since setenv may invalidate the pointer
        // getenv returned.
        saved_.emplace_back(name, was ? std::optional<std::string>(was) : std::nullopt);
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnvironment() {
        // Goes backwards so that a name set twice ends at its first value. If A was unset and is
        // set to 1 and then 2, the saved values are "unset" and 1; undoing 1 first and "unset"
        // last leaves it unset.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }

private:
    // No value means the variable wasn't set, which is kept apart from one set to an empty text.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(DriveSignInTest, XdgOpenIsGivenTheAuthorizationAddressByteForByteAsOneArgument) {
    // Either a stand-in xdg-open on PATH, or the desktop's own xdg-open outside any desktop,
    // which hands the address to the program BROWSER names. Each records how many arguments
    // it had and each one, then browses with curl.
    for (const bool desktops : {false, true}) {
        SCOPED_TRACE(desktops ? "xdg-open with BROWSER" : "a stand-in xdg-open");
        fake->reset();
        testing::TempDir dir("vornhale-xdg");
        const auto bin = dir.path() / "bin";
        std::filesystem::create_directories(bin);
        const auto recorder = bin / (desktops ? "browser" : "xdg-open");
        // The count and the argument are written before curl starts. The sign-in can succeed only
        // after curl has reached the listener, so both files are complete once it returns. The
        // argument is written without a line end, to be compared byte for byte.
        testing::writeText(recorder, "#!/bin/sh\nprintf '%s\\n' \"$#\" > '" + (dir.path() / "count").string() +
                                         "'\nprintf '%s' \"$1\" > '" + (dir.path() / "argument").string() +
                                         "'\nexec curl -sS -L --max-redirs 1 \"$1\" > '" +
                                         (dir.path() / "page").string() + "' 2>&1\n");
        std::filesystem::permissions(recorder, std::filesystem::perms::owner_all);
        ScopedEnvironment environmentOfTheTest;
        if (desktops) {
            VORNHALE_REQUIRE_PEER(run("command -v xdg-open").exitCode == 0, "xdg-open (xdg-utils)");
            environmentOfTheTest.set("BROWSER", recorder.string());
            // Without these xdg-open finds no desktop to hand the address to and falls back to
            // BROWSER.
            for (const char* desktop : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION",
                                        "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID", "XDG_SESSION_DESKTOP"})
                environmentOfTheTest.set(desktop, std::nullopt);
        } else {
            // Put in front and not in place of PATH, because the script still needs to find curl.
            environmentOfTheTest.set("PATH", bin.string() + ":" + testing::environmentValue("PATH"));
        }

        std::string given;
        MemorySecretStore secrets;
        ProviderConfig config = fresh(google);
        DriveSignInFlow::run(
            google.service, {"client-1", std::nullopt}, config, secrets,
            {20, OneDriveAccess::appFolder, "a b&c=d+e@example.com", {}},
            [&](const std::string& url) {
                given = url;
                EXPECT_TRUE(browser::open(url));
            },
            environment(google));
        EXPECT_EQ(testing::readText(dir.path() / "count"), "1\n");
        EXPECT_EQ(testing::readText(dir.path() / "argument"), given);
        EXPECT_NE(given.find("login_hint=a%20b%26c%3Dd%2Be%40example.com"), std::string::npos) << given;
        // The hint only suggests an account; the one stored is the one the drive reports.
        EXPECT_EQ(config.settings.at("account"), "ada@example.com");
    }
}

} // namespace
} // namespace vornhale::drives
