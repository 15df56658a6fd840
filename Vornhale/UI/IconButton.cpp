#include "Vornhale/UI/IconButton.hpp"

#include <cmath>

#include <QPainter>

#include "Vornhale/UI/Symbols.hpp"

namespace vornhale::ui {

IconButton::IconButton(const QString& label, std::string symbol, IconButtonStyle style, QWidget* parent)
    : HoverButton(parent), symbol_(std::move(symbol)), style_(style) {
    setAccessibleName(label);
    resize(sizeHint());
}

QSize IconButton::sizeHint() const {
    const int side = static_cast<int>(std::ceil(style_.size));
    return {side, side};
}

bool IconButton::hitButton(const QPoint& position) const {
    const QPointF centre(style_.size / 2, style_.size / 2);
    const QPointF away = QPointF(position) + QPointF(0.5, 0.5) - centre;
    return std::hypot(away.x(), away.y()) <= style_.size / 2;
}

void IconButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    paintAsLayer(painter, size(), isEnabled() ? 1 : 0.4, [this](QPainter& face) { paintFace(face); });
}

void IconButton::paintFace(QPainter& painter) {
    const QRectF circle(0, 0, style_.size, style_.size);
    QColor rest;
    QColor active;
    if (style_.filled) {
        rest = themeColor(*this, AccentFill());
        active = themeColor(*this, AccentDeep());
    } else {
        rest = themeColor(*this, Ink(), 0);
        active = themeColor(*this, Ink(), 0.08);
    }
    const QColor fill = mixedColor(rest, active, activeShare());
    if (fill.alpha() > 0) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawEllipse(circle);
    }
    drawSymbol(painter, circle, symbol_, 0.46 * style_.size,
               themeColor(*this, style_.filled ? OnAccent() : InkSecondary()));
}

} // namespace vornhale::ui
