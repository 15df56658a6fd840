// The storage form and the add-storage sheet on the offscreen platform: rows, labels and
// buttons as drawn, input through QTest, and "Test & Add" against real storages (a local
// folder, Apache's WebDAV, s3rver), with config.json and the session's keyring read back.
#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QPointer>
#include <QTest>

#include <gtest/gtest.h>

#include "StorageSheetFixture.hpp"
#include "Vornhale/Model/TestStorages.hpp"
#include "Vornhale/UI/AppButton.hpp"
#include "Vornhale/UI/InputField.hpp"
#include "Vornhale/UI/SheetFrame.hpp"
#include "Vornhale/UI/SheetHost.hpp"
#include "Vornhale/UI/TextFormatting.hpp"
#include "Vornhale/Views/StorageForm.hpp"
#include "Vornhale/Views/StorageSheet.hpp"
#include "core/config/KeychainSecretStore.hpp"
#include "platform/Uuid.hpp"
#include "storage/FolderAccess.hpp"
#include "support/ApacheServer.hpp"
#include "support/OwnKeyPairItems.hpp"
#include "support/PortalChooser.hpp"
#include "support/S3Server.hpp"

using namespace vornhale;
using namespace vornhale::testing;
using namespace vornhale::views;

namespace {

const std::string pausedText = "Vornhale\u2019s network operations are paused. Resume them in Vornhale and try again.";

class StorageForms : public StorageSheetFixture {
protected:
    KeychainSecretStore keychain;
    // A new SSH server's form loads this machine's key pair, which every test of a run shares.
    std::optional<OwnKeyPairItems> own;
    std::vector<std::string> ids; // storages whose keyring items go at the end

    void SetUp() override {
        StorageSheetFixture::SetUp();
        AppModel::registerProviders();
        if (std::getenv("VORNHALE_TEST_KEYRING")) own.emplace();
    }
    void TearDown() override {
        window.reset();
        model->awaitTasks();
        if (std::getenv("VORNHALE_TEST_KEYRING")) {
            for (const auto& entry : model->config().providers) ids.push_back(entry.config.id);
            for (const auto& id : ids)
                for (const auto& name : itemsOf(id)) keychain.setSecret(std::nullopt, name);
        }
        FolderAccess::setDirectory(std::nullopt);
        own.reset();
        StorageSheetFixture::TearDown();
    }
    void requireKeyring() {
        if (!std::getenv("VORNHALE_TEST_KEYRING")) GTEST_SKIP() << "needs the keyring";
    }
    std::vector<std::string> itemsOf(const std::string& id) const {
        std::vector<std::string> found;
        for (const auto& name : keychain.names())
            if (name.starts_with(id + ".")) found.push_back(name);
        return found;
    }
    static void type(ui::InputField* field, const std::string& text) {
        QTest::keyClicks(field->lineEdit(), QString::fromStdString(text));
    }
    // Into the field at once, as a paste from the clipboard.
    static void paste(ui::InputField* field, const std::string& text) {
        QGuiApplication::clipboard()->setText(QString::fromStdString(text));
        field->lineEdit()->setFocus();
        QTest::keyClick(field->lineEdit(), Qt::Key_V, Qt::ControlModifier);
    }
    bool testEnded() {
        return QTest::qWaitFor([&] { return sheet && sheet->form() && !sheet->form()->state().working; }, patience);
    }
    std::string configText() const {
        return fs::exists(container / "config.json") ? readText(container / "config.json") : std::string();
    }
    std::optional<ProviderEntry> savedNamed(const std::string& name) const {
        for (const auto& entry : ConfigStore::load(container / "config.json").providers)
            if (entry.config.name == name) return entry;
        return std::nullopt;
    }
};

TEST_F(StorageForms, TheS3FormShowsItsRowsAndWaitsForItsRequiredFields) {
    open();
    StorageForm& s3 = pick(ProviderKind::s3);
    EXPECT_EQ(s3.title(), "Add S3-compatible");
    using Rows = std::vector<std::vector<QString>>;
    EXPECT_EQ(s3.rowLabels(), (Rows{{"Endpoint (optional)"},
                                    {"Region (optional)", "Bucket"},
                                    {"Folder in bucket (optional)", "Access key ID"},
                                    {"Secret access key"}}));
    EXPECT_EQ(s3.actionButton()->text(), "Test & Add");
    EXPECT_FALSE(s3.actionButton()->isEnabled());
    EXPECT_TRUE(s3.backButton()->isVisible());
    EXPECT_TRUE(s3.input("secretAccessKey")->lineEdit()->echoMode() == QLineEdit::Password);
    type(s3.input("bucket"), "photos");
    type(s3.input("accessKeyID"), "AK");
    EXPECT_FALSE(s3.actionButton()->isEnabled());
    type(s3.input("secretAccessKey"), "SK");
    EXPECT_TRUE(s3.actionButton()->isEnabled()) << "endpoint, region and folder may stay empty";
    render(*window, "storage-form-s3");

    // Back gives the picker, and the kind again a form in its first state.
    QTest::mouseClick(s3.backButton(), Qt::LeftButton);
    settle();
    EXPECT_TRUE(std::holds_alternative<StorageSheet::Kinds>(sheet->step()));
    StorageForm& again = pick(ProviderKind::s3);
    EXPECT_EQ(again.input("bucket")->text(), "");
    EXPECT_TRUE(again.state().values.empty());
}

TEST_F(StorageForms, TheGoogleDriveFormIsANoteAndASignInButton) {
    open();
    StorageForm& drive = pick(ProviderKind::googleDrive);
    EXPECT_EQ(drive.title(), "Add Google Drive");
    ASSERT_TRUE(drive.note());
    auto* text = drive.note()->findChild<QLabel*>();
    ASSERT_TRUE(text);
    EXPECT_EQ(text->text(), "You sign in to Google Drive in your browser. Vornhale never sees your password.");
    EXPECT_TRUE(drive.rowLabels().empty());
    EXPECT_EQ(drive.actionButton()->text(), "Sign In\u2026");
    EXPECT_TRUE(drive.actionButton()->isEnabled());
    render(*window, "storage-form-google-drive");
}

TEST_F(StorageForms, TypingAHostCharacterByCharacterKeepsItWhilePastingReadsIt) {
    open();
    StorageForm& typed = pick(ProviderKind::sftp);
    type(typed.input("host"), "admin@fileserver:2222");
    EXPECT_EQ(typed.input("host")->text(), "admin@fileserver:2222");
    EXPECT_EQ(typed.input("username")->text(), "");
    EXPECT_EQ(typed.input("port")->text(), "");

    typed.input("host")->lineEdit()->selectAll();
    QTest::keyClick(typed.input("host")->lineEdit(), Qt::Key_Delete);
    paste(typed.input("host"), "admin@fileserver:2222");
    settle();
    EXPECT_EQ(typed.input("host")->text(), "fileserver");
    EXPECT_EQ(typed.input("username")->text(), "admin");
    EXPECT_EQ(typed.input("port")->text(), "2222");

    // Deleting a character reads the host again; a bare name stays as it is.
    QTest::keyClick(typed.input("host")->lineEdit(), Qt::Key_End);
    QTest::keyClick(typed.input("host")->lineEdit(), Qt::Key_Backspace);
    EXPECT_EQ(typed.input("host")->text(), "fileserve");

    // Into the user name the same text is stored as pasted.
    typed.input("username")->lineEdit()->selectAll();
    paste(typed.input("username"), "root@other:22");
    EXPECT_EQ(typed.input("username")->text(), "root@other:22");
    EXPECT_EQ(typed.input("host")->text(), "fileserve");
}

TEST_F(StorageForms, AnEditedStorageOpensOnItsFormWithoutBackAndKeepsItsSecrets) {
    ProviderConfig config;
    config.id = "dav-1";
    config.kind = ProviderKind::webdav;
    config.name = "Files";
    config.settings = {{"url", "https://dav.example.com/"}, {"username", "me"}};
    configure({ProviderEntry(config, ProviderBilling::included)}, {});
    open(model->config().providers.at(0));
    EXPECT_TRUE(std::holds_alternative<StorageSheet::Form>(sheet->step()));
    StorageForm& edit = form();
    EXPECT_EQ(edit.title(), "Connection of Files");
    EXPECT_FALSE(edit.backButton()->isVisible());
    EXPECT_EQ(edit.actionButton()->text(), "Test & Save");
    EXPECT_TRUE(edit.actionButton()->isEnabled());
    EXPECT_EQ(edit.input("url")->text(), "https://dav.example.com/");
    EXPECT_EQ(edit.input("password")->text(), "");
    EXPECT_EQ(edit.input("password")->prompt()->text(), "Unchanged");
}

TEST_F(StorageForms, AFailedTestSavesNothingAndTheNextTryClearsItsError) {
    requireKeyring();
    configure({}, {});
    const std::string before = configText();
    open();
    StorageForm& dav = pick(ProviderKind::webdav);
    type(dav.input("url"), "http://127.0.0.1:1/nothing/");
    type(dav.input("password"), "not-kept");
    QTest::mouseClick(dav.actionButton(), Qt::LeftButton);
    EXPECT_TRUE(dav.state().working);
    EXPECT_TRUE(dav.showsProgress());
    EXPECT_FALSE(dav.backButton()->isVisible());
    EXPECT_FALSE(dav.kindPart()->isEnabled());
    ASSERT_TRUE(testEnded());
    EXPECT_FALSE(dav.errorText().isEmpty());
    EXPECT_FALSE(dav.showsProgress());
    EXPECT_TRUE(std::holds_alternative<StorageSheet::Form>(sheet->step()));
    EXPECT_EQ(configText(), before) << "a failed test saves nothing";
    EXPECT_TRUE(model->config().providers.empty());
    for (const auto& name : keychain.names()) EXPECT_NE(keychain.secret(name), "not-kept") << name;
    EXPECT_EQ(dav.input("url")->text(), "http://127.0.0.1:1/nothing/") << "the values stay for another try";

    QTest::mouseClick(dav.actionButton(), Qt::LeftButton);
    EXPECT_TRUE(dav.errorText().isEmpty()) << "a new try starts without the old error";
    ASSERT_TRUE(testEnded());
    EXPECT_FALSE(dav.errorText().isEmpty());
}

TEST_F(StorageForms, WhilePausedTheTestFailsWithTheTextAndACancelledChooserChangesNothing) {
    PortalChooser portal(dir / "portal");
    portal.cancel();
    keep({}, true);
    const std::string before = configText();
    open(model->config().providers.at(0));
    StorageForm& disk = form();
    QTest::mouseClick(disk.chooseButton("path"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !disk.isChoosing(); }, patience));
    EXPECT_EQ(disk.state().value("path"), storage.string()) << "a cancel changes nothing";
    EXPECT_EQ(portal.calls().at(0)["options"]["current_folder"]["text"], storage.string());
    EXPECT_TRUE(disk.errorText().isEmpty());
    QTest::mouseClick(disk.actionButton(), Qt::LeftButton);
    ASSERT_TRUE(testEnded());
    EXPECT_EQ(disk.errorText().toStdString(), pausedText);
    EXPECT_EQ(configText(), before);
}

// A local-folder storage whose reads and writes the test holds at will.
class HeldStorage : public StorageForms {
protected:
    TestStorages storages;
    std::shared_ptr<FaultyStorage::Hold> hold = std::make_shared<FaultyStorage::Hold>();

    void SetUp() override {
        StorageForms::SetUp();
        configure({disk(storage)}, {});
    }
    void TearDown() override {
        hold->release();
        StorageForms::TearDown();
    }
};

TEST_F(HeldStorage, TheFooterFollowsTheStepsOfTheTest) {
    storages.cue("disk", FaultyStorage::Operation::download, FaultyStorage::Pause{hold});
    open(model->config().providers.at(0));
    StorageForm& edit = form();
    QTest::mouseClick(edit.actionButton(), Qt::LeftButton);
    ASSERT_TRUE(hold->awaitArrival());
    ASSERT_TRUE(QTest::qWaitFor([&] { return edit.statusText() == "Reading it back\u2026 (3 of 4)"; }, patience))
        << edit.statusText().toStdString();
    EXPECT_TRUE(edit.showsProgress());
    render(*window, "storage-form-reading-back");
    hold->release();
    ASSERT_TRUE(reachedResult());
    EXPECT_EQ(frameTitle(), "Disk works");
    EXPECT_EQ(sheet->footerNote(), "Saved");
    EXPECT_EQ(buttonTitles(), std::vector<QString>{"Done"});
}

TEST_F(HeldStorage, CancelDuringATestClosesTheSheetAndTheStorageIsSavedAllTheSame) {
    storages.cue("disk", FaultyStorage::Operation::upload, FaultyStorage::Pause{hold});
    const ProviderEntry before = model->config().providers.at(0);
    ASSERT_FALSE(before.probe);
    open(before);
    QTest::mouseClick(form().actionButton(), Qt::LeftButton);
    ASSERT_TRUE(hold->awaitArrival());
    QTest::mouseClick(form().cancelButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet.isNull(); }, patience)) << "Cancel closes the sheet at once";
    hold->release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ConfigStore::load(container / "config.json").providers.at(0).probe.has_value(); },
                                patience));
    model->awaitTasks();
    EXPECT_TRUE(model->config().providers.at(0).probe);
}

TEST_F(HeldStorage, AStorageThatFailsItsTestIsNotChanged) {
    storages.cue("disk", FaultyStorage::Operation::upload,
                 FaultyStorage::Fail{std::make_exception_ptr(ProviderError::unavailable("The disk went away."))});
    const std::string before = configText();
    open(model->config().providers.at(0));
    QTest::mouseClick(form().actionButton(), Qt::LeftButton);
    ASSERT_TRUE(testEnded());
    EXPECT_EQ(form().errorText(), "The disk went away.");
    EXPECT_EQ(configText(), before);
}

TEST_F(StorageForms, ALocalFolderChosenThroughThePortalIsTestedAndAdded) {
    requireKeyring();
    const fs::path chosen = dir / "Archive";
    fs::create_directories(chosen);
    PortalChooser portal(dir / "portal");
    portal.answer(chosen);
    configure({}, {});
    open();
    StorageForm& disk = pick(ProviderKind::localFolder);
    EXPECT_EQ(disk.rowLabels(), (std::vector<std::vector<QString>>{{"Folder"}}));
    EXPECT_EQ(disk.fileStatus("path"), "No folder chosen");
    EXPECT_FALSE(disk.actionButton()->isEnabled());
    QTest::mouseClick(disk.chooseButton("path"), Qt::LeftButton);
    EXPECT_TRUE(disk.isChoosing());
    EXPECT_FALSE(disk.frame()->isEnabled()) << "no input until the chooser answers";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !disk.isChoosing(); }, patience));
    EXPECT_EQ(disk.fileStatus("path").toStdString(), chosen.string());
    const auto calls = portal.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["title"], "Choose the folder Vornhale stores files in. A new, empty folder is best.");
    EXPECT_EQ(calls[0]["options"]["accept_label"], "Choose");
    EXPECT_EQ(calls[0]["options"]["directory"], true);
    EXPECT_FALSE(calls[0]["options"].contains("current_folder")) << "an empty field starts nowhere in particular";

    // Choosing again starts at the folder chosen.
    QTest::mouseClick(disk.chooseButton("path"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !disk.isChoosing(); }, patience));
    EXPECT_EQ(portal.calls().at(1)["options"]["current_folder"]["text"], chosen.string());

    QTest::mouseClick(disk.actionButton(), Qt::LeftButton);
    ASSERT_TRUE(reachedResult());
    EXPECT_EQ(frameTitle(), "Archive is ready");
    const auto saved = savedNamed("Archive");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->config.kind, ProviderKind::localFolder);
    EXPECT_EQ(saved->config.settings, (std::map<std::string, std::string>{{"path", chosen.string()}}));
    EXPECT_EQ(saved->billing, ProviderBilling::included);
    ASSERT_TRUE(saved->probe);
    EXPECT_TRUE(itemsOf(saved->config.id).empty());
    const auto figures = sheet->figures();
    ASSERT_EQ(figures.size(), 3u);
    EXPECT_EQ(figures[1].first.toStdString(), ui::speedText(saved->probe->uploadSpeed));
    EXPECT_EQ(figures[1].second, "Upload");
    EXPECT_EQ(figures[2].first.toStdString(), ui::speedText(saved->probe->downloadSpeed));
    EXPECT_EQ(figures[2].second, "Download");
    EXPECT_EQ(sheet->footerNote(), "Added to your storage");
    EXPECT_EQ(buttonTitles(), (std::vector<QString>{"Later", "Keep a Folder\u2026"}));
    render(*window, "storage-result-added");

    // Return presses "Keep a Folder…", which asks the window for the new-folder sheet.
    EXPECT_EQ(sheet->footerButtons().at(1)->role(), ui::ButtonRole::defaultAction);
    EXPECT_EQ(sheet->footerButtons().at(0)->role(), ui::ButtonRole::cancel);
    QTest::mouseClick(sheet->footerButtons().at(1), Qt::LeftButton);
    EXPECT_EQ(navigation.sheet(), Navigation::Sheet::newFolder);
}

TEST_F(StorageForms, WebDAVBehindBasicIsTestedAndAddedWithItsPasswordInTheKeyring) {
    requireKeyring();
    const ApacheServer* apache = ApacheServer::get();
    VORNHALE_REQUIRE_APACHE(apache);
    configure({}, {});
    open();
    StorageForm& dav = pick(ProviderKind::webdav);
    const std::string folder = apache->url + ApacheServer::uniqueFolder("/basic/");
    // The password written into the address is dropped from it; the one typed is kept.
    const std::string withPassword = "http://" + apache->user + ":" + apache->password + "@" + folder.substr(7);
    type(dav.input("url"), withPassword);
    type(dav.input("username"), apache->user);
    type(dav.input("password"), apache->password);
    QTest::mouseClick(dav.actionButton(), Qt::LeftButton);
    ASSERT_TRUE(reachedResult()) << (sheet && sheet->form() ? sheet->form()->errorText().toStdString() : "");
    const auto saved = savedNamed("127.0.0.1");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->config.settings.at("url"), "http://" + apache->user + "@" + folder.substr(7));
    EXPECT_EQ(saved->billing, ProviderBilling::included);
    EXPECT_TRUE(saved->probe);
    EXPECT_EQ(keychain.secret(saved->config.id + ".password"), apache->password);
    EXPECT_EQ(configText().find(apache->password), std::string::npos) << "the password stays out of config.json";
    EXPECT_EQ(frameTitle(), "127.0.0.1 is ready");

    // Edited with the password left empty: tested with the keyring's and saved without a write.
    ui::SheetHost::dismiss(*window);
    settle();
    open(*model->config().provider(saved->config.id));
    EXPECT_EQ(form().input("password")->prompt()->text(), "Unchanged");
    form().input("username")->setText(QString::fromStdString(" " + apache->user + " "));
    QTest::mouseClick(form().actionButton(), Qt::LeftButton);
    ASSERT_TRUE(reachedResult()) << (sheet && sheet->form() ? sheet->form()->errorText().toStdString() : "");
    EXPECT_EQ(frameTitle(), "127.0.0.1 works");
    EXPECT_EQ(sheet->footerNote(), "Saved");
    EXPECT_EQ(buttonTitles(), std::vector<QString>{"Done"});
    const auto edited = savedNamed("127.0.0.1");
    ASSERT_TRUE(edited);
    EXPECT_EQ(edited->config.settings.at("username"), apache->user);
    EXPECT_FALSE(edited->secretsChangedAt) << "no secret was written";
    EXPECT_EQ(keychain.secret(saved->config.id + ".password"), apache->password);
}

TEST_F(StorageForms, AnS3BucketIsAddedMeteredAndAnEditIsTestedWithItsKeyringKeys) {
    requireKeyring();
    const S3Server* s3 = S3Server::get();
    VORNHALE_REQUIRE_S3(s3);
    configure({}, {RoomConfig("room-1", "Kept", MountKind::fskit, (dir / "Kept").string(), {})});
    open();
    StorageForm& bucket = pick(ProviderKind::s3);
    const auto settings = s3->pathStyleSettings(S3Server::uniquePrefix("form"));
    for (const auto& [key, value] : settings)
        if (auto* input = bucket.input(key)) type(input, value);
    type(bucket.input("accessKeyID"), s3->accessKey);
    type(bucket.input("secretAccessKey"), s3->secretKey);
    QTest::mouseClick(bucket.actionButton(), Qt::LeftButton);
    ASSERT_TRUE(reachedResult()) << (sheet && sheet->form() ? sheet->form()->errorText().toStdString() : "");
    EXPECT_EQ(frameTitle().toStdString(), s3->bucket + " is ready");
    EXPECT_EQ(buttonTitles(), std::vector<QString>{"Done"}) << "a folder is kept already";
    const auto saved = savedNamed(s3->bucket);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->billing, ProviderBilling::metered);
    EXPECT_EQ(saved->config.settings.at("bucket"), s3->bucket);
    EXPECT_EQ(saved->config.settings.count("accessKeyID"), 0u);
    EXPECT_EQ(keychain.secret(saved->config.id + ".accessKeyID"), s3->accessKey);
    EXPECT_EQ(keychain.secret(saved->config.id + ".secretAccessKey"), s3->secretKey);
    EXPECT_EQ(configText().find(s3->secretKey), std::string::npos);

    ui::SheetHost::dismiss(*window);
    settle();
    open(*model->config().provider(saved->config.id));
    EXPECT_TRUE(form().actionButton()->isEnabled()) << "the stored keys stay";
    QTest::mouseClick(form().actionButton(), Qt::LeftButton);
    ASSERT_TRUE(reachedResult()) << (sheet && sheet->form() ? sheet->form()->errorText().toStdString() : "");
    const auto edited = savedNamed(s3->bucket);
    ASSERT_TRUE(edited);
    EXPECT_FALSE(edited->secretsChangedAt) << "the save wrote no secret";
    EXPECT_NE(edited->probe->measuredAt, Date{}) << "tested again";
    EXPECT_EQ(itemsOf(saved->config.id).size(), 2u);
}

// The private key's file chooser: the portal answers, the form takes only small text files.
class KeyFileChooser : public StorageForms {
protected:
    std::unique_ptr<PortalChooser> portal;
    fs::path files = dir / "files";

    void SetUp() override {
        StorageForms::SetUp();
        fs::create_directories(files);
        portal = std::make_unique<PortalChooser>(dir / "portal");
    }
    void TearDown() override {
        portal.reset();
        StorageForms::TearDown();
    }
    StorageForm& keyForm() {
        open();
        StorageForm& ssh = pick(ProviderKind::sftp);
        ssh.setMethod(SSHAuthMethod::privateKey);
        settle();
        return ssh;
    }
    void choose(StorageForm& ssh, const fs::path& answer) {
        portal->answer(answer);
        QTest::mouseClick(ssh.chooseButton("privateKey"), Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !ssh.isChoosing(); }, patience));
    }
};

TEST_F(KeyFileChooser, OnlySmallTextFilesAreTakenAndARefusalKeepsTheValue) {
    StorageForm& ssh = keyForm();
    EXPECT_EQ(ssh.fileStatus("privateKey"), "No file chosen");
    EXPECT_FALSE(ssh.removeButton("privateKey")->isVisible());

    const std::string key = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAA\n-----END OPENSSH PRIVATE KEY-----\n";
    writeText(files / "id_ed25519", key);
    choose(ssh, files / "id_ed25519");
    EXPECT_EQ(ssh.state().value("privateKey"), key) << "taken exactly as read";
    EXPECT_EQ(ssh.fileStatus("privateKey"), "From id_ed25519");
    EXPECT_TRUE(ssh.removeButton("privateKey")->isVisible());
    EXPECT_EQ(ssh.removeButton("privateKey")->accessibleName(), "Remove Private key");
    const auto call = portal->calls().at(0);
    EXPECT_EQ(call["title"], "Choose the file that holds the private key.");
    EXPECT_EQ(call["options"]["directory"], false);
    EXPECT_FALSE(call["options"].contains("accept_label"));
    EXPECT_EQ(call["options"]["current_folder"]["text"], (VornhalePaths::realHome() / ".ssh").string());
    render(*window, "storage-form-private-key");

    writeText(files / "exactly", std::string(65536, 'k'));
    choose(ssh, files / "exactly");
    EXPECT_EQ(ssh.state().value("privateKey").size(), 65536u) << "65,536 bytes are accepted";
    EXPECT_TRUE(ssh.errorText().isEmpty());

    writeText(files / "large", std::string(65537, 'k'));
    writeText(files / "latin1", "caf\xe9\n");
    writeText(files / "empty", "");
    ASSERT_EQ(::mkfifo((files / "pipe").c_str(), 0600), 0);
    fs::create_directories(files / "folder");
    struct Case {
        fs::path file;
        std::string name;
    };
    const std::vector<Case> refused = {
        {files / "large", "large"}, {files / "latin1", "latin1"}, {files / "empty", "empty"},
        {"/dev/zero", "zero"},      {files / "pipe", "pipe"},     {files / "folder", "folder"},
        {files / "missing", "missing"},
    };
    for (const auto& c : refused) {
        choose(ssh, c.file);
        EXPECT_EQ(ssh.errorText().toStdString(), c.name + " does not look like a private key: it is not a small text file.")
            << c.file;
        EXPECT_EQ(ssh.state().value("privateKey").size(), 65536u) << c.file << ": the field keeps its value";
        EXPECT_EQ(ssh.fileStatus("privateKey"), "From exactly") << c.file;
    }

    // An accepted file clears the error; a cancel changes nothing.
    choose(ssh, files / "id_ed25519");
    EXPECT_TRUE(ssh.errorText().isEmpty());
    portal->cancel();
    QTest::mouseClick(ssh.chooseButton("privateKey"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !ssh.isChoosing(); }, patience));
    EXPECT_EQ(ssh.state().value("privateKey"), key);
    EXPECT_TRUE(ssh.errorText().isEmpty());

    QTest::mouseClick(ssh.removeButton("privateKey"), Qt::LeftButton);
    EXPECT_EQ(ssh.fileStatus("privateKey"), "No file chosen");
    EXPECT_FALSE(ssh.state().values.count("privateKey"));
}

TEST_F(KeyFileChooser, ARemovedFileOfAnEditedServerFallsBackToItsStoredKey) {
    requireKeyring();
    ProviderConfig config;
    config.id = "ssh-" + std::to_string(::getpid()) + "-" + Uuid::random().lowerText().substr(0, 8);
    config.kind = ProviderKind::sftp;
    config.name = "Server";
    config.settings = {{"host", "fileserver"}, {"username", "me"}, {"path", "~/vornhale"}};
    ids.push_back(config.id);
    keychain.setSecret(std::string("stored key text"), config.id + ".privateKey");
    configure({ProviderEntry(config, ProviderBilling::included)}, {});
    open(model->config().providers.at(0));
    StorageForm& ssh = form();
    EXPECT_EQ(ssh.state().sshAuth, SSHAuthMethod::privateKey);
    EXPECT_EQ(ssh.fileStatus("privateKey"), "Unchanged");
    EXPECT_EQ(ssh.input("passphrase")->prompt()->text(), "Unchanged");
    EXPECT_TRUE(ssh.actionButton()->isEnabled());
    writeText(files / "id_rsa", "new key\n");
    choose(ssh, files / "id_rsa");
    EXPECT_EQ(ssh.fileStatus("privateKey"), "From id_rsa");
    EXPECT_EQ(ssh.input("passphrase")->prompt()->text(), "");
    QTest::mouseClick(ssh.removeButton("privateKey"), Qt::LeftButton);
    EXPECT_EQ(ssh.fileStatus("privateKey"), "Unchanged");

    // Switching to a password makes it incomplete until one is typed; the error goes.
    ssh.setMethod(SSHAuthMethod::password);
    EXPECT_FALSE(ssh.actionButton()->isEnabled());
    type(ssh.input("password"), "pw");
    EXPECT_TRUE(ssh.actionButton()->isEnabled());
}

} // namespace
