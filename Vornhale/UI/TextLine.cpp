/*
 * Paints one line of text at a fixed height and lets a layout narrow it freely. The full string is
 * kept and sets the preferred width, while the shortened form is worked out afresh at each paint
 * from the width the widget has then.
 */
#include "Vornhale/UI/TextLine.hpp"

#include <cmath>

#include <QFontMetricsF>
#include <QPainter>

#include "Vornhale/UI/ControlPainting.hpp"

namespace vornhale::ui {

TextLine::TextLine(QFont font, ThemeColor color, Qt::TextElideMode elide, QWidget* parent)
    : QWidget(parent), font_(std::move(font)), color_(std::move(color)), elide_(elide) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(int(std::ceil(QFontMetricsF(font_).height())));
}

void TextLine::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    // A tooltip set for the old text would no longer fit, so callers set it again after the text.
    setToolTip({});
    updateGeometry();
    update();
}

void TextLine::setColor(const ThemeColor& color) {
    if (color == color_) return;
    color_ = color;
    update();
}

QSize TextLine::sizeHint() const { return {int(std::ceil(QFontMetricsF(font_).horizontalAdvance(text_))), height()}; }

// Zero width lets a layout go below the text's own width.
QSize TextLine::minimumSizeHint() const { return {0, height()}; }

void TextLine::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setFont(font_);
    painter.setPen(themeColor(*this, color_));
    const QFontMetricsF metrics(font_);
    painter.drawText(QPointF(0, metrics.ascent()), metrics.elidedText(text_, elide_, width()));
}

} // namespace vornhale::ui
