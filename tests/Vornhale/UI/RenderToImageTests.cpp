/*
 * Renders small widgets to images and reads the pixels back to check size, scale, position,
 * transparency and colour. One disc widget with known geometry serves as the subject, placed
 * directly, in a layout or under an opacity effect, so expected bounds can be worked out from
 * where it sits. Positions are given in points, while image sizes are in pixels.
 */
#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include "ImageReading.hpp"
#include "Vornhale/UI/Appearance.hpp"
#include "Vornhale/UI/RenderToImage.hpp"

using namespace vornhale::ui;
using namespace vornhale::ui::test;

namespace {

// A disc of Accent on nothing, in a 20-point square.
class Disc : public QWidget {
public:
    explicit Disc(QWidget* parent = nullptr) : QWidget(parent) { setFixedSize(20, 20); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        // The colour is looked up at each paint, so one disc can be rendered in light and then in
        // dark.
        painter.setBrush(AccentColor().resolved(appearanceOf(*this)));
        painter.drawEllipse(QRectF(5, 5, 10, 10));
    }
};

} // namespace

TEST(RenderToImage, OnlyPaintedShapesAreOpaqueAtTwoPixelsAPoint) {
    Disc disc;
    const QImage image = renderToImage(disc, 2, Appearance::light);
    EXPECT_EQ(image.size(), QSize(40, 40));
    EXPECT_EQ(image.devicePixelRatio(), 2);
    EXPECT_EQ(pixelAt(image, {1, 1}).alpha(), 0);
    EXPECT_TRUE(coloursNear(pixelAt(image, {10, 10}), QColor(0xE9481E)));
    // The circle spans 5 to 15 in both directions. At two pixels a point that is pixels 10 to 30,
    // but the bounds come back in points, hence a left of 5 and a width of 10.
    const QRectF bounds = opaqueBounds(image);
    EXPECT_NEAR(bounds.left(), 5, 0.5);
    EXPECT_NEAR(bounds.width(), 10, 0.5);
    EXPECT_TRUE(coloursNear(pixelAt(renderToImage(disc, 2, Appearance::dark), {10, 10}), QColor(0xFF6A3D)));
}

TEST(RenderToImage, AWidgetNeverShownIsLaidOutFirst) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(10, 0, 0, 0);
    layout->setSpacing(0);
    // The disc is made without a parent; the layout gives it to the window, which then deletes it.
    layout->addWidget(new Disc);
    window.resize(30, 20);
    // The left margin puts the disc widget at x = 10 and its circle starts 5 further in, hence 15.
    // The window is neither shown nor its layout activated here, so rendering has to bring that
    // about.
    const QRectF bounds = opaqueBounds(renderToImage(window, 3, Appearance::light));
    EXPECT_NEAR(bounds.left(), 15, 0.5);
    EXPECT_NEAR(bounds.top(), 5, 0.5);
}

TEST(RenderToImage, NothingPaintedIsAllTransparent) {
    QWidget empty;
    empty.resize(8, 8);
    // With no scale given, 8 points become 16 pixels: the default is two pixels a point.
    const QImage image = renderToImage(empty);
    EXPECT_EQ(image.size(), QSize(16, 16));
    EXPECT_TRUE(opaqueBounds(image).isEmpty());
}

TEST(RenderToImage, AWidgetUnderAnOpacityEffectIsDrawnInItsPlaceAndLeftAsItWas) {
    struct Case {
        double opacity;
        bool nested; // inside a plain widget of its own, itself placed away from the corner
        bool masked;
    };
    for (const Case c : {Case{1, false, false}, Case{1, true, false}, Case{0.5, false, false}, Case{0.5, true, false},
                         Case{1, true, true}}) {
        SCOPED_TRACE(::testing::Message() << "opacity " << c.opacity << (c.nested ? ", nested" : "")
                                          << (c.masked ? ", masked" : ""));
        QWidget window;
        window.resize(120, 90);
        QWidget* parent = &window;
        QPoint at(9, 20);
        if (c.nested) {
            parent = new QWidget(&window);
            parent->setGeometry(30, 11, 80, 70);
            // Keeps the disc's corner in window coordinates. Nested, it is (9, 20) + (30, 11) =
            // (39, 31), so the circle must start at (44, 36); drawn relative to its parent alone,
            // it would land at (14, 25).
            at += QPoint(30, 11);
        }
        auto* disc = new Disc(parent);
        disc->move(9, 20);
        auto* effect = new QGraphicsOpacityEffect(disc);
        effect->setOpacity(c.opacity);
        // A mask that lets everything through still draws through a picture of the widget.
        if (c.masked) effect->setOpacityMask(QBrush(Qt::black));
        // The disc takes ownership of the effect, so the pointer stays good until the window goes
        // at the end of the pass.
        disc->setGraphicsEffect(effect);
        window.show();
        QApplication::processEvents();

        const QImage image = renderToImage(window, 2, Appearance::light);
        const QRectF bounds = opaqueBounds(image);
        EXPECT_NEAR(bounds.left(), at.x() + 5, 0.5);
        EXPECT_NEAR(bounds.top(), at.y() + 5, 0.5);
        EXPECT_NEAR(bounds.width(), 10, 0.5);
        // The disc's centre is opaque paint, so its alpha is the effect's opacity alone. At 0.5,
        // an effect skipped would give 1 and one applied twice 0.25.
        EXPECT_NEAR(pixelAt(image, at + QPointF(10, 10)).alphaF(), c.opacity, 0.02);
        EXPECT_TRUE(effect->isEnabled()) << "the effect is the widget's again";
    }
}
