#pragma once

#include <QPainterPath>
#include <QRectF>

namespace vornhale::ui {

// The product's logo outline: defined in an 18 × 18 box with y pointing down, scaled uniformly
// and centred in whatever rectangle it is drawn in. Two closed subpaths, filled non-zero.
class TuvellShape {
public:
    static QPainterPath path(const QRectF& rect);
};

} // namespace vornhale::ui
