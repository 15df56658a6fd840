// "Sign In…" of the drive kinds through the storage form, against the drive fake with curl as
// the browser behind a stand-in xdg-open, the session's keyring and config.json saved for real.
#include <unistd.h>

#include <gtest/gtest.h>

#include "StorageSheetFixture.hpp"
#include "Vornhale/UI/TextFormatting.hpp"
#include "core/config/KeychainSecretStore.hpp"
#include "platform/Uuid.hpp"
#include "support/FakeDrives.hpp"
#include "support/KeyringItems.hpp"

using namespace vornhale;
using namespace vornhale::testing;
using namespace vornhale::views;

namespace {

// Each test runs real child processes: the form opens the browser through xdg-open on PATH, and a
// finished sign-in leaves its tokens in the keyring. Two files in dir link a test to that script:
// gate holds it back, pages shows that it got as far as curl.
class FormSignIn : public StorageSheetFixture {
protected:
    FakeDrives* fake = nullptr;
    KeychainSecretStore keychain;
    // The process id and eight random characters set this test's tokens apart in a keyring shared
    // with other runs. The fake is given the prefix for its tokens, and TearDown finds the items
    // to remove by it.
    std::string prefix = "f" + std::to_string(::getpid()) + Uuid::random().lowerText().substr(0, 8) + "-";
    fs::path bin = dir / "bin";
    // Empty until SetUp is about to change PATH, so TearDown can tell whether there is anything to
    // restore.
    std::string savedPath;

    void SetUp() override {
        VORNHALE_REQUIRE_PEER(std::getenv("VORNHALE_TEST_KEYRING") != nullptr,
                              "a gnome-keyring in the D-Bus session (run under scripts/with-services)");
        fake = FakeDrives::shared();
        VORNHALE_REQUIRE_PEER(fake, "python3 for the drive fake");
        fake->reset();
        fake->command("/authorize", {{"token_prefix", prefix}});
        fake->pointThisProcessAtIt();
        StorageSheetFixture::SetUp();
        // The bridge is built over the model, so it goes before the model is replaced and is made
        // again over the new one.
        bridge.reset();
        model = std::make_unique<AppModel>(
            AppModel::Options{.clock = [this] { return clockNow(); }, .infoPlist = dir / "Info.plist"});
        bridge = std::make_unique<ui::ModelBridge>(*model, navigation);
        AppModel::registerProviders();
        writeText(dir / "Info.plist", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                                      "<key>VornhaleMicrosoftClientID</key><string>client-o</string>\n"
                                      "<key>VornhaleGoogleClientID</key><string>client-g</string>\n"
                                      "</dict>\n</plist>\n");
        // The browser: waits while the gate stands, then follows the address with curl.
        fs::create_directories(bin);
        // Without a gate the loop ends at once. The shell opens pages for appending before it
        // starts curl, so the file exists even when curl fails.
        writeText(bin / "xdg-open", "#!/bin/sh\nwhile [ -e '" + (dir / "gate").string() +
                                        "' ]; do sleep 0.05; done\nexec curl -sS -L --max-redirs 1 \"$1\" >> '" +
                                        (dir / "pages").string() + "' 2>&1\n");
        fs::permissions(bin / "xdg-open", fs::perms::owner_all);
        // The script's folder goes in front to win over an installed xdg-open, and the old entries
        // stay so that sh still finds sleep and curl.
        savedPath = environmentValue("PATH");
        ::setenv("PATH", (bin.string() + ":" + savedPath).c_str(), 1);
    }
    void TearDown() override {
        if (!savedPath.empty()) ::setenv("PATH", savedPath.c_str(), 1);
        // A test that ends early may leave the script looping on the gate, so it is let go before
        // awaitTasks is called.
        fs::remove(dir / "gate");
        window.reset();
        if (model) model->awaitTasks();
        // The keyring outlives the test. Its items are cleared after awaitTasks, so that a sign-in
        // ending late has stored its tokens by then.
        if (fake && std::getenv("VORNHALE_TEST_KEYRING"))
            for (const auto& name : itemsHolding(keychain, prefix)) keychain.setSecret(std::nullopt, name);
        StorageSheetFixture::TearDown();
    }
};

TEST_F(FormSignIn, SigningInWaitsForTheBrowserThenAddsTheTestedDrive) {
    configure({}, {});
    open();
    StorageForm& drive = pick(ProviderKind::googleDrive);
    // With the gate in place before the click, the browser cannot answer yet, so the waiting state
    // can be checked and drawn without a race.
    writeText(dir / "gate", "");
    QTest::mouseClick(drive.actionButton(), Qt::LeftButton);
    EXPECT_TRUE(drive.state().working);
    EXPECT_FALSE(drive.actionButton()->isEnabled());
    EXPECT_TRUE(drive.cancelButton()->isEnabled());
    EXPECT_EQ(drive.statusText(), "Waiting for your browser\u2026");
    render(*window, "storage-form-waiting-for-browser");
    fs::remove(dir / "gate");
    ASSERT_TRUE(reachedResult()) << (sheet && sheet->form() ? sheet->form()->errorText().toStdString() : "");
    EXPECT_EQ(frameTitle(), "Google Drive (ada@example.com) is ready");
    EXPECT_EQ(sheet->footerNote(), "Added to your storage");
    // Read back from disk, so these checks cover what was saved and not just the model's copy.
    const AppConfig saved = ConfigStore::load(container / "config.json");
    ASSERT_EQ(saved.providers.size(), 1u);
    const ProviderEntry& entry = saved.providers[0];
    EXPECT_EQ(entry.config.kind, ProviderKind::googleDrive);
    EXPECT_EQ(entry.billing, ProviderBilling::included);
    ASSERT_TRUE(entry.probe);
    EXPECT_EQ(sheet->figures().at(1).first.toStdString(), ui::speedText(entry.probe->uploadSpeed));
    EXPECT_EQ(readText(container / "config.json").find(prefix), std::string::npos) << "tokens stay in the keyring";
    EXPECT_EQ(itemsHolding(keychain, prefix).size(), 2u);
}

TEST_F(FormSignIn, ASignInAgainWithoutFiguresClosesTheSheet) {
    configure({}, {});
    model->signIn(ProviderKind::googleDrive, std::nullopt);
    AppConfig config = model->config();
    // The first sign-in may have left figures. With them removed, a probe found at the end could
    // only come from the second one.
    config.providers.at(0).probe.reset();
    model->setConfig(config);
    model->save();
    // The test after the sign-in fails, so there are no figures to show.
    fake->cue({{"origin", "google_apis"},
               {"method", "POST"},
               {"path", "/upload/drive/v3/files"},
               {"status", 403},
               {"body", R"({"error":{"code":403,"message":"Not here.","errors":[{"reason":"forbidden"}]}})"}});
    open(model->config().providers.at(0));
    EXPECT_EQ(form().title().toStdString(), "Connection of " + model->config().providers.at(0).config.name);
    QTest::mouseClick(form().actionButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet.isNull(); }, patience)) << "closed without a result";
    EXPECT_FALSE(model->config().providers.at(0).probe);
}

TEST_F(FormSignIn, ABuildWithoutAClientSaysSoInTheForm) {
    // Replaces the file SetUp wrote. The model was given only its path, and the sign-in is
    // expected to go by the content found now.
    writeText(dir / "Info.plist", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict/></plist>\n");
    configure({}, {});
    open();
    StorageForm& drive = pick(ProviderKind::oneDrive);
    QTest::mouseClick(drive.actionButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !drive.state().working; }, patience));
    EXPECT_EQ(drive.errorText(), "This build of Vornhale has no sign-in set up for OneDrive. It needs an OAuth client "
                                 "ID registered by the publisher.");
    EXPECT_TRUE(model->config().providers.empty());
    EXPECT_FALSE(fs::exists(dir / "pages")) << "no browser was opened";
}

} // namespace
