/*
 * Paints a widget's background as a filled, outlined rounded rectangle, with one radius for both
 * the widget's corners and the painted path.
 */
#include "Vornhale/Views/SurfaceBox.hpp"

#include <QPainter>

#include "Vornhale/UI/ControlPainting.hpp"
#include "Vornhale/UI/ScrollBars.hpp"

namespace vornhale::views {

using namespace ui;

namespace {

constexpr double radius = 8;

} // namespace

SurfaceBox::SurfaceBox(QWidget* parent) : QWidget(parent) { setRoundedCorners(*this, radius); }

void SurfaceBox::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half-point inset keeps the 1-wide outline inside the widget, where its outer half would
    // otherwise be clipped.
    const QPainterPath shape = continuousRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius);
    painter.fillPath(shape, themeColor(*this, Surface()));
    painter.setPen(QPen(themeColor(*this, Ink(), 0.1), 1));
    painter.drawPath(shape);
}

} // namespace vornhale::views
