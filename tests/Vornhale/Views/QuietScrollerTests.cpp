// The quiet scroller inside a sideways strip: overlay scroll bars while the strip is in a shown
// window, and vertical mouse-wheel turns over the strip turned sideways; trackpad, diagonal,
// outside and other-window events untouched, and nothing left once the strip leaves.
#include <QApplication>
#include <QPointingDevice>
#include <QProxyStyle>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleFactory>
#include <QWheelEvent>

#include <memory>

#include <gtest/gtest.h>

#include "Vornhale/Views/QuietScroller.hpp"

using namespace vornhale::views;

namespace {

// Answers the transient hint with 1 and passes every other hint to the base style, so a bar
// wearing it counts as overlaid whatever the platform's own style says.
class Transient : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returned) const override {
        return hint == SH_ScrollBar_Transient ? 1 : QProxyStyle::styleHint(hint, option, widget, returned);
    }
};

// The bar's own style is asked, with the bar passed along, because a style set on one bar need not
// match the application's.
bool transient(const QScrollBar* bar) { return bar->style()->styleHint(QStyle::SH_ScrollBar_Transient, nullptr, bar); }

// Several passes, because handling one event can post others: a show may bring a layout, and that
// in turn a new scroll range.
void settle() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

// A window holding a strip 300 points wide over content 1200 wide, with the scroller inside it.
struct StripWindow {
    // Must stay the first member: the area takes its address as parent. Destroying the window also
    // deletes the area, and with it the content and the scroller inside.
    QWidget window;
    QScrollArea* area = new QScrollArea(&window);
    QWidget* content = new QWidget;
    // Built while the content has no parent yet, so the scroller cannot find its scroll area here;
    // it has to do so later, once setWidget has placed the content.
    QuietScroller* scroller = new QuietScroller(content);

    StripWindow() {
        window.resize(400, 300);
        area->setGeometry(50, 50, 300, 100);
        // The content is 80 high in an area of 100, so a vertical turn has nothing to move up or
        // down. Any sideways movement in these tests therefore comes from the turn being
        // converted.
        area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        content->resize(1200, 80);
        area->setWidget(content);
        area->horizontalScrollBar()->setSingleStep(20);
    }
    void show() {
        window.show();
        settle();
    }
    // The viewport's middle in global coordinates. The window should be shown first, and the point
    // taken again if the strip moves.
    QPointF inside() const { return area->viewport()->mapToGlobal(QPointF(150, 40)); }
};

// Builds the event from a global point and derives the local one from the receiver, so the two
// positions agree. The defaults describe a plain mouse wheel: primary device, no phase, no pixel
// amounts. It returns the temporary directly, since Qt 6 events have no public copy constructor.
QWheelEvent wheel(QWidget* at, QPointF global, QPoint angle, QPoint pixel = {},
                  const QPointingDevice* device = QPointingDevice::primaryPointingDevice(),
                  Qt::ScrollPhase phase = Qt::NoScrollPhase) {
    return QWheelEvent(at->mapFromGlobal(global), global, pixel, angle, Qt::NoButton, Qt::NoModifier, phase, false,
                       Qt::MouseEventNotSynthesized, device);
}

TEST(QuietScroller, LegacyBarsTurnOverlaidOnceInAWindowAndAgainAfterAStyleChange) {
    // Made before the strip, so that they outlive its bars.
    const std::unique_ptr<QStyle> legacy(QStyleFactory::create("Fusion"));
    // A second object and not the first one reused, so that the later setStyle really puts a
    // different style on the bar.
    const std::unique_ptr<QStyle> again(QStyleFactory::create("Fusion"));
    StripWindow strip;
    strip.area->horizontalScrollBar()->setStyle(legacy.get());
    strip.area->verticalScrollBar()->setStyle(legacy.get());
    // A precondition: if Fusion already reported transient bars, the checks after show() would
    // prove nothing.
    ASSERT_FALSE(transient(strip.area->horizontalScrollBar()));
    EXPECT_FALSE(strip.scroller->isFiltering()) << "nothing before the window shows";
    strip.show();
    EXPECT_EQ(strip.scroller->scrollArea(), strip.area);
    EXPECT_EQ(strip.scroller->watchedWindow(), &strip.window);
    EXPECT_TRUE(transient(strip.area->horizontalScrollBar()));
    EXPECT_TRUE(transient(strip.area->verticalScrollBar()));

    // The scroller style changes under it: it is set again.
    strip.area->horizontalScrollBar()->setStyle(again.get());
    ASSERT_FALSE(transient(strip.area->horizontalScrollBar()));
    // The event is sent to the area by hand, because the new style was set on the bar alone.
    // sendEvent delivers at once, so no settling is needed before the check.
    QEvent changed(QEvent::StyleChange);
    QCoreApplication::sendEvent(strip.area, &changed);
    EXPECT_TRUE(transient(strip.area->horizontalScrollBar()));
}

TEST(QuietScroller, BarsOverlaidAlreadyAreLeftAsTheyAre) {
    StripWindow strip;
    Transient own;
    strip.area->horizontalScrollBar()->setStyle(&own);
    // Only the horizontal bar was given a transient style, yet the vertical bar too must keep the
    // very style object it had before the window was shown.
    QStyle* vertical = strip.area->verticalScrollBar()->style();
    strip.show();
    EXPECT_EQ(strip.area->horizontalScrollBar()->style(), &own);
    EXPECT_EQ(strip.area->verticalScrollBar()->style(), vertical);
    // setStyle takes no ownership, and "own" is declared after the strip and so is destroyed
    // before it. Without the reset to the default style, the bar would be left pointing at a dead
    // style.
    strip.window.hide();
    strip.area->horizontalScrollBar()->setStyle(nullptr);
}

TEST(QuietScroller, AVerticalWheelTurnOverTheStripScrollsItSidewaysByTheSameAmount) {
    StripWindow strip;
    strip.show();
    // What the same turn does to a strip that scrolls up and down.
    QScrollArea upright;
    // A mirror of the strip: 300 long over content of 1200 with a step of 20. Equal lengths and
    // steps matter, since Qt derives the distance of a turn from the step and limits it by the
    // page.
    upright.resize(100, 300);
    auto* tall = new QWidget;
    tall->resize(80, 1200);
    upright.setWidget(tall);
    upright.verticalScrollBar()->setSingleStep(20);
    upright.show();
    settle();
    for (const QPoint turn : {QPoint(0, -120), QPoint(0, 120)}) {
        SCOPED_TRACE(turn.y());
        // Both bars start at 300, well inside their range of about 900, so neither direction is
        // cut off at an end.
        upright.verticalScrollBar()->setValue(300);
        strip.area->horizontalScrollBar()->setValue(300);
        QWheelEvent down = wheel(upright.viewport(), upright.viewport()->mapToGlobal(QPointF(50, 50)), turn);
        QCoreApplication::sendEvent(upright.viewport(), &down);
        // The expected distance is measured and not written down, as the lines scrolled per notch
        // depend on the platform. A turn of -120 raises the value and 120 lowers it.
        const int moved = upright.verticalScrollBar()->value() - 300;
        // Were nothing to move here, the comparison below would hold for a strip that ignores the
        // turn.
        ASSERT_NE(moved, 0);
        // Aimed at a lane inside the strip, as the window would deliver it.
        QWheelEvent sideways = wheel(strip.content, strip.inside(), turn);
        QCoreApplication::sendEvent(strip.content, &sideways);
        EXPECT_EQ(strip.area->horizontalScrollBar()->value() - 300, moved);
        // With pixel amounts, as a precise wheel gives them.
        strip.area->horizontalScrollBar()->setValue(300);
        // Pixel amounts are a quarter of the angle, -30 or 30. Only movement is checked, not its
        // distance.
        QWheelEvent precise = wheel(strip.content, strip.inside(), turn, QPoint(0, turn.y() / 4));
        QCoreApplication::sendEvent(strip.content, &precise);
        EXPECT_NE(strip.area->horizontalScrollBar()->value(), 300);
    }
}

TEST(QuietScroller, OtherEventsPassUnchanged) {
    StripWindow strip;
    strip.show();
    QWidget other;
    other.resize(400, 300);
    other.show();
    settle();
    // The cases keep this device's address, so it has to outlive them.
    QPointingDevice touchpad("touchpad", 7501, QInputDevice::DeviceType::TouchPad, QPointingDevice::PointerType::Finger,
                             QInputDevice::Capability::Position | QInputDevice::Capability::Scroll, 2, 0);
    struct Case {
        std::string name;
        QWidget* receiver;
        QPointF global;
        QPoint angle;
        QPoint pixel;
        const QPointingDevice* device;
        Qt::ScrollPhase phase;
    };
    // The area spans 50 to 150 down the window, so a point at 250 lies below it but still in the
    // same window.
    const QPointF outside = strip.window.mapToGlobal(QPointF(200, 250));
    // Each case breaks one condition for turning a wheel event sideways. "a gesture's phase" comes
    // from the ordinary device, so the phase alone must be enough; "another window" uses a point
    // over the strip, so the position alone must not be.
    const std::vector<Case> cases{
        {"diagonal", strip.content, strip.inside(), {30, -120}, {}, QPointingDevice::primaryPointingDevice(), Qt::NoScrollPhase},
        {"sideways already", strip.content, strip.inside(), {-120, 0}, {}, QPointingDevice::primaryPointingDevice(), Qt::NoScrollPhase},
        {"touchpad", strip.content, strip.inside(), {0, -120}, {0, -30}, &touchpad, Qt::NoScrollPhase},
        {"a gesture's phase", strip.content, strip.inside(), {0, -120}, {0, -30}, QPointingDevice::primaryPointingDevice(), Qt::ScrollUpdate},
        {"outside the strip", &strip.window, outside, {0, -120}, {}, QPointingDevice::primaryPointingDevice(), Qt::NoScrollPhase},
        {"another window", &other, strip.inside(), {0, -120}, {}, QPointingDevice::primaryPointingDevice(), Qt::NoScrollPhase},
        {"no turn", strip.content, strip.inside(), {0, 0}, {}, QPointingDevice::primaryPointingDevice(), Qt::NoScrollPhase},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QWheelEvent event = wheel(c.receiver, c.global, c.angle, c.pixel, c.device, c.phase);
        // nullptr means there is no replacement event, and the original goes on as it came.
        EXPECT_EQ(strip.scroller->sidewaysWheelEvent(event, c.receiver), nullptr);
        if (c.angle.x() != 0) continue; // a sideways turn of its own scrolls the strip as it should
        // Starting from 300 and not 0, a wrong movement in either direction would show.
        strip.area->horizontalScrollBar()->setValue(300);
        QCoreApplication::sendEvent(c.receiver, &event);
        EXPECT_EQ(strip.area->horizontalScrollBar()->value(), 300);
    }
}

TEST(QuietScroller, NothingIsLeftOnceTheStripLeavesItsWindow) {
    auto strip = std::make_unique<StripWindow>();
    strip->show();
    ASSERT_TRUE(strip->scroller->isFiltering());
    const QPointF inside = strip->inside();
    // Without a parent the area is no longer owned by the window, so from here the test has to
    // give it a new parent or delete it.
    strip->area->setParent(nullptr);
    settle();
    EXPECT_FALSE(strip->scroller->isFiltering());
    EXPECT_EQ(strip->scroller->watchedWindow(), nullptr);
    // Into another shown window: watched there.
    QWidget second;
    second.resize(400, 300);
    strip->area->setParent(&second);
    // setParent hides a widget, so the area needs its own show(); it then appears together with
    // its new window.
    strip->area->show();
    second.show();
    settle();
    EXPECT_TRUE(strip->scroller->isFiltering());
    EXPECT_EQ(strip->scroller->watchedWindow(), &second);
    // The area keeps its parent here: hiding the window is enough for the scroller to stop
    // filtering.
    second.hide();
    settle();
    EXPECT_FALSE(strip->scroller->isFiltering()) << "a hidden window is left";
    // Deleting the area also takes it off the second window's list of children, so that window
    // does not delete it again.
    delete strip->area; // the scroller with it
    strip->area = nullptr;
    // Wheel turns elsewhere go on as before.
    QScrollArea plain;
    plain.resize(100, 300);
    auto* tall = new QWidget;
    tall->resize(80, 1200);
    plain.setWidget(tall);
    plain.show();
    settle();
    // Turned by -120 because the bar starts at 0, where a turn the other way could not move it.
    QWheelEvent down = wheel(plain.viewport(), plain.viewport()->mapToGlobal(QPointF(50, 50)), {0, -120});
    QCoreApplication::sendEvent(plain.viewport(), &down);
    EXPECT_GT(plain.verticalScrollBar()->value(), 0);
    (void)inside;
}

TEST(QuietScroller, WithoutAScrollAreaItChangesNothing) {
    QWidget window;
    window.resize(300, 200);
    auto* holder = new QWidget(&window);
    holder->resize(300, 200);
    auto* scroller = new QuietScroller(holder);
    window.show();
    settle();
    EXPECT_EQ(scroller->scrollArea(), nullptr);
    QWheelEvent event = wheel(holder, holder->mapToGlobal(QPointF(10, 10)), {0, -120});
    EXPECT_EQ(scroller->sidewaysWheelEvent(event, holder), nullptr);
    // No value is compared after this: delivering the turn has to work with no scroll area to
    // move.
    QCoreApplication::sendEvent(holder, &event);
}

} // namespace
