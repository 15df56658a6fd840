#include "Vornhale/UI/ShapeCut.hpp"

#include <algorithm>
#include <cmath>

#include <QPainter>

namespace vornhale::ui {

QPainterPath capsulePath(const QRectF& rect) {
    QPainterPath capsule;
    const double radius = std::min(rect.width(), rect.height()) / 2;
    capsule.addRoundedRect(rect, radius, radius);
    return capsule;
}

double paintScale(const QPainter& painter) {
    const QTransform device = painter.deviceTransform();
    return std::max(1.0, std::hypot(device.m11(), device.m12()));
}

void cutToShape(QPainter& painter, const QPainterPath& shape, const QRectF& bounds) {
    // Composition only touches what is drawn: the cut is drawn as the ring between the
    // bounds and the shape.
    QPainterPath outside;
    outside.setFillRule(Qt::OddEvenFill);
    outside.addRect(bounds);
    outside.addPath(shape);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setCompositionMode(QPainter::CompositionMode_DestinationOut);
    painter.fillPath(outside, Qt::black);
    painter.restore();
}

} // namespace vornhale::ui
