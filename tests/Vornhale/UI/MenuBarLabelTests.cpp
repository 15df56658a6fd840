// The menu-bar icon's images as alpha masks, and the label's choice of image and pulse on a
// manual clock.
#include <cmath>

#include <QPainter>

#include <gtest/gtest.h>

#include "ImageReading.hpp"
#include "Vornhale/UI/MenuBarIcon.hpp"
#include "Vornhale/UI/MenuBarLabel.hpp"
#include "Vornhale/UI/TuvellShape.hpp"

using namespace vornhale::ui;
using vornhale::ui::test::pixelAt;

namespace {

// The dot's middle and a point of the shape's body, in points.
constexpr QPointF dotMiddle(15.7, 2.5);
constexpr QPointF body(9, 8);

// Reads the three icons at both ratios: the body is opaque black in each, the lower left corner
// clear, and the dot present in the active one alone.
TEST(MenuBarIcon, ImagesAreEighteenPointMasksAtOneAndTwo) {
    for (const auto state : {MenuBarIconState::idle, MenuBarIconState::active, MenuBarIconState::paused}) {
        const QIcon icon = menuBarIcon(state);
        EXPECT_TRUE(icon.isMask());
        for (const double ratio : {1.0, 2.0}) {
            const QImage image = iconImage(icon, ratio);
            // The size is in pixels, so ratio 2 wants 36 by 36 for the same 18 points.
            EXPECT_EQ(image.size(), QSize(18, 18) * ratio);
            EXPECT_EQ(pixelAt(image, body), QColor(0, 0, 0, 255)) << "opaque black";
            EXPECT_EQ(pixelAt(image, {0.2, 17.8}).alpha(), 0);
            EXPECT_EQ(pixelAt(image, dotMiddle).alpha(), state == MenuBarIconState::active ? 255 : 0);
        }
    }
    // Without catalogue images the paused icon is the idle one.
    EXPECT_EQ(iconImage(menuBarIcon(MenuBarIconState::paused), 2), iconImage(menuBarIcon(MenuBarIconState::idle), 2));
}

TEST(MenuBarIcon, PulseFramesFadeTheDotFromOneToThreeTenthsAndBack) {
    const auto& frames = pulseFrames();
    ASSERT_EQ(frames.size(), 30u);
    // The same address from a second call shows that the frames are kept and not drawn anew for
    // each one.
    EXPECT_EQ(&frames, &pulseFrames()) << "drawn once";
    EXPECT_DOUBLE_EQ(pulseAlpha(0), 1.0);
    // Half way through the 30 frames the cosine is -1, which leaves 0.65 - 0.35 = 0.30.
    EXPECT_NEAR(pulseAlpha(15), 0.30, 1e-12);
    for (int i = 0; i < 30; ++i) {
        EXPECT_NEAR(pulseAlpha(i), 0.65 + 0.35 * std::cos(2 * M_PI * i / 30), 1e-12);
        // The alpha falls up to frame 15 and rises from 16 to 29, so going from the last frame
        // back to frame 0 continues the rise without a jump.
        if (i > 0 && i <= 15) {
            EXPECT_LT(pulseAlpha(i), pulseAlpha(i - 1));
        } else if (i > 15) {
            EXPECT_GT(pulseAlpha(i), pulseAlpha(i - 1));
        }
        const QImage image = iconImage(frames[static_cast<std::size_t>(i)], 2);
        EXPECT_TRUE(frames[static_cast<std::size_t>(i)].isMask());
        // The dot's alpha is the pulse scaled to 255 and rounded: frame 0 gives 255, frame 15
        // about 76.5 before rounding. One step either way is allowed.
        EXPECT_NEAR(pixelAt(image, dotMiddle).alpha(), std::lround(255 * pulseAlpha(i)), 1) << i;
        EXPECT_EQ(pixelAt(image, body).alpha(), 255) << "the shape stays whole";
    }
}

TEST(MenuBarIcon, TheDotSitsInTheDesignBoxTopRight) {
    // The middle of this box is 14.1 + 1.6 = 15.7 and 0.9 + 1.6 = 2.5, the very point dotMiddle
    // samples; moving the dot means moving that constant too.
    EXPECT_EQ(menuBarDot(QRectF(0, 0, 18, 18)), QRectF(14.1, 0.9, 3.2, 3.2));
}

// On a manual clock, time moves when a test calls advance, so frames can be counted exactly. The
// clock belongs to the fixture and outlives the labels, which are locals of the test bodies.
class Label : public testing::Test {
protected:
    void SetUp() override { clock.setMode(UiClock::Mode::manual); }
    UiClock clock;
};

TEST_F(Label, MovingDataPulsesEverySixtySevenMilliseconds) {
    MenuBarLabel label(clock);
    EXPECT_EQ(label.state(), MenuBarIconState::idle);
    EXPECT_FALSE(label.pulsing());
    int changes = 0;
    QObject::connect(&label, &MenuBarLabel::imageChanged, [&] { ++changes; });
    label.setTransfersUnderway(true);
    EXPECT_TRUE(label.pulsing());
    EXPECT_EQ(label.pulseFrame(), 0);
    // Just short of the 0.067 s step, so the frame must not move yet; the next 0.002 s bring the
    // total to 0.068 and cross it.
    clock.advance(0.066);
    EXPECT_EQ(label.pulseFrame(), 0);
    clock.advance(0.002);
    EXPECT_EQ(label.pulseFrame(), 1);
    EXPECT_EQ(iconImage(label.image(), 2), iconImage(pulseFrames()[1], 2));
    // The total is now 0.068 + 1.943 + 0.0001 = 2.0111 s, just past 30 steps of 0.067, so the
    // count has wrapped from 29 to 0.
    clock.advance(0.067 * 29 + 0.0001);
    EXPECT_EQ(label.pulseFrame(), 0) << "30 frames make one pulse of 2.01 s";
    // At least one change for the start of the transfers and one for each of the 30 steps.
    EXPECT_GE(changes, 31);
    EXPECT_EQ(label.accessibleLabel(), "Vornhale");
}

TEST_F(Label, EndingTransfersResetsTheFrameAndShowsIdle) {
    MenuBarLabel label(clock);
    label.setTransfersUnderway(true);
    // Five steps make 0.335 s; the extra millisecond keeps rounding from leaving the count at
    // four.
    clock.advance(0.067 * 5 + 0.001);
    ASSERT_EQ(label.pulseFrame(), 5);
    label.setTransfersUnderway(false);
    EXPECT_EQ(label.pulseFrame(), 0);
    EXPECT_FALSE(label.pulsing());
    EXPECT_EQ(iconImage(label.image(), 2), iconImage(menuBarIcon(MenuBarIconState::idle), 2));
    clock.advance(1);
    EXPECT_EQ(label.pulseFrame(), 0) << "nothing ticks any more";
}

// Paused is set first and transfers start afterwards, and the label must still show paused: it
// wins over moving data.
TEST_F(Label, PausedShowsPausedAndNeverPulses) {
    MenuBarLabel label(clock);
    label.setPaused(true);
    label.setTransfersUnderway(true);
    EXPECT_EQ(label.state(), MenuBarIconState::paused);
    EXPECT_FALSE(label.pulsing());
    clock.advance(1);
    EXPECT_EQ(label.pulseFrame(), 0);
    EXPECT_EQ(iconImage(label.image(), 2), iconImage(menuBarIcon(MenuBarIconState::paused), 2));
}

TEST_F(Label, ReduceMotionShowsTheStillActiveIcon) {
    MenuBarLabel label(clock);
    label.setReduceMotion(true);
    label.setTransfersUnderway(true);
    EXPECT_EQ(label.state(), MenuBarIconState::active);
    // Active and pulsing are separate: the state still tells of moving data while the image stands
    // still with its dot at full strength.
    EXPECT_FALSE(label.pulsing());
    clock.advance(1);
    EXPECT_EQ(label.pulseFrame(), 0);
    const QImage image = iconImage(label.image(), 2);
    EXPECT_EQ(image, iconImage(menuBarIcon(MenuBarIconState::active), 2));
    EXPECT_EQ(pixelAt(image, dotMiddle).alpha(), 255);
    // Motion allowed again: the pulse starts from frame 0.
    label.setReduceMotion(false);
    EXPECT_TRUE(label.pulsing());
    clock.advance(0.068);
    EXPECT_EQ(label.pulseFrame(), 1);
}

TEST_F(Label, OpenMainWindowIsAbsentUntilShown) {
    // openMainWindow hands out a reference to one shared function object that outlives any label,
    // so the test empties it before it starts.
    openMainWindow() = nullptr;
    MenuBarLabel label(clock);
    EXPECT_FALSE(openMainWindow());
    QStringList opened;
    label.shown([&](const QString& identifier) { opened << identifier; });
    ASSERT_TRUE(openMainWindow());
    // The first pair of parentheses fetches the function, the second calls it; the opener then
    // receives the window's identifier.
    openMainWindow()();
    EXPECT_EQ(opened, QStringList{"main"});
    // Shown again: the newer opener replaces the earlier one.
    QStringList again;
    label.shown([&](const QString& identifier) { again << identifier; });
    openMainWindow()();
    EXPECT_EQ(opened.size(), 1);
    EXPECT_EQ(again, QStringList{"main"});
    // The stored function leads to lambdas that refer to this test's local lists, so it must not
    // stay behind when they are gone.
    openMainWindow() = nullptr;
}

} // namespace
