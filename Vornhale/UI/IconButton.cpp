/*
 * Draws and hit-tests a round symbol button whose shape follows from the style's size alone.
 * paintEvent passes the enabled state and HoverButton's eased share to the static paintLook, so
 * another widget that paints the button in its stead goes through the same code.
 */
#include "Vornhale/UI/IconButton.hpp"

#include <cmath>

#include <QPainter>

#include "Vornhale/UI/Symbols.hpp"

namespace vornhale::ui {

IconButton::IconButton(const QString& label, std::string symbol, IconButtonStyle style, QWidget* parent)
    : HoverButton(parent), symbol_(std::move(symbol)), style_(style) {
    setAccessibleName(label);
    // Gives a button placed without a layout its full size from the start.
    resize(sizeHint());
}

QSize IconButton::sizeHint() const { return sizeFor(style_); }

QSize IconButton::sizeFor(IconButtonStyle style) {
    // Rounds up so that the circle fits its box: a size of 28.5 gives a side of 29.
    const int side = static_cast<int>(std::ceil(style.size));
    return {side, side};
}

bool IconButton::hitButton(const QPoint& position) const {
    const QPointF centre(style_.size / 2, style_.size / 2);
    // Measures from the middle of the pixel: at size 28, pixel (0, 14) is about 13.5 from the
    // centre and hits, while the corner (0, 0) is about 19.1 away and misses.
    const QPointF away = QPointF(position) + QPointF(0.5, 0.5) - centre;
    return std::hypot(away.x(), away.y()) <= style_.size / 2;
}

void IconButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintLook(painter, *this, symbol_, style_, isEnabled(), activeShare());
}

void IconButton::paintLook(QPainter& painter, const QWidget& themed, const std::string& symbol, IconButtonStyle style,
                           bool enabled, double active) {
    painter.setRenderHint(QPainter::Antialiasing);
    paintAsLayer(painter, sizeFor(style), enabled ? 1 : 0.4, [&](QPainter& face) {
        const QRectF circle(0, 0, style.size, style.size);
        QColor rest;
        QColor deep;
        if (style.filled) {
            rest = themeColor(themed, AccentFill());
            deep = themeColor(themed, AccentDeep());
        } else {
            rest = themeColor(themed, Ink(), 0);
            deep = themeColor(themed, Ink(), 0.08);
        }
        const QColor fill = mixedColor(rest, deep, active);
        // An unfilled button at rest mixes to alpha 0 and needs no ellipse.
        if (fill.alpha() > 0) {
            face.setPen(Qt::NoPen);
            face.setBrush(fill);
            face.drawEllipse(circle);
        }
        drawSymbol(face, circle, symbol, 0.46 * style.size, themeColor(themed, style.filled ? OnAccent() : InkSecondary()));
    });
}

} // namespace vornhale::ui
