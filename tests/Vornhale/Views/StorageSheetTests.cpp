// The add-storage sheet: its kind picker, the figures of its result and its footers, and the
// storage form in demo mode, where nothing reaches config.json or the keyring.
#include <QFontMetricsF>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QTest>

#include <gtest/gtest.h>

#include "StorageSheetFixture.hpp"
#include "Vornhale/Demo/Demo.hpp"
#include "Vornhale/UI/AppButton.hpp"
#include "Vornhale/UI/InputField.hpp"
#include "Vornhale/UI/SheetFrame.hpp"
#include "Vornhale/UI/SheetHost.hpp"
#include "Vornhale/UI/TextFormatting.hpp"
#include "Vornhale/UI/Theme.hpp"
#include "Vornhale/Views/StorageForm.hpp"
#include "Vornhale/Views/StorageSheet.hpp"
#include "core/config/KeychainSecretStore.hpp"
#include "platform/Formatters.hpp"
#include "support/OwnKeyPairItems.hpp"

using namespace vornhale;
using namespace vornhale::testing;
using namespace vornhale::views;

namespace {

class AddStorageSheet : public StorageSheetFixture {
protected:
    // Only the quota varies between tests. The upload speed has a fraction on purpose of the
    // comparison below: the result's figure must equal ui::speedText of the same 1'500'000.7.
    static ProviderProbe probe(std::optional<std::int64_t> free, std::optional<std::int64_t> total) {
        ProviderQuota quota;
        quota.free = free;
        quota.total = total;
        return ProviderProbe(quota, ProviderCapabilities{}, 1'500'000.7, 20'000'000, 0.01, dateNow());
    }
};

TEST_F(AddStorageSheet, ThePickerShowsSixCardsInThreeRows) {
    open();
    EXPECT_TRUE(std::holds_alternative<StorageSheet::Kinds>(sheet->step()));
    EXPECT_EQ(frameTitle(), "Add storage");
    using Rows = std::vector<std::vector<ProviderKind>>;
    EXPECT_EQ(sheet->cardRows(), (Rows{{ProviderKind::googleDrive, ProviderKind::oneDrive},
                                       {ProviderKind::s3, ProviderKind::webdav},
                                       {ProviderKind::sftp, ProviderKind::localFolder}}));
    const auto cards = sheet->cards();
    ASSERT_EQ(cards.size(), 6u);
    // cards() runs row by row, so 0 and 1 share the first row and 2 begins the second. Comparing
    // positions rather than pixel values keeps the check independent of the exact spacing.
    EXPECT_EQ(cards[0]->geometry().top(), cards[1]->geometry().top());
    EXPECT_LT(cards[1]->geometry().top(), cards[2]->geometry().top());
    EXPECT_LT(cards[0]->geometry().left(), cards[1]->geometry().left());
    EXPECT_EQ(cards[2]->height(), cards[3]->height());
    EXPECT_EQ(sheet->frame()->width(), 540);
    EXPECT_EQ(buttonTitles(), std::vector<QString>{"Cancel"});
    render(*window, "storage-sheet-kinds");

    // Only the card under the pointer changes its outline.
    QTest::mouseMove(cards[3], QPoint(20, 20));
    // The enter event is also sent by hand, so the hover state does not depend on the platform
    // turning the pointer move into one. sendEvent delivers it before returning, which is why the
    // next lines can check without waiting.
    QEnterEvent enter(QPointF(20, 20), QPointF(20, 20), QPointF(20, 20));
    QCoreApplication::sendEvent(cards[3], &enter);
    EXPECT_TRUE(cards[3]->isHovering());
    EXPECT_FALSE(cards[2]->isHovering());

    QTest::mouseClick(sheet->footerButtons().at(0), Qt::LeftButton);
    // The QPointer is null only after the sheet has been destroyed, not merely hidden, and a
    // deferred deletion needs the event loop that qWaitFor runs.
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet.isNull(); }, patience));
}

TEST(KindCardSummary, TwoLinesAtMostTheSecondEndingInAnEllipsisWhenMoreWouldFollow) {
    ProviderKindInfo info = ProviderKindInfo::info(ProviderKind::localFolder);
    const QString shortSummary = QStringLiteral("A folder.");
    info.summary = shortSummary.toStdString();
    KindCard fits(info);
    // The card is never shown, so no layout gives it a size; the width set here is the one its
    // summary has to be broken to.
    fits.resize(240, fits.sizeHint().height());
    EXPECT_EQ(fits.summaryLines(), QStringList{shortSummary});

    const QString words = QStringLiteral("A folder on an external disk, another volume, a mounted network share or a "
                                         "folder that some other program keeps in step with a server of its own.");
    info.summary = words.toStdString();
    KindCard card(info);
    card.resize(240, card.sizeHint().height());
    const QStringList lines = card.summaryLines();
    ASSERT_EQ(lines.size(), 2);
    // The added space makes the break fall between two words: a first line ending inside a word
    // would not be a prefix of the text once a space follows it.
    EXPECT_TRUE(words.startsWith(lines[0] + " ")) << lines[0].toStdString();
    EXPECT_TRUE(lines[1].endsWith(QChar(0x2026))) << lines[1].toStdString();
    // chopped(1) takes off the ellipsis; what is left has to be found word for word in the
    // summary.
    EXPECT_TRUE(words.contains(lines[1].chopped(1).trimmed())) << "the second line goes on where the first ended";
    const QFontMetricsF metrics(ui::systemFont(12));
    // The text may use 240 - 55 - 12 = 173 pixels of the card's width. The font has to match the
    // one the card draws its summary with, or the measured widths mean nothing.
    for (const QString& line : lines) EXPECT_LE(metrics.horizontalAdvance(line), 240 - (12 + 32 + 11) - 12) << line.toStdString();
}

TEST_F(AddStorageSheet, TheSpaceFigureFollowsWhatTheQuotaSays) {
    // The expected texts come from the same formatter as the application's byte counts, so the
    // cases fix the choice of words and the clamping, not the spelling of a size.
    const auto text = [](std::int64_t count) { return QString::fromStdString(byteCountFormatter().string(count)); };
    struct Case {
        std::optional<std::int64_t> free;
        std::optional<std::int64_t> total;
        std::pair<QString, QString> shown;
    };
    // An absent value and a negative one are different cases: no value drops that part of the
    // text, while a negative count is shown as zero. So {-5, none} gives zero "free", and {-5, -1}
    // gives zero "free of" zero.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, {"No limit", "Space"}},
        {std::nullopt, 2'000'000'000'000, {text(2'000'000'000'000), "in all"}},
        {5'000'000'000, std::nullopt, {text(5'000'000'000), "free"}},
        {5'000'000'000, 2'000'000'000'000, {text(5'000'000'000), "free of " + text(2'000'000'000'000)}},
        {-5, std::nullopt, {text(0), "free"}},
        {-5, -1, {text(0), "free of " + text(0)}},
    };
    for (const auto& c : cases) {
        ProviderQuota quota;
        quota.free = c.free;
        quota.total = c.total;
        EXPECT_EQ(StorageSheet::spaceFigure(quota), c.shown);
    }
}

TEST_F(AddStorageSheet, TheResultsFooterDependsOnWhatWasSavedAndOnKeptFolders) {
    configure({disk(storage)}, {});
    open();
    // Setting the step directly skips the form and its test. The last value of Done tells an added
    // storage (true) from an edited one (false), and title, note and buttons all follow from it.
    sheet->setStep(StorageSheet::Done{"Disk", probe(5'000'000'000, 2'000'000'000'000), true});
    EXPECT_EQ(frameTitle(), "Disk is ready");
    EXPECT_EQ(sheet->footerNote(), "Added to your storage");
    EXPECT_EQ(buttonTitles(), (std::vector<QString>{"Later", "Keep a Folder\u2026"}));
    const auto figures = sheet->figures();
    EXPECT_EQ(figures.at(1), (std::pair<QString, QString>{QString::fromStdString(ui::speedText(1'500'000.7)), "Upload"}));
    EXPECT_EQ(figures.at(2).second, "Download");
    render(*window, "storage-sheet-result-added");

    // A folder kept meanwhile, from elsewhere, leaves only "Done".
    configure({disk(storage)}, {folder("room-1", "Kept")});
    // The sheet is not touched here: its footer has to follow the model's change by itself, which
    // may take a few turns of the event loop.
    ASSERT_TRUE(QTest::qWaitFor([&] { return buttonTitles() == std::vector<QString>{"Done"}; }, patience));
    EXPECT_EQ(sheet->footerButtons().at(0)->role(), ui::ButtonRole::defaultAction);

    // An edit ends on "works" and "Saved" with "Done" alone, with or without folders.
    configure({disk(storage)}, {});
    sheet->setStep(StorageSheet::Done{"Disk", probe(std::nullopt, std::nullopt), false});
    EXPECT_EQ(frameTitle(), "Disk works");
    EXPECT_EQ(sheet->footerNote(), "Saved");
    EXPECT_EQ(buttonTitles(), std::vector<QString>{"Done"});
    EXPECT_EQ(sheet->figures().at(0), (std::pair<QString, QString>{"No limit", "Space"}));
    QTest::mouseClick(sheet->footerButtons().at(0), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet.isNull(); }, patience));
}

TEST_F(AddStorageSheet, KeepAFolderAsksForTheNewFolderSheet) {
    configure({disk(storage)}, {});
    open();
    sheet->setStep(StorageSheet::Done{"Disk", probe(1, 2), true});
    // Return presses "Keep a Folder…".
    QTest::keyClick(window.get(), Qt::Key_Return);
    EXPECT_EQ(navigation.sheet(), Navigation::Sheet::newFolder);
    EXPECT_FALSE(sheet.isNull()) << "the window replaces the sheet, not the button";

    // Escape presses "Later", which closes the sheet.
    navigation.setSheet(std::nullopt);
    QTest::keyClick(window.get(), Qt::Key_Escape);
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet.isNull(); }, patience));
    EXPECT_FALSE(navigation.sheet());
}

// Demo mode: the made-up world in the model; the form's test is four steps of 0.7 s.
class DemoStorageSheet : public AddStorageSheet {
protected:
    KeychainSecretStore keychain;

    void SetUp() override {
        AddStorageSheet::SetUp();
        // Needs the model that the base SetUp has made, so it cannot come before it.
        Demo::shared().start(Demo::Variant::plain, *model, false);
    }
    void TearDown() override {
        // Work begun by the test may still use this model, so it has to end before the demo is
        // moved to another one.
        model->awaitTasks();
        // The demo keeps the model it was started with, which goes with this test: it is handed
        // one that lives as long as the process, and switched off for the tests that follow.
        static AppModel* const parked = new AppModel();
        Demo::shared().start(Demo::Variant::newUser, *parked, false);
        {
            // The flag is changed under the model's main-thread lock. The block ends before the
            // base TearDown, which waits for tasks again and should not do so while holding a lock
            // that they may need.
            std::lock_guard main(parked->mainThread());
            Demo::shared().isActive = false;
        }
        AddStorageSheet::TearDown();
    }
};

TEST_F(DemoStorageSheet, TheTestGoesThroughFourStepsAndAddsAMadeUpProbeInMemory) {
    // The developer's or an earlier step's config.json may already exist, so the test compares
    // with the state before it instead of expecting no file.
    const bool configExisted = fs::exists(container / "config.json");
    const std::size_t before = model->config().providers.size();
    open();
    StorageForm& s3 = pick(ProviderKind::s3);
    QTest::keyClicks(s3.input("bucket")->lineEdit(), "demo-bucket");
    QTest::keyClicks(s3.input("accessKeyID")->lineEdit(), "AKDEMO");
    QTest::keyClicks(s3.input("secretAccessKey")->lineEdit(), "demo-secret-never-kept");
    const auto started = std::chrono::steady_clock::now();
    QTest::mouseClick(s3.actionButton(), Qt::LeftButton);
    std::vector<QString> seen;
    // The condition is evaluated again and again while events are processed, so it doubles as a
    // recorder: a status text is kept only when it differs from the last one kept, which leaves
    // one entry per step however often a step is seen.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            if (sheet && sheet->form() && sheet->form()->showsProgress() &&
                (seen.empty() || seen.back() != sheet->form()->statusText()))
                seen.push_back(sheet->form()->statusText());
            return sheet && std::holds_alternative<StorageSheet::Done>(sheet->step());
        },
        patience));
    // Four steps of 700 ms make 2800 ms. It is only a lower bound, since a busy machine may take
    // longer.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2800));
    EXPECT_EQ(seen, (std::vector<QString>{"Connecting\u2026 (1 of 4)", "Storing a test file\u2026 (2 of 4)",
                                          "Reading it back\u2026 (3 of 4)", "Removing it\u2026 (4 of 4)"}));
    // No name was typed; the form takes the bucket's name for the storage.
    EXPECT_EQ(frameTitle(), "demo-bucket is ready");
    // The local copy keeps the entry that "added" refers to alive through the checks below.
    const auto config = model->config();
    ASSERT_EQ(config.providers.size(), before + 1);
    const ProviderEntry& added = config.providers.back();
    EXPECT_EQ(added.config.name, "demo-bucket");
    EXPECT_EQ(added.billing, ProviderBilling::metered);
    ASSERT_TRUE(added.probe);
    // The three figures agree with each other: 362 billion used and 638 billion free make the
    // total of 1000 billion.
    EXPECT_EQ(added.probe->quota.total, 1'000'000'000'000);
    EXPECT_EQ(added.probe->quota.used, 362'000'000'000);
    EXPECT_EQ(added.probe->quota.free, 638'000'000'000);
    EXPECT_EQ(added.probe->uploadSpeed, 18'400'000);
    EXPECT_EQ(added.probe->downloadSpeed, 52'700'000);
    EXPECT_EQ(added.probe->latency, 0.08);
    EXPECT_EQ(added.probe->capabilities.preferredConcurrency, 4);
    EXPECT_TRUE(added.probe->capabilities.reportsQuota);
    EXPECT_EQ(sheet->figures().at(1).first.toStdString(), ui::speedText(18'400'000));
    EXPECT_EQ(fs::exists(container / "config.json"), configExisted) << "nothing is saved";
    // An existing file may stay as it is, but the new bucket must not turn up in it.
    if (configExisted) {
        EXPECT_EQ(readText(container / "config.json").find("demo-bucket"), std::string::npos);
    }
    // The real keyring is read only when this variable is set. Secrets are looked for by the
    // entry's id, with which the names of its items would begin.
    if (std::getenv("VORNHALE_TEST_KEYRING")) {
        for (const auto& name : keychain.names())
            EXPECT_FALSE(name.starts_with(added.config.id)) << "nothing reaches the keyring: " << name;
    }
}

TEST_F(DemoStorageSheet, AnEditReplacesTheEntryInMemory) {
    std::optional<ProviderEntry> found;
    for (const auto& entry : model->config().providers)
        if (entry.config.kind == ProviderKind::s3 || entry.config.kind == ProviderKind::webdav) found = entry;
    ASSERT_TRUE(found) << "the demo world has a bucket or a WebDAV server";
    // A copy from before the edit, so that the id and the name compared below are those of the
    // entry that was opened.
    const ProviderEntry stored = *found;
    const std::size_t count = model->config().providers.size();
    open(stored);
    // Nothing is typed: the form opens with the entry's values, which are enough to start the
    // test.
    QTest::mouseClick(sheet->form()->actionButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet && std::holds_alternative<StorageSheet::Done>(sheet->step()); },
                                patience));
    EXPECT_EQ(frameTitle().toStdString(), stored.config.name + " works");
    const auto entry = model->config().provider(stored.config.id);
    ASSERT_TRUE(entry);
    ASSERT_TRUE(entry->probe);
    // The demo's made-up speed, the same as for an added storage, shows that the new probe reached
    // the entry with the old id.
    EXPECT_EQ(entry->probe->uploadSpeed, 18'400'000);
    EXPECT_EQ(model->config().providers.size(), count) << "replaced, not added";
}

TEST_F(DemoStorageSheet, SigningInIsNotAvailableAndAPausedTestFailsAtOnce) {
    open();
    StorageForm& drive = pick(ProviderKind::googleDrive);
    QTest::mouseClick(drive.actionButton(), Qt::LeftButton);
    // Checked right after the click, without waiting: the refusal has to come within the click
    // itself, before any step is shown.
    EXPECT_FALSE(drive.state().working);
    EXPECT_EQ(drive.errorText(), "Signing in to Google Drive is not available in this build of Vornhale yet.");

    model->setPaused(true);
    // Back leads to the kind picker, whose cards pick() needs; settle() lets the change of step
    // finish first. The drive form is not used after this.
    QTest::mouseClick(drive.backButton(), Qt::LeftButton);
    settle();
    StorageForm& disk = pick(ProviderKind::webdav);
    QTest::keyClicks(disk.input("url")->lineEdit(), "https://dav.example.com/");
    const std::size_t before = model->config().providers.size();
    QTest::mouseClick(disk.actionButton(), Qt::LeftButton);
    EXPECT_FALSE(disk.state().working);
    EXPECT_EQ(disk.errorText().toStdString(),
              "Vornhale\u2019s network operations are paused. Resume them in Vornhale and try again.");
    // A refused test must not leave an entry behind.
    EXPECT_EQ(model->config().providers.size(), before);
}

TEST_F(DemoStorageSheet, AnSSHServerOffersTheDemosKeyAndTheKeyringKeepsItsOwn) {
    // Engaged only when the variable allows use of the real keyring; without it the test checks
    // the form against the demo's pair and nothing else.
    std::optional<OwnKeyPairItems> own;
    std::optional<std::string> before;
    if (std::getenv("VORNHALE_TEST_KEYRING")) {
        own.emplace();
        // May be empty when the keyring holds no pair. The comparison at the end covers that too:
        // a pair that was absent has to stay absent.
        before = own->publicKey();
    }
    open();
    StorageForm& ssh = pick(ProviderKind::sftp);
    ASSERT_TRUE(ssh.state().vornhaleKey) << ssh.errorText().toStdString();
    const SSHKeyPair demoPair = model->sshKeyPair();
    EXPECT_EQ(ssh.state().vornhaleKey->publicKey, demoPair.publicKey);
    // The line on screen is built from the public key just compared, so a form showing another
    // pair's line would fail here.
    EXPECT_EQ(ssh.keyLineText().toStdString(), SSHKeyPair::authorizedKeysLine(demoPair.publicKey, true));
    if (own) {
        EXPECT_EQ(own->publicKey(), before) << "demo mode leaves the keyring's pair alone";
        // Only a pair that existed can be compared with the demo's; the two must differ, or the
        // demo would be showing the user's own key.
        if (before) {
            EXPECT_NE(*before, demoPair.publicKey);
        }
    }
}

} // namespace
