// The application's scroll bars on the offscreen platform at DPR 2: a thin capsule of Ink laid
// over the content in either appearance, no arrows and no track, and an end that stays inside
// the rounded corners of the window or box it runs along.
#include <QBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>

#include <gtest/gtest.h>

#include "ControlTesting.hpp"
#include "ImageReading.hpp"
#include "Vornhale/UI/ControlPainting.hpp"
#include "Vornhale/UI/RenderToImage.hpp"
#include "Vornhale/UI/ScrollBars.hpp"

using namespace vornhale::ui;
using namespace vornhale::ui::test;

namespace {

// Content of one colour, taller than its view.
class SurfacePage : public QWidget {
public:
    SurfacePage() { setFixedSize(300, 900); }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), themeColor(*this, Surface())); }
};

// A window of 300 × 200 that a scrolling area fills, cut to `radius` when it has one.
struct Scrolling {
    explicit Scrolling(double radius = 0) {
        window.resize(300, 200);
        if (radius > 0) setRoundedCorners(window, radius);
        auto* fill = new QVBoxLayout(&window);
        fill->setContentsMargins(0, 0, 0, 0);
        area = new QScrollArea;
        area->setFrameShape(QFrame::NoFrame);
        area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        area->setWidget(new SurfacePage);
        useThemedScrollBars(*area);
        fill->addWidget(area);
        window.show();
        fill->activate();
    }
    QScrollBar& bar() const { return *area->verticalScrollBar(); }
    // The capsule where the window shows it.
    QRectF knob() const { return scrollKnobRect(bar()).translated(QPointF(bar().mapTo(&window, QPoint(0, 0)))); }

    QWidget window;
    QScrollArea* area = nullptr;
};

} // namespace

TEST(ScrollBars, TheBarIsACapsuleOfInkOverTheContentWithNeitherArrowsNorTrackInEitherLook) {
    Scrolling scrolling;
    EXPECT_EQ(scrolling.area->viewport()->width(), 300) << "laid over the content, which keeps its width";
    ASSERT_TRUE(scrolling.bar().isVisible());
    for (const Appearance appearance : {Appearance::light, Appearance::dark}) {
        SCOPED_TRACE(appearance == Appearance::dark ? "dark" : "light");
        const QImage image = renderToImage(scrolling.window, 2, appearance);
        const QColor surface = Surface().resolved(appearance);
        const QRectF knob = scrolling.knob();
        ASSERT_FALSE(knob.isEmpty());
        EXPECT_LE(knob.width(), 8);
        EXPECT_GE(knob.height(), 24);
        EXPECT_TRUE(coloursNear(pixelAt(image, knob.center()), mixedColor(surface, Ink().resolved(appearance), 0.32), 3))
            << pixelAt(image, knob.center()).name().toStdString();
        // Beside the capsule, and above and below it where stock bars put their arrows and track:
        // the content itself.
        const QRectF bar(scrolling.bar().mapTo(&scrolling.window, QPoint(0, 0)), QSizeF(scrolling.bar().size()));
        for (const QPointF at : {QPointF(knob.center().x(), bar.top() + 1), QPointF(knob.center().x(), bar.bottom() - 1),
                                 QPointF(knob.center().x(), knob.bottom() + 20), QPointF(bar.left() + 1, knob.center().y()),
                                 QPointF(bar.right() - 1, knob.center().y())})
            EXPECT_TRUE(coloursNear(pixelAt(image, at), surface, 1)) << at.x() << "," << at.y();
    }
}

TEST(ScrollBars, InARoundedWindowTheCapsuleEndsInsideItsCornersAtEitherEndOfTheScroll) {
    constexpr double radius = 26;
    Scrolling square;
    Scrolling rounded(radius);
    const QPainterPath shape = continuousRoundedRect(QRectF(rounded.window.rect()), radius);
    for (const bool atEnd : {false, true}) {
        SCOPED_TRACE(atEnd ? "scrolled to the end" : "at the top");
        for (Scrolling* scrolling : {&square, &rounded})
            scrolling->bar().setValue(atEnd ? scrolling->bar().maximum() : 0);
        const QRectF knob = rounded.knob();
        EXPECT_TRUE(shape.contains(knob.adjusted(-1, -1, 1, 1))) << knob.top() << " to " << knob.bottom();
        // A square window lets the capsule run nearer its ends, where the corner would cut it.
        const QRectF nearer = square.knob();
        const auto gap = [atEnd](const Scrolling& scrolling, const QRectF& at) {
            return atEnd ? scrolling.window.height() - at.bottom() : at.top();
        };
        EXPECT_GT(gap(rounded, knob), gap(square, nearer) + 8);
        EXPECT_FALSE(shape.contains(nearer.adjusted(-1, -1, 1, 1)));
    }
}
