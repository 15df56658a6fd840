// The rule list's ticks and small switch, rendered at device pixel ratio 2 and sampled: the
// folder's own red in both appearances, the fainter ring of a fixed tick, the faded disabled
// tick box that takes no click, and the switch's track and knob on the manual clock.
#include <gtest/gtest.h>

#include <QTest>

#include "ControlTesting.hpp"
#include "ImageReading.hpp"
#include "Vornhale/UI/Appearance.hpp"
#include "Vornhale/UI/ControlPainting.hpp"
#include "Vornhale/UI/RenderToImage.hpp"
#include "Vornhale/UI/VerbatimText.hpp"
#include "Vornhale/Views/BareSwitch.hpp"
#include "Vornhale/Views/FixedTick.hpp"
#include "Vornhale/Views/TickBox.hpp"

using namespace vornhale;
using namespace vornhale::views;
using namespace vornhale::ui;
using ui::test::pixelAt;

namespace {

// A point inside the disc that the check mark leaves clear, and one on the ring.
const QPointF inside(4.5, 9);
// At 0.8 from the left edge and the same height as `inside`, this point falls on the outline, so
// the ring of an unset tick can be measured while `inside` reads as empty.
const QPointF onRing(0.8, 9);

QColor resolved(const ThemeColor& colour, Appearance appearance) { return colour.resolved(appearance); }

TEST(RuleTicks, APersonTickIsTheRuleListsRedInEitherAppearance) {
    // Each appearance is paired with its own red, so a tick that kept one red for both would fail
    // in one of the two rounds.
    for (const auto& [appearance, red] : std::vector<std::pair<Appearance, QColor>>{
             {Appearance::light, QColor(0xD0, 0x3C, 0x17)}, {Appearance::dark, QColor(0xFF, 0x6A, 0x3D)}}) {
        TickBox tick("Don't upload", Tick::Look::person, true);
        const QImage image = renderToImage(tick, 2, appearance);
        EXPECT_TRUE(ui::test::coloursNear(pixelAt(image, inside), red, 3)) << pixelAt(image, inside).name().toStdString();
        // The mark: white in light, #1F0D06 in dark, at the centre of the check mark's stroke.
        const QColor mark = appearance == Appearance::light ? QColor(Qt::white) : QColor(0x1F, 0x0D, 0x06);
        // The mark is looked for anywhere in the image and with a wider tolerance than the fill's
        // 3, so the test does not depend on exactly where the stroke falls.
        EXPECT_TRUE(ui::test::anyPixelNear(image, mark, 8));
        // The accent is ruled out only where it differs from the red. If the two were equal, this
        // check would contradict the one on the fill above.
        if (resolved(AccentColor(), appearance) != red) {
            EXPECT_FALSE(ui::test::coloursNear(pixelAt(image, inside), resolved(AccentColor(), appearance), 3))
                << "not the accent";
        }
    }
}

TEST(RuleTicks, VornhaleAndFixedTicksAreInkTertiaryAndAnUnsetFixedRingIsFainter) {
    // The look picks the colour here, not the ticked state: this box is ticked like the red one in
    // the test before, yet must match a set FixedTick.
    TickBox vornhale("Don't free", Tick::Look::vornhale, true);
    EXPECT_TRUE(ui::test::coloursNear(pixelAt(renderToImage(vornhale, 2, Appearance::light), inside),
                                      resolved(InkTertiary(), Appearance::light), 3));
    FixedTick fixedOn(true, "checkmark");
    EXPECT_TRUE(ui::test::coloursNear(pixelAt(renderToImage(fixedOn, 2, Appearance::light), inside),
                                      resolved(InkTertiary(), Appearance::light), 3));

    TickBox personOff("Don't free", Tick::Look::person, false);
    FixedTick fixedOff(false, "checkmark");
    const QImage person = renderToImage(personOff, 2, Appearance::light);
    const QImage fixed = renderToImage(fixedOff, 2, Appearance::light);
    // Alpha is read instead of colour because the pixel inside an unset tick must not be painted
    // at all.
    EXPECT_EQ(pixelAt(person, inside).alpha(), 0) << "an unset tick is its ring alone";
    EXPECT_GT(pixelAt(person, onRing).alphaF(), 0.15);
    EXPECT_LT(pixelAt(fixed, onRing).alphaF(), pixelAt(person, onRing).alphaF());
    // The expected ratio is 0.12 / 0.25 = 0.48, so anything from 0.40 to 0.56 passes. Dividing the
    // two readings cancels how much of the sampled pixel the ring covers, as both are taken at the
    // same point. The check above that the person ring exceeds 0.15 also keeps the divisor away
    // from zero.
    EXPECT_NEAR(pixelAt(fixed, onRing).alphaF() / pixelAt(person, onRing).alphaF(), 0.12 / 0.25, 0.08);
}

TEST(RuleTicks, ADisabledTickBoxIsFadedAndTakesNoClick) {
    auto window = ui::test::shownWindow(100, 100);
    auto* tick = new TickBox("Don't free", Tick::Look::person, true, window.get());
    ui::test::showAndActivate(*window);
    // Taken while the box is still enabled, as the measure for the faded reading: with a full
    // alpha of 1, the disabled box must read between 0.32 and 0.38.
    const double full = pixelAt(renderToImage(*tick, 2, Appearance::light), inside).alphaF();
    tick->setEnabled(false);
    EXPECT_NEAR(pixelAt(renderToImage(*tick, 2, Appearance::light), inside).alphaF(), 0.35 * full, 0.03);
    QTest::mouseClick(tick, Qt::LeftButton, {}, tick->rect().center());
    EXPECT_TRUE(tick->isChecked());
    // The same click at the same spot is repeated once the box is enabled. That it now unticks the
    // box shows the earlier click did land on it and was ignored only because the box was
    // disabled.
    tick->setEnabled(true);
    QTest::mouseClick(tick, Qt::LeftButton, {}, tick->rect().center());
    EXPECT_FALSE(tick->isChecked());
    EXPECT_EQ(tick->accessibleName(), "Don't free");
}

TEST(RuleTicks, AFixedTickSaysWhyAndReadsYesOrNo) {
    FixedTick standard(true, "checkmark");
    // Without a reason of its own a fixed tick falls back to this general text; the third
    // constructor argument below replaces it whole.
    EXPECT_EQ(standard.toolTip(), verbatimToolTip(
                                      "Set by Vornhale. To have it otherwise, turn this rule off or add one of your own."));
    EXPECT_EQ(standard.accessibleName(), "Yes");
    FixedTick trash(false, "trash", QString("Deleted instead of freed: npm can regenerate it."));
    EXPECT_EQ(trash.toolTip(), verbatimToolTip("Deleted instead of freed: npm can regenerate it."));
    EXPECT_EQ(trash.accessibleName(), "No");
    // The trash symbol is drawn smaller than a check mark: fewer of its pixels are ink.
    FixedTick checkOn(true, "checkmark");
    // Both ticks are set, so the symbol name is the only thing that can make the two images
    // differ.
    FixedTick trashOn(true, "trash");
    EXPECT_NE(renderToImage(checkOn, 2, Appearance::light), renderToImage(trashOn, 2, Appearance::light));
}

TEST(RuleTicks, TheBareSwitchFlipsItsTrackAndMovesItsKnobOnTheClock) {
    UiClock clock;
    // In manual mode the knob travels only when the test advances the clock, which makes the
    // positions halfway repeatable.
    clock.setMode(UiClock::Mode::manual);
    auto window = ui::test::shownWindow(100, 100);
    auto* onOff = new BareSwitch("node_modules", true, window.get(), clock);
    ui::test::showAndActivate(*window);
    EXPECT_EQ(onOff->accessibleName(), "node_modules");
    EXPECT_EQ(onOff->size(), QSize(34, 20));
    QImage image = renderToImage(*onOff, 2, Appearance::light);
    // With the switch on, x = 4 lies on the bare track and x = 24 on the knob. Once it is off the
    // knob is sampled at 34 - 24 = 10 and the track at 28.
    EXPECT_TRUE(ui::test::coloursNear(pixelAt(image, QPointF(4, 10)), resolved(AccentColor(), Appearance::light), 3));
    EXPECT_TRUE(ui::test::coloursNear(pixelAt(image, QPointF(24, 10)), QColor(Qt::white), 3)) << "knob at the trailing end";

    QTest::mouseClick(onOff, Qt::LeftButton, {}, onOff->rect().center());
    EXPECT_FALSE(onOff->isChecked());
    // The checked state flips at once while the knob lags behind: position 1 is on, 0 is off.
    // After 0.05 seconds it must be strictly under way, and a further second is ample for it to
    // arrive.
    EXPECT_GT(onOff->knobPosition(), 0.9) << "the knob starts from where it was";
    clock.advance(0.05);
    EXPECT_GT(onOff->knobPosition(), 0.05);
    EXPECT_LT(onOff->knobPosition(), 0.95);
    clock.advance(1);
    EXPECT_NEAR(onOff->knobPosition(), 0, 0.002);
    image = renderToImage(*onOff, 2, Appearance::light);
    // The track of a switch that is off is translucent ink, which is why the failure text prints
    // the sampled colour with its alpha.
    const QColor off = ui::test::atOpacity(resolved(Ink(), Appearance::light), 0.16);
    EXPECT_TRUE(ui::test::coloursNear(pixelAt(image, QPointF(28, 10)), off, 3)) << pixelAt(image, QPointF(28, 10)).name(QColor::HexArgb).toStdString();
    EXPECT_TRUE(ui::test::coloursNear(pixelAt(image, QPointF(10, 10)), QColor(Qt::white), 3)) << "knob at the leading end";
}

} // namespace
