// The model's drive sign-in against the drive fake, curl as the browser behind a stand-in
// xdg-open, the session's real keyring and config.json saved for real.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "ModelFolders.hpp"
#include "Vornhale/Model/AccountError.hpp"
#include "core/engine/EngineError.hpp"
#include "platform/Uuid.hpp"
#include "storage-drives/DriveService.hpp"
#include "support/FakeDrives.hpp"
#include "support/KeyringItems.hpp"

using namespace vornhale;
using namespace vornhale::testing;
using namespace std::chrono_literals;

namespace {

// Compared with the whole message, typographic apostrophe included, both for a pause during the
// sign-in and for one before it.
const std::string pausedText = "Vornhale\u2019s network operations are paused. Resume them in Vornhale and try again.";

// What writePlist puts into Info.plist. An empty optional leaves the key out, while an empty
// string writes the key with an empty value, and the tests need both. Braces fill it in the order
// Microsoft client, Google client, Google secret; {} gives both clients and no secret.
struct Plist {
    std::optional<std::string> microsoft = "client-o";
    std::optional<std::string> google = "client-g";
    std::optional<std::string> googleSecret;
};

// A sign-in runs from the model to the xdg-open script that SetUp puts first in PATH, from there
// with curl to the fake, and ends with tokens in the keyring and an entry in config.json. The
// helpers look at each of these stations, so a test can tell how far a sign-in came and what it
// left behind.
class DriveSignIn : public ModelFolders {
protected:
    FakeDrives* fake = nullptr;
    KeychainSecretStore keychain; // the model's service and group
    // Begins every token the fake hands out in this test, so its items are found among others.
    std::string prefix = "t" + std::to_string(::getpid()) + Uuid::random().lowerText().substr(0, 8) + "-";
    // Worked out while the fixture is being built, so dir must have its value by then.
    fs::path bin = dir / "bin";
    // Stays empty until SetUp has reached the change of PATH, which tells TearDown whether there
    // is anything to put back.
    std::string savedPath;

    void SetUp() override {
        VORNHALE_REQUIRE_PEER(std::getenv("VORNHALE_TEST_KEYRING") != nullptr,
                              "a gnome-keyring in the D-Bus session (run under scripts/with-services)");
        fake = FakeDrives::shared();
        VORNHALE_REQUIRE_PEER(fake, "python3 for the drive fake");
        // The fake is shared, so what an earlier test set or logged is cleared before this test
        // gives it a token prefix.
        fake->reset();
        fake->command("/authorize", {{"token_prefix", prefix}});
        fake->pointThisProcessAtIt();
        ModelFolders::SetUp();
        // Takes the place of the model held so far, to give it a clock the test can move with
        // setClock and an Info.plist the test can rewrite.
        model = std::make_unique<AppModel>(
            AppModel::Options{.clock = [this] { return clockNow(); }, .infoPlist = dir / "Info.plist"});
        AppModel::registerProviders();
        writePlist({});
        // The browser: records the address, waits while a gate stands, then follows it with curl.
        fs::create_directories(bin);
        // The address is written down before the script waits at the gate, so a test can see that
        // the browser was opened while the sign-in is still held up. The page and curl's own
        // errors both end up in pages.
        writeText(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (dir / "opened").string() +
                                        "'\nwhile [ -e '" + (dir / "gate").string() +
                                        "' ]; do sleep 0.05; done\nexec curl -sS -L --max-redirs 1 \"$1\" >> '" +
                                        (dir / "pages").string() + "' 2>&1\n");
        // Without the execute permission the search through PATH would pass over this script and
        // could find the desktop's real xdg-open.
        fs::permissions(bin / "xdg-open", fs::perms::owner_all);
        savedPath = environmentValue("PATH");
        ::setenv("PATH", (bin.string() + ":" + savedPath).c_str(), 1);
    }
    // GoogleTest runs this even when SetUp ended early, so each step checks that what it undoes
    // was really set up.
    void TearDown() override {
        if (!savedPath.empty()) ::setenv("PATH", savedPath.c_str(), 1);
        // Deletes by content: the items whose secret holds this test's prefix are removed and
        // other items in the real keyring stay. This also clears up after tests that leave a
        // storage signed in.
        if (fake && std::getenv("VORNHALE_TEST_KEYRING"))
            for (const auto& name : ourItems()) keychain.setSecret(std::nullopt, name);
        ModelFolders::TearDown();
    }

    // Writes the whole file anew, so a key from an earlier call does not linger. Tests call it
    // between sign-ins and expect the same model to work with the new values.
    void writePlist(const Plist& values) {
        std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
        const auto put = [&](const char* key, const std::optional<std::string>& value) {
            if (value) text += std::string("<key>") + key + "</key><string>" + *value + "</string>\n";
        };
        put("VornhaleMicrosoftClientID", values.microsoft);
        put("VornhaleGoogleClientID", values.google);
        put("VornhaleGoogleClientSecret", values.googleSecret);
        writeText(dir / "Info.plist", text + "</dict>\n</plist>\n");
    }

    // The keyring items that hold what the fake handed out in this test.
    std::vector<std::string> ourItems() const { return itemsHolding(keychain, prefix); }
    // The dot after the id keeps out the items of a longer id that begins with the same text.
    std::vector<std::string> itemsOf(const std::string& id) const {
        std::vector<std::string> found;
        for (const auto& name : ourItems())
            if (name.starts_with(id + ".")) found.push_back(name);
        return found;
    }
    // One address per line in the order of opening. The script creates the file at its first run,
    // so no file means that no browser was opened.
    std::vector<std::string> opened() const {
        std::vector<std::string> lines;
        if (!fs::exists(dir / "opened")) return lines;
        std::istringstream in(readText(dir / "opened"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // Empty when nothing has been saved yet, so a check that some text is absent holds in that
    // case too.
    std::string configText() const {
        return fs::exists(container / "config.json") ? readText(container / "config.json") : std::string();
    }
    // What the last authorization request asked for.
    std::map<std::string, std::string> lastAuthorization(const std::string& origin, const std::string& path) const {
        // Works on the latest request and gives an empty map when there was none. The query is
        // split at each & and then at the first =, so a later = stays in the value.
        const auto requests = fake->requestsTo(origin, path);
        if (requests.empty()) return {};
        std::map<std::string, std::string> items;
        std::istringstream query(requests.back()["query"].get<std::string>());
        for (std::string item; std::getline(query, item, '&');) {
            const auto equals = item.find('=');
            std::string value;
            const std::string raw = item.substr(equals + 1);
            for (std::size_t i = 0; i < raw.size(); ++i) {
                // Turns %40 into @: stoi reads 40 as hexadecimal, 64, and i moves past the two
                // digits. A plus sign is kept as it is, so the scopes compared below match if
                // their spaces are sent as %20.
                if (raw[i] == '%') {
                    value += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
                    i += 2;
                } else {
                    value += raw[i];
                }
            }
            items[item.substr(0, equals)] = value;
        }
        return items;
    }
    // Empty when no request was made, and a search for client_secret would find nothing then
    // either. The tests therefore check first that the sign-in added a storage.
    std::string tokenRequestBody(const std::string& origin, const std::string& path) const {
        const auto requests = fake->requestsTo(origin, path);
        return requests.empty() ? "" : requests.back()["body"].get<std::string>();
    }
    // Changes one field in a copy of the whole configuration and sets that, so the providers and
    // other settings stay as they are.
    void setPaused(bool paused) {
        AppConfig config = model->config();
        config.paused = paused;
        model->setConfig(config);
    }
    // The first entry of the kind in the model.
    std::optional<ProviderEntry> entryOf(ProviderKind kind) const {
        // Returns a copy, so an entry taken before a sign-in still shows the old values
        // afterwards. With two storages of a kind it is the one earlier in the list.
        for (const auto& entry : model->config().providers)
            if (entry.config.kind == kind) return entry;
        return std::nullopt;
    }
    template <typename F> std::string failureOf(F&& f) {
        try {
            f();
        } catch (const std::exception& e) {
            return e.what();
        }
        // Reached when f did not throw. This marks the test as failed but lets it run on, and the
        // empty text then fails the caller's comparison as well.
        ADD_FAILURE() << "no failure";
        return "";
    }
};

TEST_F(DriveSignIn, WithoutAClientOrForAKindThatIsNoDriveNothingReachesTheBrowser) {
    struct Case {
        std::string what;
        Plist plist;
        ProviderKind kind;
        std::string title;
    };
    // A client of blanks, an absent one and an empty one are to be treated alike, and a secret
    // does not make up for a blank client. WebDAV gets the same error although both clients are
    // present, because it has no drive sign-in.
    const std::vector<Case> cases{
        {"a Google client of spaces only", {"client-o", " \t ", "secret"}, ProviderKind::googleDrive, "Google Drive"},
        {"no Microsoft client", {std::nullopt, "client-g", std::nullopt}, ProviderKind::oneDrive, "OneDrive"},
        {"an empty Microsoft client", {"", "client-g", std::nullopt}, ProviderKind::oneDrive, "OneDrive"},
        {"no drive", {}, ProviderKind::webdav, "WebDAV"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writePlist(c.plist);
        try {
            model->signIn(c.kind, std::nullopt);
            ADD_FAILURE() << "signed in";
        } catch (const AccountError& e) {
            EXPECT_EQ(e.kind(), AccountError::Kind::noClient);
            EXPECT_EQ(std::string(e.what()), "This build of Vornhale has no sign-in set up for " + c.title +
                                                 ". It needs an OAuth client ID registered by the publisher.");
        }
    }
    // A missing list and one that cannot be parsed must both end in the error for a missing
    // client, not in a file or parser error.
    fs::remove(dir / "Info.plist");
    EXPECT_THROW(model->signIn(ProviderKind::googleDrive, std::nullopt), AccountError);
    writeText(dir / "Info.plist", "not a list");
    EXPECT_THROW(model->signIn(ProviderKind::oneDrive, std::nullopt), AccountError);
    // Checked once at the end, so it covers the four cases and the two unreadable lists together.
    EXPECT_TRUE(opened().empty());
    EXPECT_TRUE(fake->log().empty());
}

TEST_F(DriveSignIn, TheClientsComeFromTheApplicationsInformationTrimmedAndOneDriveNeverHasASecret) {
    writePlist({" client-o\t", "\tclient-g ", " secret-g "});
    // The list holds a Google secret at this point, and OneDrive's client must still come without
    // one.
    EXPECT_EQ(model->oauthClient(drives::DriveService::oneDrive), (drives::OAuthClient{"client-o", std::nullopt}));
    EXPECT_EQ(model->oauthClient(drives::DriveService::googleDrive), (drives::OAuthClient{"client-g", "secret-g"}));
    // A secret of blanks is trimmed to nothing and has to count as no secret, not as an empty one.
    writePlist({"client-o", "client-g", "  "});
    EXPECT_EQ(model->oauthClient(drives::DriveService::googleDrive), (drives::OAuthClient{"client-g", std::nullopt}));

    // Google without a secret signs in without one; with one, it is sent and kept.
    const auto first = model->signIn(ProviderKind::googleDrive, std::nullopt);
    EXPECT_TRUE(first.added);
    // Searches for the bare field name, so even an empty client_secret field would be noticed.
    EXPECT_EQ(tokenRequestBody("google_accounts", "/token").find("client_secret"), std::string::npos);
    writePlist({"client-o", "client-g", "secret-g"});
    fake->command("/authorize", {{"client_secret", "secret-g"}});
    // The account changes before the second sign-in, which is then expected to add a storage of
    // its own beside the first.
    fake->command("/google/settings", {{"user", {{"displayName", "Bob"}, {"emailAddress", "bob@example.com"}}}});
    const auto second = model->signIn(ProviderKind::googleDrive, std::nullopt);
    EXPECT_TRUE(second.added);
    EXPECT_NE(tokenRequestBody("google_accounts", "/token").find("client_secret=secret-g"), std::string::npos);
    // OneDrive, whatever the list holds for Google.
    fake->command("/authorize", {{"client_secret", nullptr}});
    EXPECT_TRUE(model->signIn(ProviderKind::oneDrive, std::nullopt).added);
    EXPECT_EQ(tokenRequestBody("microsoft_login", "/common/oauth2/v2.0/token").find("client_secret"),
              std::string::npos);
    // The secret never reaches the browser's address.
    for (const auto& url : opened()) EXPECT_EQ(url.find("secret-g"), std::string::npos) << url;
    // Like the browser's address, the saved configuration has to be free of the client secret,
    // after three sign-ins.
    EXPECT_EQ(configText().find("secret-g"), std::string::npos);
}

TEST_F(DriveSignIn, ANewStorageIsNamedAfterItsAccountTestedAndAdded) {
    const auto result = model->signIn(ProviderKind::googleDrive, std::nullopt);
    EXPECT_EQ(result.name, "Google Drive (ada@example.com)");
    EXPECT_TRUE(result.added);
    // ASSERT rather than EXPECT, because the probe is dereferenced further down.
    ASSERT_TRUE(result.probe);
    const auto entry = entryOf(ProviderKind::googleDrive);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->config.name, result.name);
    ASSERT_TRUE(entry->probe);
    EXPECT_EQ(entry->probe->uploadSpeed, result.probe->uploadSpeed);
    EXPECT_EQ(entry->billing, ProviderBilling::included);
    EXPECT_EQ(entry->config.settings.at("account"), "ada@example.com");
    // Saved for the other processes, tokens in the keyring alone.
    const AppConfig saved = ConfigStore::load(container / "config.json");
    ASSERT_TRUE(saved.provider(entry->config.id));
    // The fake's tokens begin with this prefix, so its absence shows that none of them was written
    // to the file.
    EXPECT_EQ(configText().find(prefix), std::string::npos);
    EXPECT_EQ(itemsOf(entry->config.id).size(), 2u); // refresh and access tokens
    ASSERT_EQ(opened().size(), 1u);
    EXPECT_EQ(opened()[0].find(prefix), std::string::npos);
    EXPECT_NE(readText(dir / "pages").find("Vornhale is connected."), std::string::npos);

    // Without an e-mail, by the title alone.
    fake->command("/graph/settings", {{"user", {{"displayName", "Nobody"}}}});
    const auto anonymous = model->signIn(ProviderKind::oneDrive, std::nullopt);
    // With no address to show, the brackets are left out too.
    EXPECT_EQ(anonymous.name, "OneDrive");
    EXPECT_TRUE(anonymous.added);
}

TEST_F(DriveSignIn, SigningInAgainKeepsTheStorageAndAnotherAccountAddsOne) {
    const auto first = model->signIn(ProviderKind::googleDrive, std::nullopt);
    const ProviderEntry before = *entryOf(ProviderKind::googleDrive);
    // Read before the next sign-in, which stores its token under the same name and so replaces
    // this one.
    const auto refreshBefore = keychain.secret(before.config.secretName("refreshToken"));

    // The same account: the same name and id, new tokens.
    setClock(dateNow() + 3600s);
    const auto again = model->signIn(ProviderKind::googleDrive, before);
    EXPECT_FALSE(again.added);
    EXPECT_EQ(again.name, first.name);
    ASSERT_EQ(model->config().providers.size(), 1u);
    const ProviderEntry after = *entryOf(ProviderKind::googleDrive);
    EXPECT_EQ(after.config.id, before.config.id);
    EXPECT_EQ(after.config.name, before.config.name);
    EXPECT_EQ(after.config.settings.at("folderID"), before.config.settings.at("folderID"));
    // The model's clock was moved ahead by 3600 seconds, while dateNow() still gives the unmoved
    // time. A stamp more than 3000 seconds ahead must come from the model's clock, with 600
    // seconds to spare for the run itself.
    EXPECT_TRUE(after.secretsChangedAt && *after.secretsChangedAt > dateNow() + 3000s);
    EXPECT_NE(keychain.secret(before.config.secretName("refreshToken")), refreshBefore);
    // The account is suggested to the sign-in page.
    EXPECT_EQ(lastAuthorization("google_accounts", "/o/oauth2/v2/auth")["login_hint"], "ada@example.com");

    // Another account, from the same storage: a new one, the old one as it was.
    fake->command("/google/settings", {{"user", {{"displayName", "Bob"}, {"emailAddress", "bob@example.com"}}}});
    const auto refreshKept = keychain.secret(after.config.secretName("refreshToken"));
    // The old entry is passed in, yet a new storage is expected: the account that comes back
    // decides, not the entry the sign-in started from.
    const auto other = model->signIn(ProviderKind::googleDrive, after);
    EXPECT_TRUE(other.added);
    EXPECT_EQ(other.name, "Google Drive (bob@example.com)");
    ASSERT_EQ(model->config().providers.size(), 2u);
    // Compares the entire entry, so a changed time stamp or probe on the old storage would show up
    // too.
    EXPECT_EQ(model->config().provider(after.config.id), after);
    EXPECT_EQ(keychain.secret(after.config.secretName("refreshToken")), refreshKept);
}

TEST_F(DriveSignIn, OneDriveAsksForTheWholeDriveOnlyWhenTheStorageSaysFullDrive) {
    // Handed to signIn without being in the model's configuration. The test looks at the scope of
    // the authorization request and leaves the result of the sign-in aside.
    ProviderConfig stored{"O-" + prefix, ProviderKind::oneDrive, "Mine", {{"account", "grace@example.com"}}};
    // The value has to match to the letter: FullDrive with a capital F asks for the app folder,
    // just like appFolder or no setting, so the wider access is not given by accident of spelling.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases{
        {"fullDrive", "Files.ReadWrite offline_access User.Read"},
        {"FullDrive", "Files.ReadWrite.AppFolder offline_access User.Read"},
        {"appFolder", "Files.ReadWrite.AppFolder offline_access User.Read"},
        {std::nullopt, "Files.ReadWrite.AppFolder offline_access User.Read"},
    };
    for (const auto& [access, scope] : cases) {
        SCOPED_TRACE(access.value_or("none"));
        // Built anew from stored in each round, so the access value of one case does not carry
        // over to the next.
        ProviderEntry entry(stored, ProviderBilling::included);
        if (access)
            entry.config.settings["access"] = *access;
        else
            entry.config.settings.erase("access");
        model->signIn(ProviderKind::oneDrive, entry);
        EXPECT_EQ(lastAuthorization("microsoft_login", "/common/oauth2/v2.0/authorize")["scope"], scope);
    }
}

TEST_F(DriveSignIn, ANewStorageWhoseTestFailsOrThatIsPausedMeanwhileKeepsNothing) {
    // The test's upload is refused.
    fake->cue({{"origin", "google_apis"},
               {"method", "POST"},
               {"path", "/upload/drive/v3/files"},
               {"status", 403},
               {"body", R"({"error":{"code":403,"message":"Not here.","errors":[{"reason":"forbidden"}]}})"}});
    const std::string failed = failureOf([&] { model->signIn(ProviderKind::googleDrive, std::nullopt); });
    EXPECT_EQ(failed, "Not here."); // the storage's own error
    // The storage's test needs tokens, so they had been handed out by the time it failed. They
    // must be taken back, or the keyring would keep items that belong to no storage.
    EXPECT_TRUE(ourItems().empty());
    EXPECT_FALSE(entryOf(ProviderKind::googleDrive));
    EXPECT_EQ(configText().find("googleDrive"), std::string::npos);
    EXPECT_EQ(opened().size(), 1u);

    // Paused while the browser is open.
    writeText(dir / "gate", "");
    // signIn does not return while the browser is held, so it needs a thread of its own. The gate
    // is set up before it starts; otherwise curl could finish the sign-in before the pause.
    auto signingIn =
        std::async(std::launch::async, [&] { return model->signIn(ProviderKind::oneDrive, std::nullopt); });
    // Waits up to 200 times 20 ms, 4 seconds, for the second address; the first one is from the
    // refused sign-in above.
    for (int i = 0; i < 200 && opened().size() < 2; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(opened().size(), 2u);
    // The pause has to be in place before the gate goes, so that the sign-in meets it when the
    // browser comes back.
    setPaused(true);
    fs::remove(dir / "gate");
    try {
        // get() throws here what signIn threw on the other thread.
        signingIn.get();
        ADD_FAILURE() << "signed in";
    } catch (const EngineError& e) {
        EXPECT_EQ(std::string(e.what()), pausedText);
    }
    EXPECT_TRUE(ourItems().empty());
    EXPECT_FALSE(entryOf(ProviderKind::oneDrive));
    EXPECT_EQ(configText().find("oneDrive"), std::string::npos);

    // Paused from the start: not even the browser.
    EXPECT_EQ(failureOf([&] { model->signIn(ProviderKind::googleDrive, std::nullopt); }), pausedText);
    // Still two, so this third attempt ended before xdg-open was run.
    EXPECT_EQ(opened().size(), 2u);
}

TEST_F(DriveSignIn, AStorageSignedInAgainKeepsItsNewTokensWhenItsTestFails) {
    model->signIn(ProviderKind::googleDrive, std::nullopt);
    const ProviderEntry before = *entryOf(ProviderKind::googleDrive);
    const auto refreshBefore = keychain.secret(before.config.secretName("refreshToken"));
    // Cued after the first sign-in, so that one passes its test and the refusal meets the second.
    fake->cue({{"origin", "google_apis"},
               {"method", "POST"},
               {"path", "/upload/drive/v3/files"},
               {"status", 403},
               {"body", R"({"error":{"code":403,"message":"Not here.","errors":[{"reason":"forbidden"}]}})"}});
    // Returns normally although the upload is refused, where a new storage would throw. The
    // storage was in use before, so a failed test is no reason to drop it or its fresh tokens.
    const auto again = model->signIn(ProviderKind::googleDrive, before);
    EXPECT_FALSE(again.added);
    EXPECT_EQ(again.probe, before.probe); // the failed test left the previous one
    const auto refreshAfter = keychain.secret(before.config.secretName("refreshToken"));
    // The prefix shows that the item holds a token from this test's fake, and the next check that
    // it is not the old one. Together they rule out both a deleted item and one put back to its
    // former value.
    EXPECT_TRUE(refreshAfter && refreshAfter->starts_with(prefix));
    EXPECT_NE(refreshAfter, refreshBefore);
    EXPECT_TRUE(entryOf(ProviderKind::googleDrive));
}

} // namespace
