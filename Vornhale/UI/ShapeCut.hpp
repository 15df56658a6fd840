#pragma once

#include <QPainterPath>
#include <QRectF>

class QPainter;

namespace vornhale::ui {

// A rectangle with fully rounded ends along its longer side.
QPainterPath capsulePath(const QRectF& rect);

// Device pixels per point of what the painter draws on: a widget rendered into an image paints
// through a painter whose device is the widget, so the device's own ratio would read 1.
double paintScale(const QPainter& painter);

// Clears, with antialiased edges, whatever lies in `bounds` outside `shape` on the painter's
// layer; a clip path would leave the edge jagged.
void cutToShape(QPainter& painter, const QPainterPath& shape, const QRectF& bounds);

} // namespace vornhale::ui
