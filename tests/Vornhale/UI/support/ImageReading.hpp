#pragma once

#include <QColor>
#include <QImage>
#include <QPoint>
#include <QPointF>
#include <QRectF>

namespace vornhale::ui::test {

// The colour at a point (in points) of an image rendered at any device pixel ratio, with its
// alpha and unpremultiplied.
QColor pixelAt(const QImage& image, QPointF point);

// The bounds of every pixel that is not fully transparent, in points; empty when none is.
QRectF opaqueBounds(const QImage& image);

// Whether each premultiplied channel, alpha included, lies within `tolerance` of the other
// colour's.
bool coloursNear(const QColor& seen, const QColor& wanted, int tolerance = 2);

// The largest step apart of any channel, alpha included, between two images of one size, and
// the pixel where it lies.
struct Apart {
    int most = 0;
    QPoint where;
};
Apart farthestApart(const QImage& one, const QImage& other);

} // namespace vornhale::ui::test
