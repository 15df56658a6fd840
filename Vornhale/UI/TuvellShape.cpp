/*
 * Maps a fixed set of design coordinates into the given rectangle, with one scale for both axes
 * taken from the shorter side, and joins them into a two-piece path.
 */
#include "Vornhale/UI/TuvellShape.hpp"

#include <algorithm>

namespace vornhale::ui {

QPainterPath TuvellShape::path(const QRectF& rect) {
    // A 36 × 54 rectangle at the origin gives scale 2 and offset (0, 9), so the design's middle
    // (9, 9) lands on the centre (18, 27).
    const double s = std::min(rect.width(), rect.height()) / 18;
    const QPointF offset(rect.center().x() - 9 * s, rect.center().y() - 9 * s);
    const auto p = [&](double x, double y) { return QPointF(x * s, y * s) + offset; };

    QPainterPath path;
    path.setFillRule(Qt::WindingFill);
    // The upper body: a dome from x 1 to x 17 with a tab on its upper left.
    path.moveTo(p(3.08, 5.32));
    path.lineTo(p(3.08, 3.16));
    path.cubicTo(p(3.08, 2.6), p(3.52, 2.16), p(4.07, 2.16));
    path.lineTo(p(6.88, 2.16));
    path.cubicTo(p(7.26, 2.16), p(7.55, 2.36), p(7.7, 2.68));
    path.lineTo(p(8.09, 3.41));
    path.cubicTo(p(8.26, 3.76), p(8.55, 3.93), p(8.96, 3.93));
    path.cubicTo(p(13.2, 4.02), p(17, 6.53), p(17, 10.12));
    path.cubicTo(p(17, 10.98), p(16.6, 11.41), p(15.75, 11.41));
    path.cubicTo(p(11.25, 11.7), p(6.75, 11.7), p(2.25, 11.41));
    path.cubicTo(p(1.4, 11.41), p(1, 10.98), p(1, 10.12));
    path.cubicTo(p(1, 8.26), p(1.82, 6.48), p(3.08, 5.32));
    path.closeSubpath();
    // The smaller piece below it, centred on x 9.
    path.moveTo(p(6.4, 12.6));
    path.cubicTo(p(6.3, 13), p(5.92, 13.3), p(5.97, 13.9));
    path.cubicTo(p(6.15, 15.2), p(7.4, 15.83), p(9, 15.83));
    path.cubicTo(p(10.6, 15.83), p(11.85, 15.2), p(12.03, 13.9));
    path.cubicTo(p(12.08, 13.3), p(11.7, 13), p(11.6, 12.6));
    // This top edge sags to about y 12.67 at x 9, where the body above ends near 11.62, so the gap
    // stays about one unit.
    path.cubicTo(p(9.87, 12.69), p(8.13, 12.69), p(6.4, 12.6));
    path.closeSubpath();
    return path;
}

} // namespace vornhale::ui
