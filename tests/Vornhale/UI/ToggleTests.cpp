// Switches and ticks drawn at DPR 2, flipped with QTest clicks and read back through QAccessible.
#include <QAccessible>
#include <QLabel>
#include <QLayout>
#include <QTest>

#include <gtest/gtest.h>

#include "ControlTesting.hpp"
#include "ImageReading.hpp"
#include "Vornhale/UI/ControlPainting.hpp"
#include "Vornhale/UI/Motion.hpp"
#include "Vornhale/UI/RenderToImage.hpp"
#include "Vornhale/UI/Toggle.hpp"

using namespace vornhale::ui;
using namespace vornhale::ui::test;

TEST(Toggle, SwitchTrackAndKnobOnAndOffInBothAppearances) {
    // The clock is declared before the toggles, so it outlives each of them.
    ManualClock clock;
    for (const Appearance appearance : {Appearance::light, Appearance::dark})
        for (const bool on : {false, true}) {
            SCOPED_TRACE(std::string(on ? "on" : "off") + (appearance == Appearance::dark ? " dark" : " light"));
            // Without a label the toggle is the mark alone, which is why its size is exactly that
            // of the switch.
            Toggle toggle(nullptr, QStringLiteral("Open at login"), SwitchStyle{}, on);
            EXPECT_EQ(toggle.size(), QSize(34, 20));
            const QImage image = renderToImage(toggle, 2, appearance);
            // The off track is translucent ink, so its alpha counts in the comparison as well as
            // its colour.
            const QColor track = on ? AccentColor().resolved(appearance) : atOpacity(Ink().resolved(appearance), 0.16);
            // The track where the knob is not: 5 points in from the free end.
            const QPointF free = on ? QPointF(5, 10) : QPointF(29, 10);
            EXPECT_TRUE(coloursNear(pixelAt(image, free), track, 3)) << pixelAt(image, free).name(QColor::HexArgb).toStdString();
            // The knob: a white circle of 16, 2 in from the ends.
            const QPointF knob = on ? QPointF(24, 10) : QPointF(10, 10);
            EXPECT_TRUE(coloursNear(pixelAt(image, knob), Qt::white, 1));
            // When on, the knob starts at 34 - 2 - 16 = 16 points; when off, at the 2 point inset.
            EXPECT_EQ(toggle.knobRect(), on ? QRectF(16, 2, 16, 16) : QRectF(2, 2, 16, 16));
        }
}

TEST(Toggle, TheKnobAndTheTrackMoveTogetherOnTheSpring) {
    ManualClock clock;
    Toggle toggle(nullptr, QStringLiteral("Open at login"), SwitchStyle{}, false);
    // The checked state changes at once; only the drawing follows over time, as the clock is
    // advanced by hand.
    toggle.click();
    EXPECT_TRUE(toggle.isChecked());
    clock.advance(0.05);
    // The same curve gives the expected position of the knob and the blend of the track, so the
    // two cannot drift apart unnoticed.
    const double share = Motion::springCurve(0.05, 0.18);
    EXPECT_NEAR(toggle.knobPosition(), share, 1e-9);
    const QColor off = atOpacity(Ink().resolved(Appearance::light), 0.16);
    const QColor between = mixedColor(off, AccentColor().resolved(Appearance::light), share);
    // At rest the knob reaches no further than 32 points, so x = 33 shows bare track.
    EXPECT_TRUE(coloursNear(pixelAt(renderToImage(toggle, 2, Appearance::light), {33, 10}), between, 4));
    clock.advance(1);
    EXPECT_DOUBLE_EQ(toggle.knobPosition(), 1);
    toggle.click();
    clock.advance(0.05);
    // The way back runs the same curve from 1 down, so after equal time it has covered the same
    // share.
    EXPECT_NEAR(toggle.knobPosition(), 1 - share, 1e-9);
}

TEST(Toggle, ClickingTheLabelOrTheSpaceBeforeTheSwitchFlipsIt) {
    auto window = shownWindow(400, 60);
    // The window is the toggle's parent and deletes it, so the plain new needs no matching delete.
    auto* toggle = new Toggle(new QLabel(QStringLiteral("Open at login")), QStringLiteral("Open at login"), SwitchStyle{},
                              false, window.get());
    // Wider than the content needs, which opens the gap that the first click below aims at.
    toggle->resize(360, 24);
    showAndActivate(*window);
    const QRectF mark = toggle->markRect();
    EXPECT_EQ(mark.right(), 360);
    EXPECT_EQ(mark.size(), QSizeF(34, 20));
    const int labelEnd = toggle->label()->geometry().right();
    // The mark starts at 360 - 34 = 326, so the click 20 points before it lands at 306. This makes
    // sure that the label ends more than 20 points short of that.
    ASSERT_LT(labelEnd + 40, mark.left());
    // Between the label and the switch.
    QTest::mouseClick(toggle, Qt::LeftButton, {}, QPoint(static_cast<int>(mark.left()) - 20, 12));
    EXPECT_TRUE(toggle->isChecked());
    // Over the label; the event is sent to the toggle itself, so this tests the area it accepts
    // clicks in.
    QTest::mouseClick(toggle, Qt::LeftButton, {}, QPoint(5, 12));
    EXPECT_FALSE(toggle->isChecked());
    QTest::mouseClick(toggle, Qt::LeftButton, {}, mark.center().toPoint());
    EXPECT_TRUE(toggle->isChecked());
}

TEST(Toggle, TickOffShowsOnlyItsOutlineOnShowsTheFilledMark) {
    for (const Appearance appearance : {Appearance::light, Appearance::dark}) {
        Toggle off(nullptr, QStringLiteral("Photos"), TickStyle{}, false);
        Toggle on(nullptr, QStringLiteral("Photos"), TickStyle{}, true);
        EXPECT_EQ(off.size(), QSize(18, 18));
        const QImage offImage = renderToImage(off, 2, appearance);
        const QImage onImage = renderToImage(on, 2, appearance);
        // The outline's 1.5 points at the left edge, nothing inside it.
        EXPECT_TRUE(coloursNear(pixelAt(offImage, {0.75, 9}), atOpacity(Ink().resolved(appearance), 0.25), 12));
        // Alpha is checked because a fully transparent pixel has no colour worth comparing. The
        // point at x = 4 lies close inside the outline, where a faint fill would show as well.
        EXPECT_EQ(pixelAt(offImage, {9, 9}).alpha(), 0);
        EXPECT_EQ(pixelAt(offImage, {4, 9}).alpha(), 0);
        // A filled circle without an outline, and the mark in OnAccent.
        EXPECT_TRUE(coloursNear(pixelAt(onImage, {2, 9}), AccentFill().resolved(appearance), 2));
        // Searches the whole image, so the exact shape and place of the mark stay free to change.
        EXPECT_TRUE(anyPixelNear(onImage, OnAccent().resolved(appearance), 6));
    }
}

TEST(Toggle, ATickRowIsAsWideAsItsContentAndClicksOnItsLabel) {
    auto window = shownWindow(300, 60);
    auto* label = new QLabel(QStringLiteral("node_modules"));
    auto* tick = new Toggle(label, QStringLiteral("node_modules"), TickStyle{}, false, window.get());
    showAndActivate(*window);
    // With a fixed policy a wider layout cannot stretch the row, so empty space beside the label
    // does not become clickable.
    EXPECT_EQ(tick->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    tick->resize(tick->sizeHint());
    // Places the label now; otherwise the layout would wait for an event and the geometry below
    // could be stale.
    tick->layout()->activate();
    // The box, 10 points, the label, and nothing after it.
    EXPECT_EQ(tick->markRect(), QRectF(0, (tick->height() - 18) / 2.0, 18, 18));
    // The 18 point box and the 10 point gap put the label at 28.
    EXPECT_EQ(label->geometry().left(), 28);
    // QRect::right() is the last column inside the rectangle, so one is added to get the edge.
    EXPECT_EQ(label->geometry().right() + 1, tick->width());
    QTest::mouseClick(tick, Qt::LeftButton, {}, label->geometry().center());
    EXPECT_TRUE(tick->isChecked());
}

TEST(Toggle, AssistiveTechnologySeesOneCheckBoxWithTheLabelAndState) {
    for (const ToggleStyle style : {ToggleStyle{SwitchStyle{}}, ToggleStyle{TickStyle{}}}) {
        Toggle toggle(new QLabel(QStringLiteral("Open at login")), QStringLiteral("Open at login"), style, false);
        QAccessibleInterface* element = QAccessible::queryAccessibleInterface(&toggle);
        ASSERT_NE(element, nullptr);
        EXPECT_EQ(element->role(), QAccessible::CheckBox);
        EXPECT_EQ(element->text(QAccessible::Name), "Open at login");
        EXPECT_FALSE(element->state().checked);
        // The label must not appear as an element of its own, or its text would be met twice.
        EXPECT_EQ(element->childCount(), 0);
        toggle.click();
        // Asked for anew after the click, so the state read is the current one.
        EXPECT_TRUE(QAccessible::queryAccessibleInterface(&toggle)->state().checked);
    }
}

TEST(Toggle, ThemedLabelsInATickOrASwitchPaintInTheirOwnColoursInEitherLook) {
    // A label in a button takes the button's text role, black in the stock palette.
    for (const ToggleStyle style : {ToggleStyle{SwitchStyle{}}, ToggleStyle{TickStyle{}}})
        for (const Appearance appearance : {Appearance::light, Appearance::dark})
            for (const ThemeColor* colour : {&Ink(), &InkSecondary(), &InkTertiary()}) {
                SCOPED_TRACE(::testing::Message() << (std::holds_alternative<SwitchStyle>(style) ? "switch" : "tick")
                                                  << (appearance == Appearance::dark ? " dark " : " light ")
                                                  << colour->light.name().toStdString());
                auto* label = new ThemedLabel(QStringLiteral("Home NAS"), systemFont(14), *colour);
                Toggle toggle(label, QStringLiteral("Home NAS"), style, true);
                toggle.resize(toggle.sizeHint());
                const QImage image = renderToImage(toggle, 2, appearance);
                const QColor wanted = colour->resolved(appearance);
                // Where the letters cover a pixel whole, it is the label's colour.
                int covered = 0;
                // The geometry is in points and the image has two pixels to each, so a label at x
                // = 28 starts at pixel 56.
                const QRect letters(label->geometry().topLeft() * 2, label->geometry().size() * 2);
                for (int y = letters.top(); y <= letters.bottom(); ++y)
                    for (int x = letters.left(); x <= letters.right(); ++x) {
                        const QColor seen = image.pixelColor(x, y);
                        // Pixels at the edge of a letter are blended with the transparent
                        // background and have a lower alpha; only whole ones carry the pure
                        // colour.
                        if (seen.alpha() != 255) continue;
                        ++covered;
                        // Stops at the first wrong pixel, where an expectation would report each
                        // one.
                        ASSERT_TRUE(coloursNear(seen, wanted, 2)) << seen.name().toStdString() << " at " << x << "," << y;
                    }
                // Without this, a label that painted nothing would pass, as the loop would have
                // compared no pixel.
                EXPECT_GT(covered, 20);
            }
}
