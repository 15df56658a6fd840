// The painting helpers the controls share: the blur their shadows are made with.
#include <numeric>

#include <QImage>

#include <gtest/gtest.h>

#include <QPainter>
#include <QWidget>

#include "Vornhale/UI/Appearance.hpp"
#include "Vornhale/UI/ControlPainting.hpp"

using namespace vornhale::ui;

namespace {

// Checks the blur, the shadow picture and the kept layer by painting small images and reading
// their pixels back. The blur tests start from a cleared image of one byte per pixel, write alpha
// through scanLine, blur in place and read the result with alphaAt. The shadow test reads a
// finished picture at twice the point size. The last test paints one look by two routes and
// compares the whole images.
QImage clearAlpha(int width, int height) {
    QImage image(width, height, QImage::Format_Alpha8);
    // A new QImage holds uninitialised pixels, so the sums and zero checks need this fill.
    image.fill(0);
    return image;
}

// One byte per pixel lets x index the row directly, so this fits Format_Alpha8 only. Neither x nor
// y is checked against the image.
int alphaAt(const QImage& image, int x, int y) { return image.constScanLine(y)[x]; }

} // namespace

TEST(BlurAlpha, ADotSpreadsEvenlyOverThreeTimesTheRadiusAndKeepsItsWeight) {
    QImage image = clearAlpha(41, 41);
    // A 3 × 3 block, so that what spreads stays above the rounding.
    for (int y = 19; y <= 21; ++y)
        for (int x = 19; x <= 21; ++x) image.scanLine(y)[x] = 255;
    blurAlpha(image, 2);
    long weight = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) weight += alphaAt(image, x, y);
    // The block weighs 9 × 255 = 2295, and rounding may shift the sum by a tenth of that, about
    // 229.
    EXPECT_NEAR(double(weight), 9 * 255.0, 9 * 255.0 * 0.1);
    // Three passes of 2 reach 6 beyond the block, and no further.
    EXPECT_GT(alphaAt(image, 20, 20 - 1 - 6), 0);
    // The block's top row is 19, so row 13 is the last one reached and row 12 has to be clear.
    EXPECT_EQ(alphaAt(image, 20, 20 - 1 - 7), 0);
    EXPECT_EQ(alphaAt(image, 20 + 1 + 7, 20), 0);
    // The same on every side, and falling away from the middle.
    for (int d = 1; d <= 7; ++d) {
        EXPECT_EQ(alphaAt(image, 20 - d, 20), alphaAt(image, 20 + d, 20)) << d;
        EXPECT_EQ(alphaAt(image, 20, 20 - d), alphaAt(image, 20 - d, 20)) << d;
        // Not strictly less, because rounding can make neighbours equal and both are 0 past the
        // reach.
        EXPECT_LE(alphaAt(image, 20 + d, 20), alphaAt(image, 20 + d - 1, 20)) << d;
    }
    // The spread is wider than the 3 × 3 block, so even its middle takes in clear pixels.
    EXPECT_LT(alphaAt(image, 20, 20), 255);
}

TEST(BlurAlpha, AFullPictureStaysFullAwayFromItsEdgesAndNoRadiusChangesNothing) {
    QImage image = clearAlpha(30, 20);
    image.fill(255);
    blurAlpha(image, 2);
    // The nearest edge is 9 rows away, beyond the reach of 6.
    EXPECT_EQ(alphaAt(image, 15, 10), 255);
    // Beyond the edges counts as clear.
    EXPECT_LT(alphaAt(image, 0, 10), 255);
    QImage untouched = clearAlpha(5, 5);
    untouched.scanLine(2)[2] = 200;
    blurAlpha(untouched, 0);
    EXPECT_EQ(alphaAt(untouched, 2, 2), 200);
    EXPECT_EQ(alphaAt(untouched, 1, 2), 0);
}

TEST(ShadowPicture, TheOutlineInItsColourBlurredAtTheRatio) {
    QPainterPath square;
    square.addRect(QRectF(10, 10, 20, 20));
    const QImage image = shadowPicture(square, QColor(0, 0, 0, 40), 2, 2, QRectF(0, 0, 40, 40));
    EXPECT_EQ(image.size(), QSize(80, 80));
    EXPECT_DOUBLE_EQ(image.devicePixelRatio(), 2);
    // pixel() counts device pixels, not points: the square from 10 to 30 points covers 20 to 60
    // here, with 40 in its middle.
    EXPECT_EQ(qAlpha(image.pixel(40, 40)), 40) << "full inside";
    EXPECT_EQ(qRed(image.pixel(40, 40)), 0);
    EXPECT_GT(qAlpha(image.pixel(16, 40)), 0) << "spread past the edge at 20";
    // A straight edge blurs to about half its alpha, 20 of 40, so a pixel outside it must stay
    // below that.
    EXPECT_LT(qAlpha(image.pixel(16, 40)), 20);
    EXPECT_EQ(qAlpha(image.pixel(2, 2)), 0);
}

TEST(KeptLayer, AFadedLookKeptByWhatItShowsPaintsWhatItsLayerPaints) {
    // Drawn from what was kept, it is the layer painted afresh, for each look and appearance:
    // one kept look is never shown for another.
    const auto look = [](bool on, const QWidget& themed) {
        // The widget is captured by reference and has to outlive the returned painter function.
        return [on, &themed](QPainter& painter) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(themeColor(themed, on ? AccentColor() : Ink()));
            painter.drawRoundedRect(QRectF(1, 1, 32, 18), 9, 9);
            painter.setBrush(Qt::white);
            painter.drawEllipse(QRectF(on ? 15 : 3, 3, 14, 14));
        };
    };
    const auto painted = [](const std::function<void(QPainter&)>& paint) {
        // 80 × 48 pixels at a ratio of 2, so the looks draw in a space of 40 × 24 points.
        QImage image(QSize(40, 24) * 2, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(2);
        image.fill(QColor(230, 230, 230));
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        paint(painter);
        return image;
    };
    for (const auto appearance : {Appearance::light, Appearance::dark})
        for (const bool on : {false, true})
            for (int turn = 0; turn < 2; ++turn) {
                SCOPED_TRACE(testing::Message() << (on ? "on" : "off") << " turn " << turn);
                // Each turn has a new widget, so on the second turn a picture kept in the first
                // can only match by its key and appearance.
                QWidget themed;
                setWindowAppearance(themed, appearance);
                const QImage fresh = painted([&](QPainter& p) { paintAsLayer(p, {34, 20}, 0.5, look(on, themed)); });
                const QImage kept = painted([&](QPainter& p) {
                    // The key tells on from off but not light from dark; the appearance comes in
                    // through the widget alone.
                    paintAsKeptLayer(p, {34, 20}, 0.5, on ? "switch on" : "switch off", themed, look(on, themed));
                });
                EXPECT_EQ(kept, fresh);
            }
}
