/*
 * Checks theme colours at two levels: the QPalette built for an appearance, compared role by role
 * with the resolved theme colours, and the palette a live widget ends up with. In the second case
 * the widget is set up once, and its colours then have to change with its window's appearance and
 * with its parent.
 */
#include <QLineEdit>
#include <QStyle>

#include <gtest/gtest.h>

#include "Vornhale/UI/Appearance.hpp"
#include "Vornhale/UI/Palette.hpp"

using namespace vornhale::ui;

TEST(Palette, ActiveAndInactiveAreAlikeInTheThemesColours) {
    for (const Appearance appearance : {Appearance::light, Appearance::dark}) {
        const QPalette palette = themePalette(appearance);
        for (const QPalette::ColorRole role : {QPalette::Window, QPalette::WindowText, QPalette::Base, QPalette::Text,
                                               QPalette::Button, QPalette::ButtonText, QPalette::Highlight,
                                               QPalette::HighlightedText, QPalette::PlaceholderText, QPalette::Mid})
            EXPECT_EQ(palette.color(QPalette::Active, role), palette.color(QPalette::Inactive, role)) << role;
        EXPECT_EQ(palette.color(QPalette::Active, QPalette::Window), Canvas().resolved(appearance));
        EXPECT_EQ(palette.color(QPalette::Active, QPalette::Text), Ink().resolved(appearance));
        EXPECT_EQ(palette.color(QPalette::Active, QPalette::Base), Surface().resolved(appearance));
        EXPECT_EQ(palette.color(QPalette::Active, QPalette::Highlight), AccentColor().resolved(appearance));
        // Disabled text has a colour of its own, so it is read from its own group.
        EXPECT_EQ(palette.color(QPalette::Disabled, QPalette::Text), InkTertiary().resolved(appearance));
    }
}

TEST(Palette, AStockWidgetTakesFusionAndFollowsItsWindow) {
    QWidget window;
    auto* field = new QLineEdit(&window);
    useThemePalette(*field);
    EXPECT_TRUE(usesThemePalette(*field));
    EXPECT_EQ(field->style()->name().toLower(), "fusion");
    EXPECT_EQ(field->palette().color(QPalette::Base), QColor(0xFFFFFF));
    // Only the window is told. The field is not touched again, so the change has to reach it
    // through the window.
    setWindowAppearance(window, Appearance::dark);
    EXPECT_EQ(field->palette().color(QPalette::Base), QColor(0x211A16));
    // Without a group, color() reads the palette's current one, so Inactive is named here.
    EXPECT_EQ(field->palette().color(QPalette::Inactive, QPalette::Text), QColor(0xF3EEE8));

    // Moved into a light window, it takes that window's colours.
    QWidget other;
    setWindowAppearance(other, Appearance::light);
    field->setParent(&other);
    EXPECT_EQ(field->palette().color(QPalette::Base), QColor(0xFFFFFF));
}
