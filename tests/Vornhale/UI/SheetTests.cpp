// Sheets shown inside a real window: the frame's layout, the rename sheet's edge cases with QTest
// typing, Return and Escape, and the host keeping the window behind out of reach.
#include <algorithm>
#include <optional>

#include <QApplication>
#include <QLabel>
#include <QBoxLayout>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include "ControlTesting.hpp"
#include "ImageReading.hpp"
#include "Vornhale/UI/AppButton.hpp"
#include "Vornhale/UI/InputField.hpp"
#include "Vornhale/UI/RenameSheet.hpp"
#include "Vornhale/UI/RenderToImage.hpp"
#include "Vornhale/UI/SheetFrame.hpp"
#include "Vornhale/UI/SheetHost.hpp"

using namespace vornhale::ui;
using namespace vornhale::ui::test;

namespace {

// The box has no parent, so nothing deletes it until something adopts it. Its fixed size lets the
// tests add up exact heights.
QWidget* fixedBox(int width, int height) {
    auto* box = new QWidget;
    box->setFixedSize(width, height);
    return box;
}

// A window with a button of its own, and the rename sheet for "Photos" shown over it.
struct RenameWindow {
    // Declared first because members are initialised in order, and the button below needs the
    // window as its parent.
    std::unique_ptr<QWidget> window = shownWindow(640, 420);
    QPushButton* behind = new QPushButton(QStringLiteral("Behind"), window.get());
    // Set in the constructor. Once the sheet has closed, open() still compares this pointer but
    // does not follow it.
    RenameSheet* sheet;
    // A list rather than the last name, so that a name saved twice shows.
    QStringList saved;
    int dismissed = 0;
    int behindClicks = 0;

    // The callbacks hold on to this object, so it has to stay where it was built. The window is
    // active before the sheet is presented, since only an active window can give a field the
    // keyboard focus.
    RenameWindow() {
        behind->setGeometry(10, 10, 120, 30);
        QObject::connect(behind, &QPushButton::clicked, [this] { ++behindClicks; });
        showAndActivate(*window);
        sheet = new RenameSheet(QStringLiteral("Rename Folder"), QStringLiteral("Photos"),
                                [this](const QString& name) { saved << name; });
        SheetHost::present(*window, sheet, [this] { ++dismissed; });
        QApplication::processEvents();
    }
    QLineEdit* edit() const { return sheet->field()->lineEdit(); }
    bool open() const { return SheetHost::presented(*window) == sheet; }
    // The old name is removed by a key press first, so an empty text is an edit as well: it leaves
    // the field cleared.
    void retype(const QString& text) {
        edit()->selectAll();
        QTest::keyClick(edit(), Qt::Key_Backspace);
        // QTest types printable ASCII only; tabs and other spaces go in as a paste would.
        const bool plain = std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() >= 0x20 && c.unicode() < 0x7f; });
        // Plain means codes 0x20 to 0x7e, and an empty text counts as plain and types nothing. "
        // Pictures  " goes in key by key, while a name with a tab or a no-break space is inserted
        // whole.
        if (plain) QTest::keyClicks(edit(), text);
        else edit()->insert(text);
    }
};

} // namespace

TEST(SheetFrame, WithoutASubtitleTheHeaderHoldsOnlyTheTitle) {
    SheetFrame frame(QStringLiteral("Remove Storage"), std::nullopt, 420, fixedBox(100, 40), {nullptr, fixedBox(60, 30)});
    // The frame is never shown, so its layout has to be run by hand before sizes mean anything.
    frame.layout()->activate();
    EXPECT_EQ(frame.width(), 420);
    EXPECT_EQ(frame.subtitleLabel(), nullptr);
    const int title = QFontMetrics(TitleFont()).height();
    // The title's line with 22 and 16 points of space: a line of 20 makes a header of 58, give or
    // take 2.
    EXPECT_NEAR(frame.header()->height(), 22 + title + 16, 2);
    // Header, content with 20 below, the hairline, the footer with 14 above and below.
    EXPECT_EQ(frame.height(), frame.header()->height() + 40 + 20 + 1 + 14 + 30 + 14);
    EXPECT_EQ(frame.footerRow()->layout()->contentsMargins(), QMargins(20, 14, 20, 14));
}

TEST(SheetFrame, ALongSubtitleWrapsAndTheSheetGrowsInHeightKeepingItsWidth) {
    const QString subtitle = QStringLiteral(
        "Its files go back to the folder, downloaded from the storage where they were freed, before the folder is "
        "left alone; this can take a while for a large folder.");
    auto window = shownWindow(900, 600);
    // Two frames differing only in the subtitle stand in one window, the second moved to 420 so
    // that it clears the first one's 400.
    auto* shortOne = new SheetFrame(QStringLiteral("Stop Keeping"), QStringLiteral("Photos"), 400, fixedBox(100, 40), {},
                                    window.get());
    auto* longOne = new SheetFrame(QStringLiteral("Stop Keeping"), subtitle, 400, fixedBox(100, 40), {}, window.get());
    longOne->move(420, 0);
    showAndActivate(*window);
    EXPECT_EQ(longOne->width(), 400);
    // At least two more lines than the short one, with 4 points of slack for rounding.
    EXPECT_GT(longOne->height(), shortOne->height() + 2 * QFontMetrics(BodyLargeFont()).height() - 4);
    EXPECT_GT(longOne->subtitleLabel()->height(), 2 * QFontMetrics(BodyLargeFont()).height());
    // The label gets at least the height its text needs at its real width, so no wrapped line is
    // cut off.
    EXPECT_GE(longOne->subtitleLabel()->height(),
              static_cast<QLabel*>(longOne->subtitleLabel())->heightForWidth(longOne->subtitleLabel()->width()));
}

TEST(RenameSheet, OpensWithTheCurrentNameFocusedAndRenameDisabledReturnDoesNothing) {
    RenameWindow shown;
    ASSERT_TRUE(shown.open());
    EXPECT_EQ(shown.sheet->width(), 400);
    EXPECT_EQ(shown.sheet->field()->text(), "Photos");
    EXPECT_TRUE(shown.sheet->field()->isFocused());
    EXPECT_FALSE(shown.sheet->renameButton()->isEnabled());
    // Return reaches the line edit, not the button, so a disabled button alone does not prove that
    // this way to save is shut.
    QTest::keyClick(shown.edit(), Qt::Key_Return);
    EXPECT_TRUE(shown.open());
    EXPECT_TRUE(shown.saved.isEmpty());
    EXPECT_EQ(shown.dismissed, 0);
}

// The three cases cover both ways to save, by Return and by click. "photos" differs from "Photos"
// only in case and still counts as a new name; the last one is trimmed of a tab, a no-break space
// and an em space.
TEST(RenameSheet, ATrimmedNewNameIsSavedOnceAndTheSheetCloses) {
    struct Case {
        const char* typed;
        const char* savedAs;
        bool byClick;
    };
    for (const Case& c : {Case{"  Pictures  ", "Pictures", false}, Case{"photos", "photos", true},
                          Case{"\tHolidays\u00a0\u2003", "Holidays", true}}) {
        SCOPED_TRACE(c.typed);
        // A new window for each case, since saving closes the sheet.
        RenameWindow shown;
        shown.retype(QString::fromUtf8(c.typed));
        EXPECT_TRUE(shown.sheet->canRename());
        EXPECT_TRUE(shown.sheet->renameButton()->isEnabled());
        if (c.byClick) QTest::mouseClick(shown.sheet->renameButton(), Qt::LeftButton);
        else QTest::keyClick(shown.edit(), Qt::Key_Return);
        // Compared as a whole list, so a second save fails just as a missing one does.
        EXPECT_EQ(shown.saved, QStringList{QString::fromUtf8(c.savedAs)});
        EXPECT_FALSE(shown.open());
        // Saving runs the dismissal callback too, and no more than once.
        EXPECT_EQ(shown.dismissed, 1);
    }
}

// The comparison is made after trimming: "Photos " and " Photos" with an ideographic space both
// come down to the current name, and the names made of blanks come down to nothing.
TEST(RenameSheet, BlankOrUnchangedNamesLeaveRenameDisabled) {
    for (const char* typed : {"Photos ", "", "   ", "\t\t", " Photos\u3000"}) {
        SCOPED_TRACE(typed);
        RenameWindow shown;
        shown.retype(QString::fromUtf8(typed));
        EXPECT_FALSE(shown.sheet->renameButton()->isEnabled());
        // The keyboard must refuse what the button refuses, and the sheet stays open for another
        // try.
        QTest::keyClick(shown.edit(), Qt::Key_Return);
        EXPECT_TRUE(shown.open());
        EXPECT_TRUE(shown.saved.isEmpty());
    }
    RenameWindow cleared;
    cleared.retype(QString());
    // The placeholder shows the current name while the field is empty.
    EXPECT_TRUE(cleared.sheet->field()->prompt()->isShown());
    EXPECT_EQ(cleared.sheet->field()->prompt()->text(), "Photos");
}

TEST(RenameSheet, TrimmingTakesTabsAndSpaceSeparatorsButNotLineBreaks) {
    // Only the ends are trimmed; the space between a and b stays.
    EXPECT_EQ(RenameSheet::trimmedName(QString::fromUtf8("\t\u00a0\u2009 a b \u202f\u205f")), "a b");
    // Line breaks are control characters, not space separators, and a name keeps them at both
    // ends.
    EXPECT_EQ(RenameSheet::trimmedName(QStringLiteral("\nname\n")), "\nname\n");
    // The zero width space is a format character in Unicode despite its name, so it is not
    // trimmed.
    EXPECT_EQ(RenameSheet::trimmedName(QString::fromUtf8("\u200bname")), QString::fromUtf8("\u200bname"));
}

// A valid new name is typed first, so that there is something a wrong save could record. Each way
// out has its own block, and the first window is gone before the second opens.
TEST(RenameSheet, CancelOrEscapeClosesWithoutSaving) {
    {
        RenameWindow shown;
        shown.retype(QStringLiteral("Pictures"));
        QTest::keyClick(shown.edit(), Qt::Key_Escape);
        EXPECT_FALSE(shown.open());
        EXPECT_TRUE(shown.saved.isEmpty());
        EXPECT_EQ(shown.dismissed, 1);
    }
    {
        RenameWindow shown;
        shown.retype(QStringLiteral("Pictures"));
        QTest::mouseClick(shown.sheet->cancelButton(), Qt::LeftButton);
        EXPECT_FALSE(shown.open());
        EXPECT_TRUE(shown.saved.isEmpty());
        EXPECT_EQ(shown.dismissed, 1);
    }
}

TEST(SheetHost, TheWindowBehindIgnoresClicksAndTabStaysInTheSheet) {
    RenameWindow shown;
    QTest::mouseClick(shown.window.get(), Qt::LeftButton, {}, QPoint(20, 20));
    // The point lies on the button, which covers 10 to 130 across and 10 to 40 down. childAt names
    // the widget on top there, and that must be something else while the sheet is up.
    QWidget* hit = shown.window->childAt(20, 20);
    EXPECT_NE(hit, shown.behind);
    EXPECT_EQ(shown.behindClicks, 0);
    std::set<QWidget*> visited;
    for (int i = 0; i < 6; ++i) {
        // Each press goes to whatever has the focus at that moment, so the walk follows the focus
        // wherever it moves.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget* focused = QApplication::focusWidget();
        // Stops the test before the next line would follow a null pointer.
        ASSERT_NE(focused, nullptr);
        EXPECT_TRUE(shown.sheet->isAncestorOf(focused)) << focused->metaObject()->className();
        visited.insert(focused);
    }
    // Focus stuck on one widget would pass the check in the loop, so at least two different stops
    // are asked for.
    EXPECT_GE(visited.size(), 2u);
    // With the sheet gone, the window takes clicks again.
    SheetHost::dismiss(*shown.window);
    QApplication::processEvents();
    QTest::mouseClick(shown.behind, Qt::LeftButton);
    EXPECT_EQ(shown.behindClicks, 1);
}

TEST(SheetHost, DimsTheWindowAndDrawsTheSheetOnCanvasWithItsOutline) {
    RenameWindow shown;
    const QImage image = renderToImage(*shown.window, 2, Appearance::light);
    // Near the window's corner, away from the sheet, the dimming is read on its own: black at 56
    // of 255, about 22 per cent.
    EXPECT_TRUE(coloursNear(pixelAt(image, {3, 3}), QColor(0, 0, 0, 56), 2));
    const QRect sheet(shown.sheet->mapTo(shown.window.get(), QPoint(0, 0)), shown.sheet->size());
    // Half of 640 by 420. QRect counts its right edge as the last point inside, so a sheet 400
    // wide from 120 ends at 519 and its centre comes out as 319; the tolerance of 1 takes that up.
    EXPECT_NEAR(sheet.center().x(), 320, 1);
    EXPECT_NEAR(sheet.center().y(), 210, 1);
    EXPECT_TRUE(coloursNear(pixelAt(image, QPointF(sheet.left() + 30, sheet.top() + 8)), Canvas().resolved(Appearance::light), 2));
    // The outline's point inside the edge, over Canvas.
    EXPECT_TRUE(coloursNear(pixelAt(image, QPointF(sheet.center().x(), sheet.top() + 0.25)),
                            over(Canvas().resolved(Appearance::light), Line().resolved(Appearance::light)), 3));
    // Rounded: the very corner shows the dimmed window, darkened by the shadow.
    EXPECT_FALSE(coloursNear(pixelAt(image, QPointF(sheet.left() + 1, sheet.top() + 1)), Canvas().resolved(Appearance::light), 20));
    // The shadow lies below the sheet more than above it.
    const QColor below = pixelAt(image, QPointF(sheet.center().x(), sheet.bottom() + 12));
    const QColor above = pixelAt(image, QPointF(sheet.center().x(), sheet.top() - 12));
    // The dimming is the same on both sides, so a higher alpha can only be more shadow.
    EXPECT_GT(below.alpha(), above.alpha());
}

TEST(SheetHost, PresentingAnotherReplacesItAndEachDismissalRunsOnce) {
    auto window = shownWindow(500, 400);
    showAndActivate(*window);
    int first = 0;
    int second = 0;
    auto* one = fixedBox(200, 100);
    auto* two = fixedBox(220, 120);
    SheetHost::present(*window, one, [&] { ++first; });
    SheetHost::present(*window, two, [&] { ++second; });
    // Replacing a sheet counts as dismissing it: its callback has run by the time the second call
    // returns.
    EXPECT_EQ(first, 1);
    EXPECT_EQ(SheetHost::presented(*window), two);
    // Takes a widget and finds the sheet it belongs to; here that is the sheet itself.
    EXPECT_TRUE(SheetHost::dismissContaining(*two));
    // Nothing is left to dismiss, so the answer is false, and the counts below show that neither
    // callback ran again.
    EXPECT_FALSE(SheetHost::dismiss(*window));
    EXPECT_EQ(second, 1);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(SheetHost::presented(*window), nullptr);
}

TEST(SheetHost, ATallSheetScrollsAndTheOverlayFollowsResizes) {
    auto window = shownWindow(500, 300);
    showAndActivate(*window);
    auto* tall = fixedBox(300, 900);
    // Presented without a dismissal callback, which is optional.
    SheetHost::present(*window, tall);
    QApplication::processEvents();
    auto* scroll = window->findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0);
    QWidget* overlay = scroll->parentWidget();
    EXPECT_EQ(overlay->geometry(), window->rect());
    // Taller than the sheet's 900, so the scrolling has to end as well as the overlay grow.
    window->resize(700, 1200);
    QApplication::processEvents();
    EXPECT_EQ(overlay->geometry(), QRect(0, 0, 700, 1200));
    EXPECT_EQ(scroll->verticalScrollBar()->maximum(), 0);
    // The sheet's left edge plus half its 300 is its middle, which belongs at half of 700.
    EXPECT_NEAR(tall->mapTo(window.get(), QPoint(0, 0)).x() + 150, 350, 1);
}

// What the window shows on the screen: the offscreen platform's picture of its backing store,
// once the layouts and the updates they asked for have run (posted events, no timers).
QImage onScreen(QWidget& window) {
    // Handling an event can post another, as a resize asks for a layout and that for a repaint, so
    // one round may fall short. The fixed count keeps the wait bounded.
    for (int round = 0; round < 5; ++round) QApplication::processEvents();
    // One pixel format for each picture, so that two of them can be compared.
    return window.screen()->grabWindow(window.winId()).toImage().convertToFormat(QImage::Format_ARGB32);
}

TEST(SheetHost, ASheetThatChangesHeightOnceShownHasItsShadowDrawnAnewAroundIt) {
    // A sheet whose content comes later, shorter or taller than what stood in for it meanwhile,
    // against one that had that content from the start.
    const auto seen = [](int height, std::optional<int> later) {
        const auto window = shownWindow(640, 560);
        showAndActivate(*window);
        auto* sheet = new QWidget;
        auto* column = new QVBoxLayout(sheet);
        // Without margins the sheet is exactly as tall as its content, and a change of the content
        // changes the sheet.
        column->setContentsMargins(0, 0, 0, 0);
        auto* content = fixedBox(360, height);
        column->addWidget(content);
        SheetHost::present(*window, sheet);
        (void)onScreen(*window);
        // By now the window has been drawn once at the first height, so a shadow kept from that
        // drawing would still be there in the final picture.
        if (later) content->setFixedHeight(*later);
        return onScreen(*window);
    };
    // Both ways matter: a sheet that shrinks can leave its old shadow around it, and one that
    // grows can lack the new one.
    for (const auto& [before, after] : {std::pair{300, 120}, std::pair{120, 300}}) {
        SCOPED_TRACE(::testing::Message() << before << " to " << after);
        const QImage changed = seen(before, after);
        const QImage direct = seen(after, std::nullopt);
        // The pixels are compared place by place, which needs two pictures of one size.
        ASSERT_EQ(changed.size(), direct.size());
        const Apart apart = farthestApart(changed, direct);
        EXPECT_LE(apart.most, 2) << "an old shadow stays, or a new one is missing, at " << apart.where.x() << ","
                                 << apart.where.y() << " in pixels";
    }
}
