// The drive commands run as the built program, beside an Info.plist of the test's own, against
// the drive fake, with curl as the browser behind a stand-in xdg-open and the session's real
// keyring.
#include "CommandLineProcess.hpp"

#include "core/config/KeychainSecretStore.hpp"
#include "platform/Uuid.hpp"
#include "support/FakeDrives.hpp"
#include "support/KeyringItems.hpp"

namespace vornhale::testing {
namespace {

// The program is run from a folder of the test's own, where the Info.plist beside it can be chosen
// per test. The prefix does two jobs: it finds the keyring items to remove afterwards, and it
// gives away a token or client secret that leaks into output or config.json.
class DriveCommand : public CommandLineProcess {
protected:
    KeychainSecretStore keychain;
    // Shared between tests and not owned here. It stays null until SetUp gets it, which TearDown
    // checks before cleaning up.
    FakeDrives* fake = nullptr;
    // Begins every token the fake hands out in this test, so its items are found among others.
    std::string prefix = "c" + std::to_string(::getpid()) + Uuid::random().lowerText().substr(0, 8) + "-";
    fs::path app = dir / "app";
    fs::path bin = dir / "bin";
    std::string copy = (app / "vornhale").string();

    void SetUp() override {
        VORNHALE_REQUIRE_PEER(std::getenv("VORNHALE_TEST_KEYRING") != nullptr,
                              "a gnome-keyring in the D-Bus session (run under scripts/with-services)");
        fake = FakeDrives::shared();
        VORNHALE_REQUIRE_PEER(fake, "python3 for the drive fake");
        CommandLineProcess::SetUp();
        fake->reset();
        // Sent after the reset, so that these settings hold for this test. The client secret
        // contains the prefix as well, so the searches for the prefix in drive() cover it along
        // with the tokens.
        fake->command("/authorize", {{"token_prefix", prefix}, {"client_secret", "secret-" + prefix}});
        // The program beside an Info.plist of this test: a link, not a copy of its bytes.
        fs::create_directories(app);
        // A hard link has a path of its own in the app folder, next to the test's Info.plist. It
        // can't cross file systems, so the temporary folder and the build must lie on the same
        // one.
        fs::create_hard_link(program(), copy);
        fs::create_directories(bin);
        // Notes the address in "opened", then fetches it and adds the page, or curl's error, to
        // "pages". At most one redirect is followed, so a sign-in that redirects more than once
        // fails.
        writeText(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (dir / "opened").string() +
                                        "'\nexec curl -sS -L --max-redirs 1 \"$1\" >> '" + (dir / "pages").string() +
                                        "' 2>&1\n");
        fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    }
    // The keyring is the session's real one and outlasts the test, so the items made under this
    // prefix are taken out here, also after a failed check.
    void TearDown() override {
        if (!fake || !std::getenv("VORNHALE_TEST_KEYRING")) return;
        for (const auto& name : ourItems()) keychain.setSecret(std::nullopt, name);
    }

    // The values go into the XML as they are, without escaping, so they must not contain
    // characters such as & or <.
    void writePlist(const std::string& microsoft, const std::string& google, const std::string& secret) {
        writeText(app / "Info.plist", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                                      "<key>VornhaleMicrosoftClientID</key><string>" +
                                          microsoft +
                                          "</string>\n"
                                          "<key>VornhaleGoogleClientID</key><string>" +
                                          google +
                                          "</string>\n"
                                          "<key>VornhaleGoogleClientSecret</key><string>" +
                                          secret + "</string>\n</dict>\n</plist>\n");
    }
    Ran drive(const std::vector<std::string>& words) {
        RunOptions options;
        options.program = copy;
        options.env["PATH"] = bin.string() + ":/usr/bin:/bin";
        // start() builds the program's environment from nothing, so the session bus has to be
        // handed on for the program to reach the keyring.
        if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) options.env["DBUS_SESSION_BUS_ADDRESS"] = bus;
        options.env["VORNHALE_GOOGLE_DRIVE_ORIGINS"] = fake->googleDriveOrigins();
        options.env["VORNHALE_ONEDRIVE_ORIGINS"] = fake->oneDriveOrigins();
        const Ran ran = run(words, options);
        // No token nor the client secret in what the command says.
        EXPECT_EQ(ran.out.find(prefix), std::string::npos) << ran.out;
        EXPECT_EQ(ran.err.find(prefix), std::string::npos) << ran.err;
        return ran;
    }
    std::vector<std::string> ourItems() const { return itemsHolding(keychain, prefix); }
    // Reads the configuration afresh, so it sees what the last command saved. The entry is
    // returned as a copy because the configuration it comes from is gone after the call.
    std::optional<ProviderEntry> named(const std::string& name) const {
        for (const auto& entry : readConfig().providers)
            if (entry.config.name == name) return entry;
        return std::nullopt;
    }
};

TEST_F(DriveCommand, ABuildWithoutClientsSignsInNowhere) {
    // One ID is empty and the other a single blank: both must count as no client.
    writePlist("", " ", "");
    AppConfig config;
    config.providers.push_back(
        ProviderEntry({"drive", ProviderKind::oneDrive, "Mine", {{"account", "me"}}}, ProviderBilling::included));
    writeConfig(config);
    const std::string before = readText(container / "config.json");
    struct Case {
        std::vector<std::string> words;
        std::string title;
    };
    for (const auto& c : std::vector<Case>{{{"storage", "add", "google"}, "Google Drive"},
                                           {{"storage", "add", "onedrive"}, "OneDrive"},
                                           {{"storage", "signin", "Mine"}, "OneDrive"}}) {
        const Ran ran = drive(c.words);
        EXPECT_EQ(ran.code, 1);
        EXPECT_EQ(ran.err, "vornhale: This build of Vornhale has no sign-in set up for " + c.title +
                               ". It needs an OAuth client ID registered by the publisher.\n");
    }
    EXPECT_FALSE(fs::exists(dir / "opened"));
    EXPECT_EQ(readText(container / "config.json"), before);
    // The build's own list names no client either, unless it was configured with some.
    const Ran built = run({"storage", "add", "google"}, {.env = {{"PATH", bin.string() + ":/usr/bin:/bin"}}});
    // The built program has its own Info.plist, which may hold real client IDs. The message is
    // expected just when an empty value is found in it.
    if (readText(fs::path(program()).parent_path() / "Info.plist").find("<string></string>") != std::string::npos) {
        EXPECT_NE(built.err.find("no sign-in set up for Google Drive"), std::string::npos) << built.err;
    }
}

TEST_F(DriveCommand, AddingASignInAgainAndAnotherAccount) {
    writePlist("client-o", "client-g", "secret-" + prefix);
    Ran ran = drive({"storage", "add", "google"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_TRUE(
        ran.out.starts_with("Your browser opens to sign in. Waiting\u2026\nAdded Google Drive (ada@example.com).\n"))
        << ran.out;
    const auto added = named("Google Drive (ada@example.com)");
    ASSERT_TRUE(added);
    EXPECT_TRUE(added->probe);
    // The client secret goes to the keyring under a name derived from the storage's configuration.
    // The search of config.json below then shows that neither it nor a token was written there.
    EXPECT_EQ(keychain.secret(added->config.secretName("clientSecret")), "secret-" + prefix);
    EXPECT_NE(readText(dir / "pages").find("Vornhale is connected."), std::string::npos);
    EXPECT_EQ(readText(container / "config.json").find(prefix), std::string::npos);

    ran = drive({"storage", "signin", "Google Drive (ada@example.com)"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out,
              "Your browser opens to sign in. Waiting\u2026\nSigned in to Google Drive (ada@example.com) again.\n");
    // Signing in with the same account renews the storage in place; a second entry would mean it
    // had been added again.
    EXPECT_EQ(readConfig().providers.size(), 1u);

    // The fake now answers as a different user. Signing in at the existing storage must then add a
    // second one and leave the first, not turn the first over to the other account.
    fake->command("/google/settings", {{"user", {{"displayName", "Bob"}, {"emailAddress", "bob@example.com"}}}});
    ran = drive({"storage", "signin", "Google Drive (ada@example.com)"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out, "Your browser opens to sign in. Waiting\u2026\nThat is another account: added it as Google "
                       "Drive (bob@example.com).\n");
    EXPECT_TRUE(named("Google Drive (ada@example.com)"));
    EXPECT_TRUE(named("Google Drive (bob@example.com)"));

    ran = drive({"storage", "add", "onedrive"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_NE(ran.out.find("Added OneDrive (grace@example.com)."), std::string::npos) << ran.out;
    const auto one = named("OneDrive (grace@example.com)");
    ASSERT_TRUE(one);
    EXPECT_EQ(one->config.settings.at("access"), "appFolder");
    // The Info.plist has a client secret for Google alone, so none may be stored for OneDrive.
    EXPECT_EQ(keychain.secret(one->config.secretName("clientSecret")), std::nullopt);
    ran = drive({"storage", "show", "OneDrive (grace@example.com)"});
    EXPECT_NE(ran.out.find("  account       grace@example.com\n"), std::string::npos) << ran.out;
}

} // namespace
} // namespace vornhale::testing
