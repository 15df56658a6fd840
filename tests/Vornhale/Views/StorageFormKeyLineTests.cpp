// The SSH server's sign-in section of the storage form: the authorized_keys line of the key the
// storage signs in with, its limit, and the copy buttons with their "Copied" on the UI clock,
// the key kept in the session's keyring.
#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QTest>

#include <gtest/gtest.h>

#include "ViewsFixture.hpp"
#include "Vornhale/UI/AppButton.hpp"
#include "Vornhale/UI/InputField.hpp"
#include "Vornhale/UI/Segments.hpp"
#include "Vornhale/UI/UiClock.hpp"
#include "Vornhale/UI/VerbatimText.hpp"
#include "Vornhale/Views/StorageForm.hpp"
#include "core/config/KeychainSecretStore.hpp"
#include "platform/Uuid.hpp"
#include "support/OwnKeyPairItems.hpp"
#include "support/PortalChooser.hpp"
#include "support/XvfbServer.hpp"

using namespace vornhale;
using namespace vornhale::testing;
using namespace vornhale::views;

namespace {

const std::string limit = "restrict,command=\"internal-sftp\" ";

class KeyLine : public ViewsFixture {
protected:
    ui::UiClock clock;
    KeychainSecretStore keychain;
    SSHKeyPair pair = SSHKeyPair::generate("vornhale@it's-here");
    std::string id = "K" + std::to_string(::getpid()) + "-" + Uuid::random().lowerText().substr(0, 8);
    std::unique_ptr<StorageForm> form;

    void SetUp() override {
        VORNHALE_REQUIRE_PEER(std::getenv("VORNHALE_TEST_KEYRING") != nullptr,
                              "a gnome-keyring in the D-Bus session (run under scripts/with-services)");
        ViewsFixture::SetUp();
        clock.setMode(ui::UiClock::Mode::manual);
    }
    void TearDown() override {
        form.reset();
        if (std::getenv("VORNHALE_TEST_KEYRING"))
            for (const auto& name : keychain.names())
                if (name.starts_with(id + ".")) keychain.setSecret(std::nullopt, name);
        ViewsFixture::TearDown();
    }
    // The form of a stored SSH server with these settings and, when given, its private key.
    StorageForm& edit(std::map<std::string, std::string> settings, const std::optional<std::string>& privateKey) {
        if (privateKey) keychain.setSecret(*privateKey, id + ".privateKey");
        ProviderConfig config;
        config.id = id;
        config.kind = ProviderKind::sftp;
        config.name = "Server";
        settings["host"] = "fileserver";
        config.settings = settings;
        configure({ProviderEntry(config, ProviderBilling::included)}, {});
        form = std::make_unique<StorageForm>(*model, ProviderKindInfo::info(ProviderKind::sftp),
                                             model->config().providers.at(0), StorageForm::Hooks{}, nullptr, clock);
        form->resize(540, form->sizeHint().height());
        form->show();
        settle();
        return *form;
    }
    static QString clipboard() { return QGuiApplication::clipboard()->text(); }
};

TEST_F(KeyLine, TheLimitedLineAndCompatibilityMode) {
    StorageForm& ssh = edit({{"publicKey", pair.publicKey}}, pair.privateKey);
    EXPECT_EQ(ssh.state().sshAuth, SSHAuthMethod::vornhaleKey);
    EXPECT_EQ(ssh.keyLineText().toStdString(), limit + pair.publicKey);
    EXPECT_EQ(ssh.limitSeparator(), "\u00b7 SFTP only \u00b7");
    EXPECT_EQ(ssh.limitButton()->text(), "Compatibility mode");
    EXPECT_EQ(ssh.limitButton()->toolTip(),
              ui::verbatimToolTip("Removes restrict,command=\"internal-sftp\" for older OpenSSH servers or Dropbear."));
    EXPECT_EQ(ssh.installButton()->toolTip(),
              ui::verbatimToolTip("Click to copy a shell command that appends this key to ~/.ssh/authorized_keys on the "
                                  "server."));
    EXPECT_TRUE(ssh.actionButton()->isEnabled()) << "the storage's own key is still usable";
    render(ssh, "storage-form-key-line");

    QTest::mouseClick(ssh.limitButton(), Qt::LeftButton);
    EXPECT_EQ(ssh.keyLineText().toStdString(), pair.publicKey);
    EXPECT_EQ(ssh.limitSeparator(), "\u00b7 Compatibility mode \u00b7");
    EXPECT_EQ(ssh.limitButton()->text(), "Limit to SFTP");
    const auto made = ssh.state().makeConfiguration();
    EXPECT_EQ(made.config.settings.at("keyLimited"), "false");
    EXPECT_EQ(made.config.settings.at("publicKey"), pair.publicKey);
    EXPECT_TRUE(made.secrets.empty()) << "the stored private key stays";
}

TEST_F(KeyLine, AStoredCompatibilityLineIsReadBack) {
    struct Case {
        std::string limited;
        bool shownLimited;
    };
    for (const auto& c : std::vector<Case>{{"false", false}, {"FALSE", true}, {"", true}}) {
        std::map<std::string, std::string> settings{{"publicKey", pair.publicKey}};
        if (!c.limited.empty()) settings["keyLimited"] = c.limited;
        StorageForm& ssh = edit(settings, pair.privateKey);
        EXPECT_EQ(ssh.state().limitKeyToSFTP, c.shownLimited) << c.limited;
        EXPECT_EQ(ssh.keyLineText().startsWith(QString::fromStdString(limit)), c.shownLimited) << c.limited;
    }
}

TEST_F(KeyLine, CopiedAndCommandCopiedTakeTurnsForTheirOwnTime) {
    StorageForm& ssh = edit({{"publicKey", pair.publicKey}}, pair.privateKey);
    EXPECT_EQ(ssh.copyKeyLabel(), "Copy");
    EXPECT_EQ(ssh.installLabel(), "Add to ~/.ssh/authorized_keys");
    const int copyWidth = ssh.copyKeyButton()->sizeHint().width();
    const int installWidth = ssh.installButton()->sizeHint().width();

    QTest::mouseClick(ssh.copyKeyButton(), Qt::LeftButton);
    EXPECT_EQ(ssh.copyKeyLabel(), "Copied");
    EXPECT_EQ(clipboard().toStdString(), limit + pair.publicKey);
    EXPECT_EQ(ssh.copyKeyButton()->sizeHint().width(), copyWidth) << "the label keeps its width";
    clock.advance(1.0);
    QTest::mouseClick(ssh.installButton(), Qt::LeftButton);
    EXPECT_EQ(ssh.copyKeyLabel(), "Copy") << "the other copy takes over at once";
    EXPECT_EQ(ssh.installLabel(), "Command copied");
    EXPECT_EQ(ssh.installButton()->sizeHint().width(), installWidth);
    EXPECT_EQ(clipboard().toStdString(), SSHKeyPair::installCommand(pair.publicKey, true));
    EXPECT_NE(clipboard().toStdString().find("vornhale@it'\\''s-here"), std::string::npos)
        << "a quote in the key is written as '\\''";
    clock.advance(0.61);
    EXPECT_EQ(ssh.installLabel(), "Command copied") << "the first copy's timer leaves the second alone";
    clock.advance(0.98);
    EXPECT_EQ(ssh.installLabel(), "Command copied");
    clock.advance(0.02);
    EXPECT_EQ(ssh.installLabel(), "Add to ~/.ssh/authorized_keys");
    EXPECT_EQ(ssh.copyKeyLabel(), "Copy");

    // Switching the limit ends "Copied" at once.
    QTest::mouseClick(ssh.copyKeyButton(), Qt::LeftButton);
    QTest::mouseClick(ssh.limitButton(), Qt::LeftButton);
    EXPECT_EQ(ssh.copyKeyLabel(), "Copy");
    QTest::mouseClick(ssh.copyKeyButton(), Qt::LeftButton);
    EXPECT_EQ(clipboard().toStdString(), pair.publicKey);
}

TEST_F(KeyLine, APasswordServerKeepsItsPasswordUnchanged) {
    StorageForm& ssh = edit({}, std::nullopt);
    EXPECT_EQ(ssh.state().sshAuth, SSHAuthMethod::password);
    EXPECT_EQ(ssh.input("password")->prompt()->text(), "Unchanged");
    EXPECT_TRUE(ssh.actionButton()->isEnabled());
    EXPECT_EQ(ssh.methodPicker()->shownIndex(), 2);
    const auto made = ssh.state().makeConfiguration();
    EXPECT_TRUE(made.secrets.empty());
    ssh.setMethod(SSHAuthMethod::privateKey);
    EXPECT_FALSE(ssh.actionButton()->isEnabled());
    EXPECT_EQ(ssh.fileStatus("privateKey"), "No file chosen");
}

TEST_F(KeyLine, OnARealXServerTheCopiedLineIsWhatTheClipboardHolds) {
    VORNHALE_REQUIRE_PEER(fs::exists("/usr/bin/Xvfb"), "Xvfb");
    VORNHALE_REQUIRE_PEER(fs::exists("/usr/bin/xclip"), "xclip");
    edit({{"publicKey", pair.publicKey}}, pair.privateKey);
    const XvfbServer xvfb("1024x768x24");
    const std::string display = xvfb.display();
    LineProcess window({VORNHALE_STORAGE_FORM_WINDOW, "--container", container.string(), "--storage", id},
                       {{"DISPLAY", display}, {"QT_QPA_PLATFORM", "xcb"}});
    ASSERT_EQ(window.line(), "copied");
    const CommandResult read = run("DISPLAY=" + display + " timeout 30 xclip -o -selection clipboard");
    EXPECT_EQ(read.exitCode, 0);
    EXPECT_EQ(read.output, limit + pair.publicKey);
}

TEST_F(KeyLine, AnUnusableStoredKeyShowsThisMachinesKey) {
    OwnKeyPairItems own;
    StorageForm& ssh = edit({{"publicKey", pair.publicKey}, {"keyLimited", "false"}}, std::string("not a key"));
    const SSHKeyPair machine = model->ownSSHKeyPair();
    EXPECT_NE(machine.publicKey, pair.publicKey);
    EXPECT_EQ(ssh.keyLineText().toStdString(), SSHKeyPair::authorizedKeysLine(machine.publicKey, false));
    EXPECT_TRUE(ssh.errorText().isEmpty());
    const auto made = ssh.state().makeConfiguration();
    EXPECT_EQ(made.config.settings.at("publicKey"), machine.publicKey);
    EXPECT_EQ(made.secrets.at("privateKey"), machine.privateKey);
}

} // namespace
