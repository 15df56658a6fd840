#include <cstdlib>
#include <memory>

#include <QApplication>
#include <QElapsedTimer>
#include <QPainter>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include "GalleryScenes.hpp"
#include "ImageReading.hpp"
#include "PrivateBus.hpp"
#include "Vornhale/UI/Appearance.hpp"
#include "Vornhale/UI/RenderToImage.hpp"

using namespace vornhale::ui;
using namespace vornhale::ui::test;

namespace {

// The fields are namespace, key, D-Bus type code and the value as text; u is an unsigned 32-bit
// integer and b a boolean.
const PortalSetting prefersDark{"org.freedesktop.appearance", "color-scheme", "u", "1"};
const PortalSetting prefersLight{"org.freedesktop.appearance", "color-scheme", "u", "2"};
const PortalSetting noPreference{"org.freedesktop.appearance", "color-scheme", "u", "0"};
const PortalSetting animationsOff{"org.gnome.desktop.interface", "enable-animations", "b", "false"};
const PortalSetting animationsOn{"org.gnome.desktop.interface", "enable-animations", "b", "true"};

// A shown window of one Canvas square that remembers the colour of its last paint.
class CanvasWindow : public SwatchRow {
public:
    CanvasWindow() : SwatchRow({Canvas()}, 20) {}
    // Invalid until the first paint, which is how a test knows that a window has painted at all.
    QColor lastPainted;

protected:
    void paintEvent(QPaintEvent* event) override {
        SwatchRow::paintEvent(event);
        // Resolved during the paint, so the value stays old when the appearance changes but no
        // repaint follows. That tells a real repaint from a mere change of state.
        lastPainted = Canvas().resolved(appearanceOf(*this));
    }
};

bool waitForSettled(const SystemAppearance& appearance) {
    // Waiting runs the event loop, without which no reply from the bus would be delivered. It
    // gives up with false after five seconds, so callers assert on it.
    return QTest::qWaitFor([&] { return appearance.settled(); }, 5000);
}

QColor canvas(Appearance appearance) { return Canvas().resolved(appearance); }

} // namespace

TEST(Appearance, ThePortalsDarkRepaintsEveryWindowAndAChangeToLightRepaintsThemAgain) {
    // Declared first so that it is destroyed last, after the portal and the SystemAppearance that
    // use it.
    PrivateBus bus;
    PortalStandIn portal(bus, {prefersDark});
    CanvasWindow first;
    CanvasWindow second;
    first.show();
    second.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&first));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&second));
    ASSERT_TRUE(QTest::qWaitFor([&] { return first.lastPainted.isValid() && second.lastPainted.isValid(); }));
    // No SystemAppearance exists in this test yet, and windows are light without one.
    EXPECT_EQ(first.lastPainted, canvas(Appearance::light));

    // Made only after both windows have painted, so the dark colour below can only come from a
    // repaint of windows already on screen.
    SystemAppearance appearance(bus.connection());
    ASSERT_TRUE(waitForSettled(appearance));
    EXPECT_EQ(appearance.appearance(), Appearance::dark);
    EXPECT_TRUE(QTest::qWaitFor([&] {
        return first.lastPainted == canvas(Appearance::dark) && second.lastPainted == canvas(Appearance::dark);
    }));
    // The comparisons above take both sides from Canvas; the literal colour also pins down the
    // theme's own value.
    EXPECT_TRUE(coloursNear(pixelAt(renderToImage(first), {5, 5}), QColor(0x17120F)));

    int changes = 0;
    // Registered after settling, so the first switch to dark is not counted. One change of the
    // setting then means one call, however many windows repaint.
    appearance.onChange([&] { ++changes; });
    portal.set(prefersLight);
    EXPECT_TRUE(QTest::qWaitFor([&] {
        return first.lastPainted == canvas(Appearance::light) && second.lastPainted == canvas(Appearance::light);
    }));
    EXPECT_EQ(appearance.appearance(), Appearance::light);
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(coloursNear(pixelAt(renderToImage(second), {15, 15}), QColor(0xFAF8F3)));
}

TEST(Appearance, OnlyOneMeansDark) {
    PrivateBus bus;
    PortalStandIn portal(bus, {noPreference});
    SystemAppearance appearance(bus.connection());
    ASSERT_TRUE(waitForSettled(appearance));
    EXPECT_EQ(appearance.appearance(), Appearance::light);
    // Starting from light, 1 turns dark, 0 turns back to light, 7 stands for a value nobody
    // defined and stays light, 1 is dark again and 2 is light.
    for (const char* scheme : {"1", "0", "7", "1", "2"}) {
        portal.set({"org.freedesktop.appearance", "color-scheme", "u", scheme});
        const Appearance wanted = std::string(scheme) == "1" ? Appearance::dark : Appearance::light;
        EXPECT_TRUE(QTest::qWaitFor([&] { return appearance.appearance() == wanted; })) << scheme;
    }
}

TEST(Appearance, WithoutAPortalEveryWindowIsLight) {
    PrivateBus bus;
    SystemAppearance appearance(bus.connection());
    ASSERT_TRUE(waitForSettled(appearance));
    EXPECT_EQ(appearance.appearance(), Appearance::light);
    EXPECT_FALSE(appearance.reduceMotion());
    EXPECT_FALSE(prefersReducedMotion());
    SwatchRow window({Canvas()}, 10);
    EXPECT_TRUE(coloursNear(pixelAt(renderToImage(window), {5, 5}), QColor(0xFAF8F3)));
}

TEST(Appearance, APortalThatDoesNotAnswerWithinASecondLeavesLight) {
    PrivateBus bus;
    // The mute portal holds the dark setting, so an answer that did get through would show as dark
    // and fail the test.
    PortalStandIn portal(bus, {prefersDark}, /*mute=*/true);
    QElapsedTimer waited;
    waited.start();
    SystemAppearance appearance(bus.connection());
    // Construction does not wait for the portal: light already holds while the question is open.
    EXPECT_EQ(appearance.appearance(), Appearance::light);
    ASSERT_TRUE(waitForSettled(appearance));
    // The limit is one second. The lower bound leaves room for coarse timers, the upper one for a
    // slow machine, while staying under the five seconds of waitForSettled.
    EXPECT_GE(waited.elapsed(), 900);
    EXPECT_LT(waited.elapsed(), 4000);
    EXPECT_EQ(appearance.appearance(), Appearance::light);
}

TEST(Appearance, AWindowPinnedToOneAppearanceKeepsIt) {
    PrivateBus bus;
    PortalStandIn portal(bus, {prefersLight});
    SystemAppearance appearance(bus.connection());
    ASSERT_TRUE(waitForSettled(appearance));
    SwatchRow pinned({Canvas()}, 10);
    SwatchRow following({Canvas()}, 10);
    setWindowAppearance(pinned, Appearance::dark);
    // The setting starts light and goes to dark and back, so two changes pass over the pinned
    // window, and it ends up differing from the system.
    portal.set(prefersDark);
    ASSERT_TRUE(QTest::qWaitFor([&] { return appearance.appearance() == Appearance::dark; }));
    portal.set(prefersLight);
    ASSERT_TRUE(QTest::qWaitFor([&] { return appearance.appearance() == Appearance::light; }));
    EXPECT_EQ(appearanceOf(pinned), Appearance::dark);
    EXPECT_EQ(appearanceOf(following), Appearance::light);
    clearWindowAppearance(pinned);
    // Clearing the pin takes up the system's present appearance at once, without waiting for
    // another change.
    EXPECT_EQ(appearanceOf(pinned), Appearance::light);
}

TEST(Appearance, ChildrenPaintInTheirWindowsAppearance) {
    SwatchRow window({Canvas()}, 20);
    auto* inside = new SwatchRow({Danger()}, 10, &window);
    setWindowAppearance(window, Appearance::dark);
    // Only the window was set; the child has no appearance of its own and asks its window.
    EXPECT_EQ(appearanceOf(*inside), Appearance::dark);
    const QImage image = renderToImage(window);
    // The child covers the top left 10 by 10 of the 20 point window, so (5, 5) shows its Danger
    // and (15, 15) the window's Canvas beside it.
    EXPECT_TRUE(coloursNear(pixelAt(image, {5, 5}), QColor(0xF06A7A)));
    EXPECT_TRUE(coloursNear(pixelAt(image, {15, 15}), QColor(0x17120F)));
}

TEST(Appearance, ReduceMotionFollowsEnableAnimations) {
    PrivateBus bus;
    PortalStandIn portal(bus, {animationsOff});
    SystemAppearance appearance(bus.connection());
    ASSERT_TRUE(waitForSettled(appearance));
    // The setting has the opposite sense: animations switched off mean that motion is reduced.
    EXPECT_TRUE(appearance.reduceMotion());
    EXPECT_TRUE(prefersReducedMotion());
    EXPECT_EQ(appearance.appearance(), Appearance::light); // no colour scheme: light
    portal.set(animationsOn);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !appearance.reduceMotion(); }));
    EXPECT_FALSE(prefersReducedMotion());
    portal.set(animationsOff);
    EXPECT_TRUE(QTest::qWaitFor([&] { return appearance.reduceMotion(); }));
}

TEST(Appearance, TheApplicationAsksTheSessionBusAndAWindowMadeLaterPaintsInIt) {
    // The only test of this binary on the session bus, here the private one.
    PrivateBus bus;
    PortalStandIn portal(bus, {prefersDark});
    // A process keeps Qt's shared session bus connection once it is open, so the address has to be
    // in place before the default constructor below asks for it. The last argument overwrites an
    // address already in the environment.
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().toUtf8().constData(), 1);
    SystemAppearance appearance;
    ASSERT_TRUE(waitForSettled(appearance));
    EXPECT_EQ(SystemAppearance::current(), &appearance);
    EXPECT_EQ(appearance.appearance(), Appearance::dark);
    // Made after the portal has answered, so no change follows to repaint it: the window has to
    // look up the current appearance itself.
    SwatchRow later({Canvas()}, 10);
    EXPECT_TRUE(coloursNear(pixelAt(renderToImage(later), {5, 5}), QColor(0x17120F)));
}
