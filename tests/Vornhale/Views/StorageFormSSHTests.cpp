// The SSH server's form against a real OpenSSH server on loopback: an edited storage tested and
// saved with its stored password, then switched to a key file chosen through the portal, the
// secrets read back from the session's keyring.
#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>

#include <gtest/gtest.h>

#include "StorageSheetFixture.hpp"
#include "Vornhale/UI/InputField.hpp"
#include "core/config/KeychainSecretStore.hpp"
#include "platform/Uuid.hpp"
#include "support/OwnKeyPairItems.hpp"
#include "support/PortalChooser.hpp"
#include "support/SshdServer.hpp"

using namespace vornhale;
using namespace vornhale::testing;
using namespace vornhale::views;

namespace {

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

class SSHServerForm : public StorageSheetFixture {
protected:
    std::unique_ptr<SshdServer> sshd;
    KeychainSecretStore keychain;
    std::string id = "H" + std::to_string(::getpid()) + "-" + Uuid::random().lowerText().substr(0, 8);

    void SetUp() override {
        VORNHALE_REQUIRE_PEER(std::getenv("VORNHALE_TEST_KEYRING") != nullptr,
                              "a gnome-keyring in the D-Bus session (run under scripts/with-services)");
        VORNHALE_REQUIRE_PEER(SshdServer::available(), "OpenSSH sshd");
        if (!SshdServer::hasTestUser()) GTEST_SKIP() << "password users need root";
        StorageSheetFixture::SetUp();
        AppModel::registerProviders();
        sshd = std::make_unique<SshdServer>(std::vector<std::string>{"Subsystem sftp /usr/lib/openssh/sftp-server"});
    }
    void TearDown() override {
        window.reset();
        if (model) model->awaitTasks();
        if (std::getenv("VORNHALE_TEST_KEYRING"))
            for (const auto& name : keychain.names())
                if (name.starts_with(id + ".")) keychain.setSecret(std::nullopt, name);
        sshd.reset();
        StorageSheetFixture::TearDown();
    }
    ProviderEntry server() const {
        ProviderConfig config;
        config.id = id;
        config.kind = ProviderKind::sftp;
        config.name = "Server";
        config.settings = {{"host", "127.0.0.1"},
                           {"port", std::to_string(sshd->port())},
                           {"username", SshdServer::testUser},
                           {"path", "~/vornhale"},
                           {"hostKey", trimmed(readText(sshd->hostKey("ed25519").string() + ".pub"))}};
        return ProviderEntry(config, ProviderBilling::included);
    }
    std::string error() const { return sheet && sheet->form() ? sheet->form()->errorText().toStdString() : ""; }
};

TEST_F(SSHServerForm, AnEditedServerIsTestedWithItsPasswordThenSwitchedToAKeyFile) {
    keychain.setSecret(sshd->testPassword(), id + ".password");
    configure({server()}, {});
    open(model->config().providers.at(0));
    EXPECT_EQ(form().state().sshAuth, SSHAuthMethod::password);
    EXPECT_EQ(form().input("password")->prompt()->text(), "Unchanged");
    QTest::mouseClick(form().actionButton(), Qt::LeftButton);
    ASSERT_TRUE(reachedResult()) << error();
    EXPECT_EQ(frameTitle(), "Server works");
    EXPECT_EQ(sheet->footerNote(), "Saved");
    AppConfig saved = ConfigStore::load(container / "config.json");
    ASSERT_TRUE(saved.provider(id) && saved.provider(id)->probe);
    EXPECT_EQ(keychain.secret(id + ".password"), sshd->testPassword());

    // A key of the user's, read from a file the portal hands over.
    const SSHKeyPair key = SSHKeyPair::generate("user key");
    sshd->authorizeKey(SshdServer::testUser, key.publicKey);
    writeText(dir / "id_user", key.privateKey);
    PortalChooser portal(dir / "portal");
    portal.answer(dir / "id_user");
    ui::SheetHost::dismiss(*window);
    settle();
    open(*model->config().provider(id));
    form().setMethod(SSHAuthMethod::privateKey);
    QTest::mouseClick(form().chooseButton("privateKey"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !form().isChoosing(); }, patience));
    EXPECT_EQ(form().fileStatus("privateKey"), "From id_user");
    QTest::mouseClick(form().actionButton(), Qt::LeftButton);
    ASSERT_TRUE(reachedResult()) << error();
    saved = ConfigStore::load(container / "config.json");
    EXPECT_TRUE(saved.provider(id)->secretsChangedAt);
    EXPECT_EQ(keychain.secret(id + ".privateKey"), key.privateKey);
    EXPECT_FALSE(keychain.secret(id + ".password")) << "the password went with the method";
    EXPECT_EQ(readText(container / "config.json").find("PRIVATE KEY"), std::string::npos);

    // A wrong password now fails the test and changes nothing.
    const std::string before = readText(container / "config.json");
    ui::SheetHost::dismiss(*window);
    settle();
    open(*model->config().provider(id));
    form().setMethod(SSHAuthMethod::password);
    QTest::keyClicks(form().input("password")->lineEdit(), "not-the-password");
    QTest::mouseClick(form().actionButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !form().state().working; }, patience));
    EXPECT_FALSE(form().errorText().isEmpty());
    EXPECT_EQ(readText(container / "config.json"), before);
    EXPECT_EQ(keychain.secret(id + ".privateKey"), key.privateKey);
    EXPECT_FALSE(keychain.secret(id + ".password"));
}

TEST_F(SSHServerForm, TheCopiedInstallCommandLetsANewServerPassWithTheVornhaleKey) {
    OwnKeyPairItems own;
    configure({}, {});
    // The command runs where the user would paste it: a shell on the server, signed in by password.
    writeText(dir / "askpass", "#!/bin/sh\nprintf '%s\\n' " + shellQuote(sshd->testPassword()) + "\n");
    fs::permissions(dir / "askpass", fs::perms::owner_all);
    const auto onServer = [&](const std::string& command) {
        return run("SSH_ASKPASS=" + shellQuote((dir / "askpass").string()) +
                   " SSH_ASKPASS_REQUIRE=force DISPLAY=:0 ssh -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
                   " -o PubkeyAuthentication=no -o PreferredAuthentications=password -o BatchMode=no -p " +
                   std::to_string(sshd->port()) + " " + SshdServer::testUser + "@127.0.0.1 " + shellQuote(command) +
                   " < /dev/null 2>&1");
    };
    const auto linesEqualTo = [&](const std::string& line) {
        const fs::path file = sshd->testUserHome() / ".ssh" / "authorized_keys";
        std::istringstream in(fs::exists(file) ? readText(file) : "");
        int count = 0;
        for (std::string each; std::getline(in, each);) count += each == line ? 1 : 0;
        return count;
    };
    struct Case {
        bool limited;
        std::string folder;
    };
    for (const auto& c : std::vector<Case>{{true, "~/limited"}, {false, "~/compatible"}}) {
        SCOPED_TRACE(c.folder);
        open();
        StorageForm& ssh = pick(ProviderKind::sftp);
        ASSERT_TRUE(ssh.state().vornhaleKey) << ssh.errorText().toStdString();
        const SSHKeyPair machine = *ssh.state().vornhaleKey;
        EXPECT_EQ(machine.publicKey, model->ownSSHKeyPair().publicKey) << "this machine's pair, kept in the keyring";
        if (!c.limited) QTest::mouseClick(ssh.limitButton(), Qt::LeftButton);
        QTest::keyClicks(ssh.input("host")->lineEdit(), "127.0.0.1");
        QTest::keyClicks(ssh.input("port")->lineEdit(), QString::number(sshd->port()));
        QTest::keyClicks(ssh.input("username")->lineEdit(), SshdServer::testUser);
        QTest::keyClicks(ssh.input("path")->lineEdit(), QString::fromStdString(c.folder));
        const std::string line = SSHKeyPair::authorizedKeysLine(machine.publicKey, c.limited);
        EXPECT_EQ(ssh.keyLineText().toStdString(), line);
        QTest::mouseClick(ssh.installButton(), Qt::LeftButton);
        const std::string command = QGuiApplication::clipboard()->text().toStdString();
        EXPECT_EQ(command, SSHKeyPair::installCommand(machine.publicKey, c.limited));
        const CommandResult ran = onServer(command);
        ASSERT_EQ(ran.exitCode, 0) << ran.output;
        EXPECT_EQ(linesEqualTo(line), 1) << "the line lands once, whole";

        QTest::mouseClick(ssh.actionButton(), Qt::LeftButton);
        ASSERT_TRUE(reachedResult()) << error();
        EXPECT_EQ(frameTitle(), "127.0.0.1 is ready");
        std::optional<ProviderEntry> saved;
        for (const auto& entry : ConfigStore::load(container / "config.json").providers)
            if (entry.config.settings.at("path") == c.folder) saved = entry;
        ASSERT_TRUE(saved);
        const auto& settings = saved->config.settings;
        EXPECT_EQ(settings.at("host"), "127.0.0.1");
        EXPECT_EQ(settings.at("port"), std::to_string(sshd->port()));
        EXPECT_EQ(settings.at("username"), SshdServer::testUser);
        EXPECT_EQ(settings.at("publicKey"), machine.publicKey);
        EXPECT_EQ(settings.count("keyLimited") == 0, c.limited);
        const std::string served = readText(sshd->hostKey("ed25519").string() + ".pub");
        EXPECT_EQ(trimmed(settings.at("hostKey")), served.substr(0, served.find(' ', served.find(' ') + 1)))
            << "the host key learnt by the test is pinned";
        EXPECT_EQ(saved->billing, ProviderBilling::included);
        EXPECT_TRUE(saved->probe);
        EXPECT_EQ(keychain.secret(saved->config.id + ".privateKey"), machine.privateKey);
        EXPECT_FALSE(keychain.secret(saved->config.id + ".password"));
        for (const auto& name : keychain.names())
            if (name.starts_with(saved->config.id + ".")) keychain.setSecret(std::nullopt, name);
        ui::SheetHost::dismiss(*window);
        settle();
    }
}

} // namespace
