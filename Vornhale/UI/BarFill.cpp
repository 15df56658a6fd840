/*
 * Paints a bar segment either solid or as a pale tint with diagonal lines; BarFillView applies the
 * same function to its whole frame, and other painters can call it directly.
 */
#include "Vornhale/UI/BarFill.hpp"

#include <QPainter>
#include <QPen>

#include "Vornhale/UI/Appearance.hpp"

namespace vornhale::ui {

namespace {

constexpr double stripeGap = 4;
constexpr double stripeWidth = 1.8;
constexpr double tintOpacity = 0.22;

} // namespace

QPainterPath BarFillView::stripes(const QRectF& rect) {
    QPainterPath path;
    const double h = rect.height();
    // The last lines run past the right edge and rely on the caller's clip: for a rectangle from 0
    // to 10 and 6 high, x is -6, -2, 2 and 6, and the last line ends at 12.
    for (double x = rect.left() - h; x < rect.right(); x += stripeGap) {
        path.moveTo(x, rect.bottom());
        path.lineTo(x + h, rect.top());
    }
    return path;
}

void paintBarFill(QPainter& painter, const QRectF& rect, const BarFill& fill, Appearance appearance) {
    const QColor color = fill.color.resolved(appearance);
    if (fill.kind == BarFill::Kind::solid) {
        painter.fillRect(rect, color);
        return;
    }
    painter.save();
    // A rectangle clip is not antialiased: the lines end sharply at the fill's edges.
    painter.setClipRect(rect, Qt::IntersectClip);
    QColor tint = color;
    // Multiplies the colour's own alpha: a colour at 0.5 gets a tint of 0.11.
    tint.setAlphaF(static_cast<float>(color.alphaF() * tintOpacity));
    painter.fillRect(rect, tint);
    QPen pen(color, stripeWidth, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    pen.setMiterLimit(10);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.drawPath(BarFillView::stripes(rect));
    painter.restore();
}

BarFillView::BarFillView(BarFill fill, QWidget* parent) : QWidget(parent), fill_(std::move(fill)) {}

void BarFillView::setFill(const BarFill& fill) {
    if (fill == fill_) return;
    fill_ = fill;
    update();
}

void BarFillView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintBarFill(painter, QRectF(rect()), fill_, appearanceOf(*this));
}

} // namespace vornhale::ui
