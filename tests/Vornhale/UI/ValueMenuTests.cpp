// The value menu through real QMenu popups picked with QTest, and the setting row's layout.
#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QTest>

#include <gtest/gtest.h>

#include "ControlTesting.hpp"
#include "Vornhale/UI/ActionMenuItem.hpp"
#include "Vornhale/UI/SettingRow.hpp"
#include "Vornhale/UI/ValueMenu.hpp"

using namespace vornhale::ui;
using namespace vornhale::ui::test;

namespace {

// A value menu in a shown window, with the selection kept here: the menu reads it through one
// lambda and writes it through the other. Both lambdas hold this, so an instance must stay where
// it was built. The window is the menu's parent and deletes it.
struct MenuWindow {
    std::unique_ptr<QWidget> window = shownWindow(500, 400);
    int selection;
    ValueMenu<int>* menu;

    MenuWindow(std::vector<ValueMenu<int>::Option> options, int selected, std::vector<int> separatedBefore = {})
        : selection(selected) {
        menu = new ValueMenu<int>(QStringLiteral("Keep for"), std::move(options), [this] { return selection; },
                                  [this](const int& value) { selection = value; }, std::move(separatedBefore),
                                  window.get());
        menu->move(150, 150);
        showAndActivate(*window);
    }

    // Clicks the button and gives the menu that popped up.
    QMenu* open() {
        // The click returns while the popup is still open, so the popup is fetched as the
        // application's active one. The result is null when none opened, which callers assert
        // before using it.
        QTest::mouseClick(menu, Qt::LeftButton);
        auto* popup = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (popup) (void)QTest::qWaitForWindowExposed(popup);
        return popup;
    }
};

std::vector<ValueMenu<int>::Option> days() {
    return {{1, "1 day"}, {7, "7 days"}, {14, "14 days"}, {30, "30 days"}, {90, "90 days"}};
}

// Leaves separators out, so an index into the result is also the index of the option.
QList<QAction*> items(QMenu& menu) {
    QList<QAction*> found;
    for (QAction* action : menu.actions())
        if (!action->isSeparator()) found << action;
    return found;
}

// Keeps separators as dashes, so one list comparison checks the texts, their order and where the
// separators stand.
QStringList lines(QMenu& menu) {
    QStringList shown;
    for (QAction* action : menu.actions()) shown << (action->isSeparator() ? QStringLiteral("—") : action->text());
    return shown;
}

} // namespace

TEST(ValueMenu, OpensWithTheCurrentItemCheckedOverTheButtonAndPicksAnother) {
    MenuWindow shown(days(), 14);
    EXPECT_EQ(shown.menu->currentTitle(), "14 days");
    EXPECT_EQ(shown.menu->height(), 30);
    QMenu* menu = shown.open();
    ASSERT_NE(menu, nullptr);
    const QList<QAction*> choices = items(*menu);
    ASSERT_EQ(choices.size(), 5);
    // 14 is the third of the five options, so index 2 alone is checked.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(choices[i]->isChecked(), i == 2) << i;
    // The checked item's top-left lies 6 left of the button and 1 above it.
    const QPoint itemTopLeft = menu->mapToGlobal(menu->actionGeometry(choices[2]).topLeft());
    // The popup is placed by its checked item, not its own corner, so the current value appears
    // over the button and the items before it lie higher.
    const QPoint point = shown.menu->mapToGlobal(QPoint(-6, -1));
    EXPECT_NEAR(itemTopLeft.x(), point.x(), 1);
    EXPECT_NEAR(itemTopLeft.y(), point.y(), 1);
    EXPECT_GE(menu->width(), shown.menu->width());
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(choices[4]).center());
    // The click writes through the setter lambda into selection; the title and the accessible
    // value must then follow that new value.
    EXPECT_EQ(shown.selection, 90);
    EXPECT_EQ(shown.menu->currentTitle(), "90 days");
    EXPECT_EQ(QAccessible::queryAccessibleInterface(shown.menu)->text(QAccessible::Value), "90 days");
}

TEST(ValueMenu, ASelectionNoOptionHasShowsOnlyTheChevronAndOpensAtThePoint) {
    // None of the options has the value 3, so there is no title to show and no item to check. The
    // second window, with a value that is found, serves only to compare widths.
    MenuWindow shown(days(), 3);
    MenuWindow known(days(), 1);
    EXPECT_EQ(shown.menu->currentTitle(), "");
    // Still as wide as the longest title.
    EXPECT_EQ(shown.menu->width(), known.menu->width());
    QMenu* menu = shown.open();
    ASSERT_NE(menu, nullptr);
    for (QAction* item : items(*menu)) EXPECT_FALSE(item->isChecked());
    const QPoint point = shown.menu->mapToGlobal(QPoint(-6, -1));
    // With no checked item to align, the popup's own corner goes to the point.
    EXPECT_NEAR(menu->geometry().left(), point.x(), 1);
    EXPECT_NEAR(menu->geometry().top(), point.y(), 1);
    // Dismissed, it writes nothing.
    QTest::keyClick(menu, Qt::Key_Escape);
    EXPECT_EQ(shown.selection, 3);
}

TEST(ValueMenu, SeparatorsGoBeforeTheOptionsAskedButNeverAtTheTop) {
    {
        // Asks for a separator before the first option, where it would be the menu's top line, so
        // none is added.
        MenuWindow shown(days(), 1, {1});
        QMenu* menu = shown.open();
        ASSERT_NE(menu, nullptr);
        EXPECT_EQ(lines(*menu), (QStringList{"1 day", "7 days", "14 days", "30 days", "90 days"}));
        // Closed before the scope ends, so the next block's open() cannot pick up this popup as
        // the active one.
        menu->close();
    }
    {
        MenuWindow shown(days(), 1, {7, 30});
        QMenu* menu = shown.open();
        ASSERT_NE(menu, nullptr);
        EXPECT_EQ(lines(*menu), (QStringList{"1 day", "—", "7 days", "14 days", "—", "30 days", "90 days"}));
        menu->close();
    }
}

TEST(ValueMenu, TwoOptionsWithOneValueCheckAndShowTheFirst) {
    // Separators are matched by value, so asking for one before 7 puts one before both options
    // that carry it. The title and the check mark stop at the first match.
    MenuWindow shown({{1, "Daily"}, {7, "Weekly"}, {7, "Every seven days"}}, 7, {7});
    EXPECT_EQ(shown.menu->currentTitle(), "Weekly");
    QMenu* menu = shown.open();
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(lines(*menu), (QStringList{"Daily", "—", "Weekly", "—", "Every seven days"}));
    const QList<QAction*> choices = items(*menu);
    EXPECT_TRUE(choices[1]->isChecked());
    EXPECT_FALSE(choices[2]->isChecked());
    menu->close();
}

TEST(ValueMenu, TheMenuIsAtLeastAsWideAsTheButton) {
    MenuWindow shown({{1, "A"}, {2, "B"}}, 1);
    // Both titles are far narrower than 260, so a menu that wide can only have taken its width
    // from the button.
    shown.menu->resize(260, 30);
    QMenu* menu = shown.open();
    ASSERT_NE(menu, nullptr);
    EXPECT_GE(menu->width(), 260);
    menu->close();
}

TEST(ActionMenuItem, RunsItsHandlerWhenChosen) {
    int runs = 0;
    ActionMenuItem item(QStringLiteral("Reveal"), [&] { ++runs; });
    // The handler has run by the time trigger() returns, so the count can be read at once.
    item.trigger();
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(item.shortcut().isEmpty());
}

TEST(SettingRow, TheControlKeepsToTheTrailingEdgeOrTakesHalf) {
    auto window = shownWindow(600, 200);
    auto* control = new QLabel(QStringLiteral("Control"));
    auto* row = new SettingRow(QStringLiteral("Keep for"), QStringLiteral("Days a file stays"), InkTertiary(), false,
                               control, window.get());
    row->setGeometry(0, 0, 500, 60);
    auto* halfControl = new QLabel(QStringLiteral("Control"));
    auto* halves = new SettingRow(QStringLiteral("Keep for"), QStringLiteral("Days a file stays"), InkTertiary(), true,
                                  halfControl, window.get());
    halves->setGeometry(0, 80, 524, 60);
    showAndActivate(*window);
    // QRect::right() is x + width - 1, so 499 is the last column of a row 500 wide.
    EXPECT_EQ(control->geometry().right(), 499);
    EXPECT_EQ(control->width(), control->sizeHint().width());
    // Subtracting 1 turns the inclusive right edge into the true gap between title column and
    // control, which is at least 16.
    EXPECT_GE(control->geometry().left() - row->titleColumn()->geometry().right() - 1, 16);
    // Two halves of 250 take 500 of the row's 524 and leave 24 outside them.
    EXPECT_EQ(halves->titleColumn()->width(), 250);
    EXPECT_EQ(halfControl->parentWidget()->width(), 250);
    // In a halved row the control sits centred in its half instead of at the trailing edge.
    EXPECT_EQ(halfControl->geometry().center().x(), halfControl->parentWidget()->rect().center().x());
}

TEST(SettingRow, ALongCaptionWrapsUnderTheTitle) {
    auto window = shownWindow(400, 300);
    auto* row = new SettingRow(QStringLiteral("Keep for"),
                               QStringLiteral("Files left alone this many days give their space back; they return "
                                              "the moment something opens them again."),
                               InkTertiary(), false, new QLabel(QStringLiteral("14 days")), window.get());
    // heightForWidth is -1 for a widget whose height does not depend on its width; 120 then stands
    // in, so the row still gets a usable height.
    row->setGeometry(0, 0, 300, row->heightForWidth(300) > 0 ? row->heightForWidth(300) : 120);
    showAndActivate(*window);
    // Two lines of caption are enough to pass; the 2 taken off allows for rounding in the label's
    // height.
    EXPECT_GT(row->captionLabel()->height(), 2 * QFontMetrics(CaptionFont()).height() - 2);
}
