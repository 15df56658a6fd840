/*
 * Maps labels, roles and states onto plain widgets with setAccessibility and reads them back
 * through Qt's own accessibility interface, so the checks see what an assistive tool would see. A
 * test sets the properties, queries the interface for the widget and compares names, roles, states
 * or children. The widgets are never shown, since the mapping has to hold without a window on
 * screen. Where a test sets properties a second time, it queries again and expects the new answers
 * to replace the old ones.
 */
#include <memory>

#include <QAccessible>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include <gtest/gtest.h>

#include "Vornhale/UI/Accessibility.hpp"

using namespace vornhale::ui;

namespace {

// Qt owns the interface it returns and keeps it for the widget's lifetime, so the tests never
// delete it.
QAccessibleInterface* accessible(QWidget& widget) { return QAccessible::queryAccessibleInterface(&widget); }

// The widgets the tree shows below an interface.
std::vector<QObject*> childrenOf(QAccessibleInterface* parent) {
    std::vector<QObject*> objects;
    for (int i = 0; i < parent->childCount(); ++i) objects.push_back(parent->child(i)->object());
    return objects;
}

} // namespace

TEST(Accessibility, LabelHintValueAndHelpMapToNameDescriptionValueAndTooltip) {
    QWidget bar;
    setAccessibility(bar, {.label = "Usage", .hint = "Shows what is on this computer", .value = "40%",
                           .help = "<b>Photos</b> use it"});
    QAccessibleInterface* element = accessible(bar);
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(element->text(QAccessible::Name), "Usage");
    EXPECT_EQ(element->text(QAccessible::Description), "Shows what is on this computer");
    EXPECT_EQ(element->text(QAccessible::Value), "40%");
    // The help is taken as plain text. Its tags come out escaped, so a tooltip shows the
    // characters of the tag instead of bold type.
    EXPECT_TRUE(bar.toolTip().contains("&lt;b&gt;Photos&lt;/b&gt;"));
    // Set again as the state changes, the same element answers anew.
    setAccessibility(bar, {.label = "Usage", .value = "41%"});
    EXPECT_EQ(accessible(bar)->text(QAccessible::Value), "41%");
    // The second call names neither hint nor help, and both are empty afterwards: a call replaces
    // the whole set and keeps nothing from the one before.
    EXPECT_EQ(accessible(bar)->text(QAccessible::Description), "");
    EXPECT_EQ(bar.toolTip(), "");
}

TEST(Accessibility, RolesForButtonsSwitchesAndHeadings) {
    QWidget button;
    QWidget toggle;
    QLabel heading("Storage");
    setAccessibility(button, {.label = "Add", .role = AccessibleRole::button});
    setAccessibility(toggle, {.label = "Open at login", .role = AccessibleRole::checkBox, .checked = true});
    setAccessibility(heading, {.role = AccessibleRole::heading});
    EXPECT_EQ(accessible(button)->role(), QAccessible::Button);
    EXPECT_EQ(accessible(toggle)->role(), QAccessible::CheckBox);
    // The role alone does not tell a tool that the widget can be switched, so checkable has to be
    // set along with checked.
    EXPECT_TRUE(accessible(toggle)->state().checkable);
    EXPECT_TRUE(accessible(toggle)->state().checked);
    setAccessibility(toggle, {.label = "Open at login", .role = AccessibleRole::checkBox, .checked = false});
    EXPECT_FALSE(accessible(toggle)->state().checked);
    EXPECT_EQ(accessible(heading)->role(), QAccessible::Heading);
    EXPECT_EQ(accessible(heading)->text(QAccessible::Name), "Storage"); // a label reads what it shows
}

TEST(Accessibility, ACombinedElementLeavesItsInsideOut) {
    QWidget row;
    auto* name = new QLabel("Documents", &row);
    auto* size = new QLabel("1.2 GB", &row);
    setAccessibility(row, {.label = "Documents, 1.2 GB"});
    QAccessibleInterface* element = accessible(row);
    // Without combined, a label on the row leaves its children in the tree, in the order they were
    // made.
    EXPECT_EQ(childrenOf(element), (std::vector<QObject*>{name, size}));
    setAccessibility(row, {.label = "Documents, 1.2 GB", .combined = true});
    EXPECT_EQ(accessible(row)->childCount(), 0);
    EXPECT_EQ(accessible(row)->child(0), nullptr);
}

TEST(Accessibility, HiddenWidgetsAreNotInTheTree) {
    QWidget page;
    auto* spinner = new QWidget(&page);
    auto* title = new QLabel("Folders", &page);
    auto* badge = new QWidget(&page);
    new QLabel("inside the badge", badge);
    setAccessibility(*spinner, {.hidden = true});
    setAccessibility(*badge, {.hidden = true});
    QAccessibleInterface* element = accessible(page);
    // The label inside the badge must not move up to the page when the badge goes: hiding a widget
    // takes everything below it out as well.
    EXPECT_EQ(childrenOf(element), std::vector<QObject*>{title});
    // Indices count only what the tree shows. The spinner was made first, yet the title has index
    // 0.
    EXPECT_EQ(element->indexOfChild(accessible(*title)), 0);
    EXPECT_EQ(element->indexOfChild(accessible(*spinner)), -1);
}

TEST(Accessibility, AStockButtonKeepsQtsOwnUntilMapped) {
    QPushButton button("Quit");
    // This query makes Qt create and keep its stock interface for the button, so the mapping below
    // has to win over one that was already handed out.
    EXPECT_EQ(accessible(button)->role(), QAccessible::Button);
    EXPECT_EQ(accessible(button)->text(QAccessible::Name), "Quit");
    setAccessibility(button, {.label = "Quit Vornhale", .role = AccessibleRole::button});
    EXPECT_EQ(accessible(button)->text(QAccessible::Name), "Quit Vornhale");
}
