/*
 * Paints an antialiased filled circle over a fixed square, looking its colour up in the theme at
 * each paint.
 */
#include "Vornhale/Views/KindDot.hpp"

#include <QPainter>

#include "Vornhale/UI/ControlPainting.hpp"

namespace vornhale::views {

KindDot::KindDot(ui::ThemeColor color, QWidget* parent) : QWidget(parent), color_(std::move(color)) {
    setFixedSize(8, 8);
}

void KindDot::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The default pen would add an outline, partly cut off at the edges.
    painter.setPen(Qt::NoPen);
    painter.setBrush(ui::themeColor(*this, color_));
    painter.drawEllipse(QRectF(rect()));
}

} // namespace vornhale::views
