/*
 * Paints a bar fill cut to a small circle, through an off-screen layer that the widget and other
 * views share by way of the static paint().
 */
#include "Vornhale/UI/Swatch.hpp"

#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include "Vornhale/UI/Accessibility.hpp"
#include "Vornhale/UI/Appearance.hpp"
#include "Vornhale/UI/ShapeCut.hpp"

namespace vornhale::ui {

Swatch::Swatch(BarFill fill, QWidget* parent) : QWidget(parent), fill_(std::move(fill)) {
    setFixedSize(side, side);
    setAccessibility(*this, {.hidden = true});
}

void Swatch::paint(QPainter& painter, QPointF topLeft, const BarFill& fill, Appearance appearance) {
    // The fill in a layer cut to an antialiased circle, as a clip path would not be smooth.
    const double ratio = paintScale(painter);
    // Sized in device pixels, 16 by 16 at a ratio of 2, while the device pixel ratio set next lets
    // the painting below keep to 0 ... 8 coordinates.
    QImage layer(static_cast<int>(side * ratio), static_cast<int>(side * ratio), QImage::Format_ARGB32_Premultiplied);
    layer.setDevicePixelRatio(ratio);
    layer.fill(Qt::transparent);
    {
        // The block ends this painter before the layer is drawn, as an image should not be read
        // while a painter is still active on it.
        QPainter inside(&layer);
        paintBarFill(inside, QRectF(0, 0, side, side), fill, appearance);
        QPainterPath circle;
        circle.addEllipse(QRectF(0, 0, side, side));
        cutToShape(inside, circle, QRectF(0, 0, side, side));
    }
    painter.drawImage(topLeft, layer);
}

void Swatch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paint(painter, {0, 0}, fill_, appearanceOf(*this));
}

} // namespace vornhale::ui
