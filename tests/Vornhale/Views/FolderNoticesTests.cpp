// A folder's state notice with its remedy, the trouble card's look and the usage strip's
// figures.
#include <QAbstractButton>
#include <QFontMetricsF>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

#include "ImageReading.hpp"
#include "ViewsFixture.hpp"
#include "Vornhale/UI/TextFormatting.hpp"
#include "Vornhale/UI/Theme.hpp"
#include "Vornhale/Views/FolderNotices.hpp"
#include "Vornhale/Views/FolderRemedy.hpp"
#include "Vornhale/Views/FolderUsageStrip.hpp"
#include "fp/System.hpp"
#include "platform/Formatters.hpp"

using namespace vornhale;
using namespace vornhale::testing;
using namespace vornhale::views;

namespace {

class Notices : public ViewsFixture {
protected:
    static QAbstractButton* buttonIn(QWidget* widget) { return widget->findChild<QAbstractButton*>(); }
};

// The states are handed to stateNotice directly instead of being brought about in the model, so no
// case needs a mount or a storage in trouble.
TEST_F(Notices, EachStateHasItsTextAndRemedyAndTheOthersNone) {
    struct Case {
        std::string name;
        MountKind kind;
        FolderState state;
        // Empty when the state is to have no notice at all.
        std::string text;
        // Empty when the notice is to offer no button; the label otherwise.
        std::string button;
    };
    // The failure's reason is appended as it stands. With an empty reason the sentence remains
    // alone, including its trailing space.
    const std::string failedSentence =
        "This folder is kept by Vornhale. Its files won’t appear at the original location until it mounts. ";
    // The remedy depends on the kind as well as the state: NotMounted offers Mount for fskit and
    // nothing for fileProvider. The storage text gains a full stop, as "Disk needs attention"
    // becomes "Disk needs attention.", while a Failed reason is shown unchanged.
    const std::vector<Case> cases{
        {"storage", MountKind::fskit, {FolderState::StorageTrouble{"Disk needs attention"}}, "Disk needs attention.",
         "Show Storage"},
        {"failed", MountKind::fskit, {FolderState::Failed{"The volume is busy"}}, failedSentence + "The volume is busy",
         "Mount"},
        {"failed empty", MountKind::fskit, {FolderState::Failed{""}}, failedSentence, "Mount"},
        {"not mounted", MountKind::fskit, {FolderState::NotMounted{}},
         "This folder is not mounted: its place is empty until it is.", "Mount"},
        {"not mounted, File Provider", MountKind::fileProvider, {FolderState::NotMounted{}},
         "This folder is not mounted: its place is empty until it is.", ""},
        {"extension off", MountKind::fskit, {FolderState::ExtensionOff{}},
         "FUSE is not available: /dev/fuse cannot be opened, so this folder cannot be shown. Install fuse3, or ask "
         "your administrator.",
         "Mount"},
        {"switched off", MountKind::fileProvider, {FolderState::SwitchedOff{}},
         "This folder’s File Provider is switched off, so its files cannot come and go.", "Switch On"},
        {"up to date", MountKind::fskit, {FolderState::UpToDate{}}, "", ""},
        {"mounting", MountKind::fskit, {FolderState::Mounting{}}, "", ""},
        {"network paused", MountKind::fskit, {FolderState::NetworkPaused{}}, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RoomConfig room = folder("R1", "Docs", c.kind);
        std::unique_ptr<QWidget> notice(folderNotices::stateNotice(*bridge, room, c.state));
        // Without a text the notice must be null and the remedy must have no label either, so the
        // two sources cannot disagree.
        if (c.text.empty()) {
            EXPECT_EQ(notice, nullptr);
            EXPECT_EQ(FolderRemedy::actionText(c.kind, c.state), "");
            continue;
        }
        ASSERT_NE(notice, nullptr);
        // The static cast relies on stateNotice making a TroubleCard whenever it returns a widget;
        // a null one has been ruled out above.
        auto* card = static_cast<TroubleCard*>(notice.get());
        EXPECT_EQ(qobject_cast<QLabel*>(card->textLabel())->text().toStdString(), c.text);
        QAbstractButton* button = buttonIn(card);
        if (c.button.empty()) {
            // A card may leave the button out or keep it hidden; the user sees the same.
            EXPECT_TRUE(button == nullptr || button->isHidden());
            continue;
        }
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->text().toStdString(), c.button);
    }
}

// A shell script takes the host program's place. It appends its arguments to a file, prints the
// case's answer on standard error and ends with the case's status, so both the call and the
// handling of its result can be checked.
TEST_F(Notices, SwitchOnRunsTheHostProgramsEnableAndSaysWhyItFailed) {
    // The host program is set for the whole process, so the earlier one is put back at the end.
    const fs::path previous = fp::System::hostProgram();
    const fs::path host = dir / "host";
    const fs::path calls = dir / "calls";
    const RoomConfig room = folder("R1", "Docs", MountKind::fileProvider);
    configure({disk(storage)}, {room});
    struct Case {
        std::string answer; // what the stand-in host program prints before it ends
        int status;
        // What the model's last error must be after the click; nullopt for a call that succeeds.
        std::optional<std::string> error;
    };
    // In the second case the program's answer is set into a sentence with the folder's name and a
    // closing full stop.
    const std::vector<Case> cases = {
        {"", 0, std::nullopt},
        {"no domain R1 is registered", 1, "\u201cDocs\u201d could not be switched on: no domain R1 is registered."},
    };
    for (const Case& c : cases) {
        // The answer stands between single quotes in the script, so a new case must not contain
        // one.
        writeText(host, "#!/bin/sh\necho \"$@\" >> " + shellQuote(calls.string()) + "\necho '" + c.answer +
                            "' >&2\nexit " + std::to_string(c.status) + "\n");
        fs::permissions(host, fs::perms::owner_all);
        fp::System::setHostProgram(host);
        // The script appends, so without this the second case would read the first case's line as
        // well.
        fs::remove(calls);
        // Cleared so that an error found afterwards comes from this case's click.
        model->setLastError(std::nullopt);
        std::unique_ptr<QWidget> notice(folderNotices::stateNotice(*bridge, room, {FolderState::SwitchedOff{}}));
        notice->resize(600, 60);
        notice->show();
        QTest::mouseClick(buttonIn(notice.get()), Qt::LeftButton);
        // The call runs as a task of the model, so its output and error are read after the tasks
        // have ended.
        model->awaitTasks();
        EXPECT_EQ(readText(calls), "--enable R1\n") << c.answer;
        EXPECT_EQ(model->lastError(), c.error);
    }
    fp::System::setHostProgram(previous);
}

TEST_F(Notices, ShowStorageTurnsTheWindowToTheStoragesWithNoFolderSelected) {
    configure({disk(storage)}, {folder("R1", "Docs")});
    // Selects the folder first; otherwise the last expectation would hold without the button doing
    // anything.
    navigation.openFolder("R1");
    std::unique_ptr<QWidget> notice(folderNotices::stateNotice(
        *bridge, folder("R1", "Docs"), {FolderState::StorageTrouble{"Disk needs attention"}}));
    notice->resize(600, 60);
    notice->show();
    QTest::mouseClick(buttonIn(notice.get()), Qt::LeftButton);
    EXPECT_EQ(navigation.section(), Navigation::Section::storage);
    EXPECT_EQ(navigation.selectedFolder(), std::nullopt);
}

TEST_F(Notices, TheTroubleCardLiesOnWarningAtAnEighthWithAStrokeAtAThird) {
    TroubleCard card("Disk needs attention.", nullptr);
    // The size fixes where the samples below fall: (400, 4) lies inside the card, and (300, 0.25)
    // on its top edge.
    card.resize(600, 44);
    const QImage picture = render(card, "trouble-card");
    QColor fill = ui::Warning().light;
    fill.setAlphaF(0.12f);
    EXPECT_TRUE(ui::test::coloursNear(ui::test::pixelAt(picture, {400, 4}), fill, 3)) << "the fill inside";
    const QColor edge = ui::test::pixelAt(picture, {300, 0.25});
    QColor stroke = ui::Warning().light;
    // The edge is compared by hue, since its pixel need not be the pure stroke colour. Its
    // strength is checked apart: the alpha must exceed the fill's 0.12 by 0.1, so about 0.22.
    EXPECT_NEAR(edge.hueF(), stroke.hueF(), 0.05) << "the stroke is Warning";
    EXPECT_GT(edge.alphaF(), fill.alphaF() + 0.1) << "and stronger than the fill";
}

TEST_F(Notices, TheStripsFiguresUseTheFormatterUpTo999AndTheFreedOneIsLargeInAccentDeep) {
    // The two formatters meet between 999 and 1000, so both sides are tested. A negative count is
    // shown as 0.
    EXPECT_EQ(FolderUsageStrip::figureText(999).toStdString(), byteCountFormatter().string(999));
    EXPECT_EQ(FolderUsageStrip::figureText(1000).toStdString(), ui::byteCountText(1000));
    EXPECT_EQ(FolderUsageStrip::figureText(-5).toStdString(), byteCountFormatter().string(0));

    // The second number is the one the waiting note reports: 0 here gives no note, and 1 in the
    // strip further down gives one.
    FolderUsageStrip none(FolderUsage{10, 0, 20, 0});
    EXPECT_EQ(none.waitingNote(), nullptr) << "nothing waits";
    auto* freed = qobject_cast<QLabel*>(none.figure(2));
    ASSERT_NE(freed, nullptr);
    EXPECT_EQ(freed->font(), ui::monospacedDigits(ui::systemFont(32, ui::FontWeight::semibold, ui::FontDesign::serif)))
        << "32 points even at 0";
    EXPECT_EQ(qobject_cast<QLabel*>(none.figure(0))->font(),
              ui::monospacedDigits(ui::systemFont(23, ui::FontWeight::semibold, ui::FontDesign::serif)));
    none.resize(700, 90);
    const QImage picture = render(none, "usage-strip");
    // The label's geometry is relative to its parent, while the picture shows the whole strip, so
    // the rectangle is moved into the strip's coordinates.
    const QRect figure = freed->geometry().translated(freed->parentWidget()->mapTo(&none, QPoint(0, 0)));
    // One matching pixel is enough, because the digits cover just a part of the label and their
    // edges blend with the background. Both loops stop at the first hit.
    bool deep = false;
    for (int x = figure.left(); x < figure.right() && !deep; ++x)
        for (int y = figure.top(); y < figure.bottom() && !deep; ++y)
            deep = ui::test::coloursNear(ui::test::pixelAt(picture, {x + 0.25, y + 0.25}), ui::AccentDeep().light, 6);
    EXPECT_TRUE(deep) << "the freed figure is drawn in AccentDeep";
    // Each figure's line stands on its label's bottom edge.
    const auto baseline = [&](QWidget* label) {
        // The label's bottom edge in the strip's coordinates, less the font's descent. A bottom at
        // 60 with a descent of 7 gives a baseline of 53. The 23 and 32 point fonts have different
        // descents, so comparing bottom edges would not do.
        return label->mapTo(&none, QPoint(0, label->height())).y() - QFontMetricsF(label->font()).descent();
    };
    EXPECT_NEAR(baseline(none.figure(0)), baseline(none.figure(2)), 1) << "the columns share the figures' baseline";
    EXPECT_NEAR(baseline(none.figure(1)), baseline(none.figure(2)), 1);

    FolderUsageStrip one(FolderUsage{10, 1, 0, 0});
    ASSERT_NE(one.waitingNote(), nullptr);
    auto* note = one.waitingNote()->findChild<QLabel*>();
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->text().toStdString(), byteCountFormatter().string(1) + " to upload");
    EXPECT_EQ(one.waitingNote()->toolTip(), "Files still waiting to upload");
}

} // namespace
