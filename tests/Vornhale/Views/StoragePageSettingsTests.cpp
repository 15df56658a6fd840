// A storage page's Settings pane: the reserve menu and the use switch saved to config.json as
// the command line then shows them, the browser sign-in note, the kind's fields, the server key
// an SSH server's real test pinned and the Vornhale key line that server accepts once copied.
#include <cerrno>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>

#include "StoragePageFixture.hpp"
#include "Vornhale/UI/AppButton.hpp"
#include "Vornhale/UI/DetailHeader.hpp"
#include "Vornhale/UI/IconButton.hpp"
#include "Vornhale/UI/InputField.hpp"
#include "Vornhale/UI/RenameSheet.hpp"
#include "Vornhale/UI/StatusMark.hpp"
#include "Vornhale/UI/TextFormatting.hpp"
#include "Vornhale/UI/Toggle.hpp"
#include "Vornhale/UI/ValueMenu.hpp"
#include "Vornhale/Views/StorageSheet.hpp"
#include "core/config/KeychainSecretStore.hpp"
#include "platform/Uuid.hpp"
#include "Vornhale/Model/StorageKeys.hpp"
#include "storage-sftp/SSHKeyPair.hpp"
#include "support/FaultyFileSystem.hpp"
#include "support/SshdServer.hpp"
#include "support/TmpfsMount.hpp"

using namespace vornhale;
using namespace vornhale::testing;
using namespace vornhale::views;
using namespace std::chrono_literals;
using Pane = StoragePagePane;

namespace {

// Decimal gigabytes, the unit of the menu titles: 5 * GB is 5'000'000'000 bytes and has to read "5
// GB". The type is 64 bits wide because the reserves used here from 5 GB up do not fit in 32.
constexpr std::int64_t GB = 1'000'000'000;
// What stands in front of a public key in an authorized_keys line to hold that key to file
// transfer. The trailing space belongs to it: sshd needs a space between the options and the key
// type, and the tests join this string and the key with nothing in between.
const std::string limit = "restrict,command=\"internal-sftp\" ";

// Compares up to four views of one change: the controls of the open page, the model's
// configuration, config.json loaded afresh, and what a separate command line process prints. A
// change that stopped in memory would pass the first two and fail the others.
class SettingsPane : public StoragePageFixture {
protected:
    // The chosen pane lives in the navigation and not in the page, so setting it before open() is
    // enough for the page to come up on its settings. It stays chosen for later open() calls until
    // something moves it, as starting a connection test does.
    void SetUp() override {
        StoragePageFixture::SetUp();
        navigation.setStoragePane(Pane::settings);
    }
    QStringList reserveTitles() const {
        QStringList titles;
        // The options are worked out from the reserve in the page's own entry at the time of the
        // call. After a choice this therefore also shows whether the page took up the new entry. A
        // page must be open.
        for (const auto& option : StoragePage::reserveOptions(page->entry().reserve)) titles << option.title;
        return titles;
    }
    // The command line run as its own process over this container; its output.
    std::string commandLine(const std::string& words) {
        // The paths are quoted and the words are not, so that "storage show disk" splits into
        // three arguments. Input comes from /dev/null, so a prompt meets end of file instead of
        // hanging the test, and errors join the output to show up in the failure text. The
        // function is named in full because the fixture's own run(), which starts a room runner,
        // hides it.
        const auto ran = vornhale::testing::run("VORNHALE_CONTAINER=" + shellQuote(container.string()) +
                                                " HOME=" + shellQuote(dir.path().string()) + " NO_COLOR=1 " +
                                                shellQuote(VORNHALE_PROGRAM) + " " + words + " </dev/null 2>&1");
        EXPECT_EQ(ran.exitCode, 0) << ran.output;
        return ran.output;
    }
    // Loads the file again on each call, so it sees what was written and nothing the model merely
    // holds. The storage has to be in the file, since the result is dereferenced unchecked.
    ProviderEntry savedEntry(const std::string& id) const {
        return *ConfigStore::load(container / "config.json").provider(id);
    }
};

// The menu's options depend on the stored value: 0 and 5 GB are presets and leave the list at six
// titles, while 2 GB is put in by size between 1 GB and 5 GB and makes seven.
TEST_F(SettingsPane, TheReserveMenuHoldsThePresetsAndTheStoredValueAndSavesAChoice) {
    VORNHALE_REQUIRE_PEER(fs::exists(VORNHALE_PROGRAM), std::string("the command line at ") + VORNHALE_PROGRAM);
    const QStringList presets{"Nothing", "1 GB", "5 GB", "10 GB", "50 GB", "100 GB"};
    struct Case {
        std::int64_t reserve;
        QStringList titles;
        QString shown;
    };
    // The 2 GB case has to stay last. The steps after the loop go on with the page it leaves open
    // and need a stored value that is not a preset to see its option disappear.
    for (const Case& c : {Case{0, presets, "Nothing"}, Case{5 * GB, presets, "5 GB"},
                          Case{2 * GB, {"Nothing", "1 GB", "2 GB", "5 GB", "10 GB", "50 GB", "100 GB"}, "2 GB"}}) {
        SCOPED_TRACE(c.reserve);
        ProviderEntry entry = disk(storage);
        entry.reserve = c.reserve;
        configure({entry}, {});
        StoragePage& shown = open("disk");
        ASSERT_NE(shown.reserveMenu(), nullptr);
        EXPECT_EQ(reserveTitles(), c.titles);
        EXPECT_EQ(shown.reserveMenu()->currentTitle(), c.shown);
    }
    // The stored 2 GB is not a preset; choosing 1 GB saves it, and the extra option goes.
    StoragePage& shown = *page;
    shown.chooseReserve(1 * GB);
    settle();
    // First the model, then the file: the choice has to reach both without any further step by the
    // user.
    EXPECT_EQ(configured("disk").reserve, 1 * GB);
    EXPECT_EQ(savedEntry("disk").reserve, 1 * GB);
    EXPECT_EQ(reserveTitles(), presets);
    EXPECT_EQ(shown.reserveMenu()->currentTitle(), "1 GB");
    EXPECT_NE(commandLine("storage show disk").find("1 GB Vornhale never fills"), std::string::npos);
    EXPECT_EQ(savedEntry("disk").secretsChangedAt, std::nullopt) << "no secret changed";
    render(shown, "storage-settings");
}

// Switching off must change the stored flag, the mark in the header and the command line's answer,
// but not the switch's wording, which describes the off state in either position.
TEST_F(SettingsPane, TheSwitchStoresEnabledAndItsCaptionStaysTheSame) {
    VORNHALE_REQUIRE_PEER(fs::exists(VORNHALE_PROGRAM), std::string("the command line at ") + VORNHALE_PROGRAM);
    configure({disk(storage)}, {});
    StoragePage& shown = open("disk");
    ui::Toggle* toggle = shown.useSwitch();
    ASSERT_NE(toggle, nullptr);
    EXPECT_TRUE(toggle->isChecked());
    // Asks the page for its switch on each call instead of keeping the pointer from above, because
    // the page may build its controls anew once the entry changes. The checks after the click
    // fetch the switch again for the same reason.
    const auto captions = [&] {
        QStringList texts;
        for (auto* label : shown.useSwitch()->findChildren<QLabel*>()) texts << label->text();
        return texts;
    };
    const QStringList on = captions();
    EXPECT_EQ(on, (QStringList{"Use this storage", "When off, nothing new is sent here. What it holds stays within reach."}));
    QTest::mouseClick(toggle, Qt::LeftButton);
    settle();
    EXPECT_FALSE(configured("disk").enabled);
    EXPECT_FALSE(savedEntry("disk").enabled);
    ASSERT_NE(shown.useSwitch(), nullptr);
    EXPECT_FALSE(shown.useSwitch()->isChecked());
    EXPECT_EQ(captions(), on);
    EXPECT_EQ(shown.statusMark()->text(), "Off") << "a storage switched off is off wherever it shows";
    EXPECT_NE(commandLine("storage show disk").find("off: nothing new is sent here"), std::string::npos);
}

// Follows a name from the sheet's field through the rename button into config.json, the page's
// header and the command line's output.
TEST_F(SettingsPane, ARenameLandsInTheConfigurationAndTheHeader) {
    VORNHALE_REQUIRE_PEER(fs::exists(VORNHALE_PROGRAM), std::string("the command line at ") + VORNHALE_PROGRAM);
    configure({disk(storage)}, {});
    StoragePage& shown = open("disk");
    shown.showRename();
    EXPECT_TRUE(shown.renaming());
    auto* sheet = dynamic_cast<ui::RenameSheet*>(shownSheet());
    ASSERT_NE(sheet, nullptr);
    // The two spaces at either end have to be gone from the saved name, while the angle brackets
    // must come through as typed. A title that took the name for markup would lose "<disk>".
    sheet->field()->lineEdit()->setText("  Attic <disk>  ");
    QTest::mouseClick(sheet->renameButton(), Qt::LeftButton);
    settle();
    // The sheet has closed by now, so its pointer is not used past this point.
    EXPECT_FALSE(shown.renaming()) << "the sheet closed itself";
    EXPECT_EQ(savedEntry("disk").config.name, "Attic <disk>");
    EXPECT_EQ(shown.header()->titleLabel()->fullText(), "Attic <disk>");
    EXPECT_NE(commandLine("storage show disk").find("Attic <disk>"), std::string::npos);
}

TEST_F(SettingsPane, ASaveThatFailsReportsItsTextAsTheModelsLastError) {
    VORNHALE_REQUIRE_PEER(TmpfsMount::possible(), "root, for a FUSE disk");
    // The container on a disk that cannot make a write durable.
    fs::create_directories(dir / "backing" / "Rooms");
    // This local hides the fixture's disk() helper, which is why the entry below is made with
    // diskEntry().
    FaultyFileSystem disk(dir / "backing", dir / "faulty");
    // Both the fixture's path and the process-wide override move to the faulty disk before
    // configure(), so that the configuration is written there and later saves meet the failure.
    container = disk.path();
    VornhalePaths::setContainerOverride(container);
    configure({diskEntry("disk", storage)}, {});
    StoragePage& shown = open("disk");
    // Switched on only once the storage is saved and the page is open. That leaves a good
    // config.json with a reserve of 0 behind, against which the failed save can be told.
    disk.failFileSyncs(EIO);
    shown.chooseReserve(10 * GB);
    settle();
    ASSERT_TRUE(model->lastError()) << "the failure reaches the window's toast";
    // The system's own text for EIO has to survive into the model's error, so that the user learns
    // the cause and not just that saving failed.
    EXPECT_NE(model->lastError()->find("Input/output error"), std::string::npos) << *model->lastError();
    disk.failFileSyncs(0);
    EXPECT_EQ(savedEntry("disk").reserve, 0) << "nothing reached config.json";
    // The model keeps the change for its next save, and the menu shows what the model holds.
    EXPECT_EQ(configured("disk").reserve, 10 * GB);
    EXPECT_EQ(shown.reserveMenu()->currentTitle(), "10 GB");
    // The faulty file system is a local and is gone when this body ends, which is before TearDown
    // would close the page. Closing it here keeps the page from outliving the disk under its
    // container.
    page.reset();
}

// Browser kinds have no fields to edit, so their button offers a new sign-in and a note explains
// where the sign-in is kept. Both wordings open the same StorageSheet, which the loop checks for
// all six kinds listed.
TEST_F(SettingsPane, DrivesShowTheSignInNoteAndSignInAgainAndTheOthersEditTheConnection) {
    struct Case {
        ProviderKind kind;
        bool note;
        QString button;
    };
    for (const Case& c : {Case{ProviderKind::googleDrive, true, "Sign In Again…"}, Case{ProviderKind::oneDrive, true, "Sign In Again…"},
                          Case{ProviderKind::s3, false, "Edit Connection…"}, Case{ProviderKind::sftp, false, "Edit Connection…"},
                          Case{ProviderKind::webdav, false, "Edit Connection…"}, Case{ProviderKind::localFolder, false, "Edit Connection…"}}) {
        SCOPED_TRACE(toString(c.kind));
        configure({named("S", "Store", c.kind)}, {});
        StoragePage& shown = open("S");
        EXPECT_EQ(shown.signInNote() != nullptr, c.note);
        if (c.note) {
            EXPECT_EQ(
                qobject_cast<QLabel*>(shown.signInNote())->text(),
                "Signed in through your browser. Vornhale keeps the sign-in in the keyring, never your password.");
        }
        ASSERT_NE(shown.editButton(), nullptr);
        EXPECT_EQ(shown.editButton()->text(), c.button);
        QTest::mouseClick(shown.editButton(), Qt::LeftButton);
        settle();
        EXPECT_TRUE(shown.editingConnection());
        EXPECT_NE(dynamic_cast<StorageSheet*>(shownSheet()), nullptr);
        // Ends the round with no sheet up, before the next round replaces the page that presented
        // it.
        ui::SheetHost::dismiss(*page);
        settle();
    }
}

// Three storages cover the cases: one with its address, user name and password filled in, one of
// the same kind with nothing filled in, and a local folder with a single field. The password must
// not turn up as a row, and the brackets in the address must stay text.
TEST_F(SettingsPane, OnlyTheKindsFilledNonSecretFieldsShowWithHairlinesBetween) {
    using Row = StoragePage::ConnectionRow;
    configure({named("dav", "Files", ProviderKind::webdav,
                     {{"url", "https://dav.example.com/<files>"}, {"username", "ada"}, {"password", "never shown"}}),
               named("bare", "Bare", ProviderKind::webdav), diskEntry("disk", storage)},
              {});
    const ProviderKindInfo dav = ProviderKindInfo::info(ProviderKind::webdav);
    std::vector<Row> expected;
    // Takes the labels and their order from the kind's own field list, so a reworded label needs
    // no change here. The hairline flag is worked out before the row is added: with the address
    // already in the list, the user name gets true, and the first row gets false.
    for (const auto& field : dav.fields) {
        if (field.key == "url") expected.push_back({QString::fromStdString(field.label), "https://dav.example.com/<files>", false, {}});
        if (field.key == "username") expected.push_back({QString::fromStdString(field.label), "ada", !expected.empty(), {}});
    }
    // Guards the comparison below: if the kind no longer had these two keys, the expected list
    // would come out short and could match a page that shows too little.
    ASSERT_EQ(expected.size(), 2u);
    EXPECT_EQ(open("dav").connectionRows(), expected);
    render(*page, "storage-settings-dav");
    EXPECT_TRUE(open("bare").connectionRows().empty()) << "nothing filled in: no rows";
    const auto disk = open("disk").connectionRows();
    ASSERT_EQ(disk.size(), 1u);
    EXPECT_EQ(disk[0].value, QString::fromStdString(storage.string()));
    EXPECT_FALSE(disk[0].hairlineAbove);
    EXPECT_TRUE(page->addedText().startsWith("Added "));
    EXPECT_EQ(page->addedText(), "Added " + QString::fromStdString(ui::longDateText(configured("disk").addedAt)));
}

TEST_F(SettingsPane, AnSSHServerWithoutKeysShowsNeitherKeyRow) {
    // Two ways to have no key: the host key is there but cannot be read as one, and the public key
    // is not set at all. Either way the row is left out rather than shown empty or with the raw
    // text.
    configure({named("ssh", "Server", ProviderKind::sftp, {{"host", "files.example.com"}, {"hostKey", "not a key"}})}, {});
    const auto rows = open("ssh").connectionRows();
    for (const auto& row : rows) {
        EXPECT_NE(row.label, "Server key");
        EXPECT_NE(row.label, "Vornhale key");
    }
    EXPECT_EQ(page->copyKeyButton(), nullptr);
}

// The limit is the default and is lifted by one exact spelling: no setting, "true" and even
// "False" all keep it, and "false" alone drops it. An unexpected value therefore gives the key
// less access, not more.
TEST_F(SettingsPane, TheCopiedKeyLineIsLimitedUnlessKeyLimitedIsExactlyFalseAndTheCheckGoesBackAfterTheFirstCopy) {
    const SSHKeyPair pair = SSHKeyPair::generate("vornhale@page-test");
    struct Case {
        std::optional<std::string> keyLimited;
        bool limited;
    };
    for (const Case& c : {Case{std::nullopt, true}, Case{"true", true}, Case{"False", true}, Case{"false", false}}) {
        SCOPED_TRACE(c.keyLimited.value_or("(none)"));
        // The key is stored with spaces in front and a line break behind. The copied text is
        // compared with the bare key, so the page has to trim it; a stray line break would
        // otherwise split the line in authorized_keys.
        std::map<std::string, std::string> settings{{"host", "files.example.com"}, {"publicKey", "  " + pair.publicKey + "\n"}};
        if (c.keyLimited) settings["keyLimited"] = *c.keyLimited;
        configure({named("ssh", "Server", ProviderKind::sftp, settings)}, {});
        StoragePage& shown = open("ssh");
        const auto rows = shown.connectionRows();
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows.back().label, "Vornhale key");
        EXPECT_EQ(rows.back().value, QString::fromStdString(*sshKeyFingerprint(pair.publicKey)));
        EXPECT_TRUE(rows.back().hairlineAbove);
        ASSERT_NE(shown.copyKeyButton(), nullptr);
        EXPECT_EQ(shown.copyKeyButton()->symbol(), "doc.on.doc");
        EXPECT_EQ(shown.copyKeyButton()->toolTip(), "Copy the public key line for ~/.ssh/authorized_keys.");
        EXPECT_EQ(shown.copyKeyButton()->accessibleName(), "Copy Public Key");

        // Clears away what an earlier copy left. The first two rounds differ in the setting but
        // end in the same kind of line, so the clipboard must be known to hold something else
        // before the click.
        QApplication::clipboard()->setText("something else");
        QTest::mouseClick(shown.copyKeyButton(), Qt::LeftButton);
        const std::string copied = QApplication::clipboard()->text().toStdString();
        EXPECT_EQ(copied, (c.limited ? limit : "") + pair.publicKey);
        EXPECT_TRUE(shown.copiedKey());
        EXPECT_EQ(shown.copyKeyButton()->symbol(), "checkmark");
        // Counted from the first copy, the second click falls at 1.0 s, the check still stands at
        // 1.5 s and is gone at 1.65 s. Had the second click started the wait again, the check
        // would have stayed until 2.6 s.
        clock.advance(1.0);
        QTest::mouseClick(shown.copyKeyButton(), Qt::LeftButton);
        clock.advance(0.5);
        EXPECT_TRUE(shown.copiedKey());
        clock.advance(0.15);
        EXPECT_FALSE(shown.copiedKey()) << "1.6 s after the first copy, whatever came after";
        EXPECT_EQ(shown.copyKeyButton()->symbol(), "doc.on.doc");
        // Moves on to 3.65 s, past the point where a wait begun by the second click would have
        // ended, to see that nothing brings the check back.
        clock.advance(2);
        EXPECT_FALSE(shown.copiedKey());
    }
}

// ---- A real SSH server.

class SettingsPaneSSH : public SettingsPane {
protected:
    std::unique_ptr<SshdServer> sshd;
    KeychainSecretStore keychain;
    // The keyring is shared with whatever else runs in the session, so the storage's id carries
    // the process number and a random part. TearDown finds this test's secrets by that id followed
    // by a dot.
    std::string id = "G" + std::to_string(::getpid()) + "-" + Uuid::random().lowerText().substr(0, 8);

    // The needs are checked before anything is set up. GoogleTest still runs TearDown after a skip
    // in SetUp, which is why TearDown asks whether there is a model and a keyring before it uses
    // them.
    void SetUp() override {
        VORNHALE_REQUIRE_PEER(std::getenv("VORNHALE_TEST_KEYRING") != nullptr,
                              "a gnome-keyring in the D-Bus session (run under scripts/with-services)");
        VORNHALE_REQUIRE_PEER(SshdServer::available(), "OpenSSH sshd");
        if (!SshdServer::hasTestUser()) GTEST_SKIP() << "password users need root";
        SettingsPane::SetUp();
        AppModel::registerProviders();
        // The key line without the limit reaches this subsystem. With the limited line sshd runs
        // the command named in that line instead, so the two rounds of the test take different
        // ways to a file server.
        sshd = std::make_unique<SshdServer>(std::vector<std::string>{"Subsystem sftp /usr/lib/openssh/sftp-server"});
    }
    // The order matters: the page goes first, then running tasks end while the server still
    // answers them, then the secrets are deleted, when no task is left to store another. Only then
    // does the server stop.
    void TearDown() override {
        page.reset();
        if (model) model->awaitTasks();
        if (std::getenv("VORNHALE_TEST_KEYRING"))
            for (const auto& name : keychain.names())
                if (name.starts_with(id + ".")) keychain.setSecret(std::nullopt, name);
        sshd.reset();
        SettingsPane::TearDown();
    }
    // Used for the test before adding and for adding itself, so that both speak of the same
    // server. No host key is set here; it has to come from the probe.
    ProviderConfig server(const SSHKeyPair& pair, std::optional<std::string> keyLimited) const {
        ProviderConfig config;
        config.id = id;
        config.kind = ProviderKind::sftp;
        config.name = "Server";
        config.settings = {{"host", "127.0.0.1"},
                           {"port", std::to_string(sshd->port())},
                           {"username", SshdServer::testUser},
                           {"path", "~/vornhale"},
                           {"publicKey", pair.publicKey}};
        if (keyLimited) config.settings["keyLimited"] = *keyLimited;
        return config;
    }
    // ssh-keygen's fingerprint of a public key line.
    std::string keygenFingerprint(const std::string& publicKey) {
        // Gives a fingerprint that does not come from the code being tested.
        writeText(dir / "key.pub", publicKey + "\n");
        const auto ran = vornhale::testing::run("ssh-keygen -lf " + shellQuote((dir / "key.pub").string()));
        EXPECT_EQ(ran.exitCode, 0) << ran.output;
        // ssh-keygen prints the size, the fingerprint, the comment and the type, with spaces
        // between. In "256 SHA256:abc name (ED25519)" the first space is at 3, so the cut starts
        // at 4 and runs to the next space, giving "SHA256:abc".
        const auto start = ran.output.find(' ') + 1;
        return ran.output.substr(start, ran.output.find(' ', start) - start);
    }
};

TEST_F(SettingsPaneSSH, TheServerKeyIsTheOneItsTestPinnedAndTheCopiedLineSignsInToIt) {
    for (const std::optional<std::string>& keyLimited : {std::optional<std::string>{}, std::optional<std::string>{"false"}}) {
        SCOPED_TRACE(keyLimited.value_or("(limited)"));
        const SSHKeyPair pair = SSHKeyPair::generate("vornhale@page-test");
        configure({}, {});
        navigation.setStoragePane(Pane::settings); // the last round's test went back to the overview
        // The test before adding learns the server's host key; adding pins it.
        const AppModel::Secrets secrets{{"privateKey", pair.privateKey}};
        // Lets the plain key in for the first probe. The line that the page copies is put to the
        // test only after this one has been removed again.
        sshd->authorizeKey(SshdServer::testUser, pair.publicKey);
        const ProviderProbe probe = model->probe(server(pair, keyLimited), secrets, [](ProviderProber::Step) {});
        model->addStorage(server(pair, keyLimited), secrets, ProviderBilling::included, probe);
        settle();
        const std::string pinned = configured(id).config.settings.at("hostKey");
        ASSERT_FALSE(pinned.empty());
        bool served = false;
        // Which of its keys the server shows depends on what the two sides agree on, so all five
        // are tried. The comparison stops at the second space and covers just type and key:
        // "ssh-ed25519 KEY note" is looked up as "ssh-ed25519 KEY", whatever comment the file has.
        for (const char* kind : {"ed25519", "ecdsa256", "ecdsa384", "ecdsa521", "rsa"}) {
            const std::string file = readText(sshd->hostKey(kind).string() + ".pub");
            served = served || file.find(pinned.substr(0, pinned.find(' ', pinned.find(' ') + 1))) != std::string::npos;
        }
        EXPECT_TRUE(served) << "the pinned key is one of the server's own";

        StoragePage& shown = open(id);
        std::optional<StoragePage::ConnectionRow> serverKey;
        for (const auto& row : shown.connectionRows())
            if (row.label == "Server key") serverKey = row;
        std::string shownRows;
        for (const auto& row : shown.connectionRows()) shownRows += row.label.toStdString() + "=" + row.value.toStdString() + "; ";
        ASSERT_TRUE(serverKey) << shownRows << " pinned: " << pinned;
        EXPECT_EQ(serverKey->value.toStdString(), keygenFingerprint(pinned));
        EXPECT_TRUE(serverKey->hairlineAbove);
        EXPECT_EQ(serverKey->help, "The key this server showed when it was first seen. Vornhale refuses the server if "
                                   "it ever shows another.");
        EXPECT_EQ(shown.connectionRows().back().label, "Vornhale key") << "fields, server key, then this computer's key";
        EXPECT_EQ(shown.connectionRows().back().value.toStdString(), keygenFingerprint(pair.publicKey));
        render(shown, "storage-settings-ssh");

        // Only the copied line lets the storage in now.
        const fs::path authorized = sshd->testUserHome() / ".ssh" / "authorized_keys";
        writeText(authorized, "");
        QTest::mouseClick(shown.copyKeyButton(), Qt::LeftButton);
        const std::string line = QApplication::clipboard()->text().toStdString();
        // A setting that is absent means limited, so the prefix is expected in the first round and
        // not in the second.
        EXPECT_EQ(line.starts_with(limit), !keyLimited);
        sshd->authorizeKey(SshdServer::testUser, line);
        // Dated an hour back, so that a new probe tells apart even within the same second.
        ProviderEntry aged = configured(id);
        // The probe's time is the sign that the new test really ran and was stored. Moved back by
        // 1 h, it is clearly older than anything measured now, and `before` is read only after
        // that change.
        aged.probe->measuredAt -= 1h;
        model->updateStorage(aged, {});
        const Date before = configured(id).probe->measuredAt;
        shown.startTest();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !shown.testing(); }, 120000));
        settle();
        EXPECT_FALSE(shown.testError()) << shown.testError().value_or("").toStdString();
        EXPECT_GT(configured(id).probe->measuredAt, before) << "the test through the copied line stored a new probe";
        // The page shows this storage, so it closes before the storage is removed. The second
        // round adds a storage under the same id and has to start without the first one.
        page.reset();
        model->removeStorage(id);
        settle();
    }
}

// ---- Demo mode.

class SettingsPaneDemo : public SettingsPane {
protected:
    // An optional, so that demo mode starts after the fixture's SetUp and ends before its
    // TearDown. The bridge inside is built over the fixture's navigation and must be gone before
    // that is.
    std::optional<DemoWorld> demo;
    void SetUp() override {
        SettingsPane::SetUp();
        demo.emplace(navigation);
    }
    void TearDown() override {
        // The page was opened over the demo's bridge, so it has to close before the bridge goes.
        page.reset();
        demo.reset();
        SettingsPane::TearDown();
    }
    static AppModel& demoModel() { return DemoWorld::model(); }
};

TEST_F(SettingsPaneDemo, EverySSHServerShowsTheFixedMadeUpServerKeyAndChangesStayInMemory) {
    std::string ssh;
    for (const auto& entry : demoModel().config().providers)
        if (entry.config.kind == ProviderKind::sftp) ssh = entry.config.id;
    ASSERT_FALSE(ssh.empty());
    {
        // Whatever the made-up server pinned, or nothing.
        std::lock_guard main(demoModel().mainThread());
        // Works on a copy and hands the whole configuration back, with the model's main-thread
        // lock held from the read to the write so that no change can fall in between. The block
        // ends before the page opens, which releases the lock.
        AppConfig config = demoModel().config();
        for (auto& entry : config.providers)
            if (entry.config.id == ssh) entry.config.settings.erase("hostKey");
        demoModel().setConfig(config);
    }
    StoragePage& shown = open(ssh, &demo->bridge());
    std::optional<QString> key;
    for (const auto& row : shown.connectionRows())
        if (row.label == "Server key") key = row.value;
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->startsWith("SHA256:"));
    // Seven characters for "SHA256:" and 43 for the hash: 32 bytes are 256 bits, and at 6 bits a
    // character that takes 43 in Base64 without padding. The loop below accepts no "=" for the
    // same reason.
    EXPECT_EQ(key->size(), 7 + 43);
    for (const QChar ch : key->mid(7))
        EXPECT_TRUE(ch.isLetterOrNumber() || ch == '+' || ch == '/') << int(ch.unicode());

    shown.chooseReserve(50 * GB);
    settle();
    // The demo's model takes the change, while the fixture's container never gets a config.json.
    // This test does not call configure(), so a file there could only come from the page's save.
    EXPECT_EQ(demoModel().config().provider(ssh)->reserve, 50 * GB);
    EXPECT_FALSE(fs::exists(container / "config.json"));
}

} // namespace
