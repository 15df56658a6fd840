/*
 * Measures, elides and paints a single line with the same font metrics throughout, so the fixed
 * height, the wished width and the drawn text agree; a new text asks the layout for room again and
 * repaints.
 */
#include "Vornhale/Views/PlainLine.hpp"

#include <cmath>

#include <QFontMetricsF>
#include <QPainter>

#include "Vornhale/UI/ControlPainting.hpp"

namespace vornhale::views {

PlainLine::PlainLine(const QString& text, QFont font, ui::ThemeColor color, Qt::TextElideMode elide, QWidget* parent)
    : QWidget(parent), text_(text), font_(std::move(font)), color_(std::move(color)), elide_(elide) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setFixedHeight(int(std::ceil(QFontMetricsF(font_).height())));
}

void PlainLine::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    updateGeometry();
    update();
}

QString PlainLine::shownText() const { return QFontMetricsF(font_).elidedText(text_, elide_, width()); }

QSize PlainLine::sizeHint() const {
    return {int(std::ceil(QFontMetricsF(font_).horizontalAdvance(text_))), height()};
}

// Text that may not be elided claims its full width; other modes may shrink to nothing.
QSize PlainLine::minimumSizeHint() const { return {elide_ == Qt::ElideNone ? sizeHint().width() : 0, height()}; }

void PlainLine::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setFont(font_);
    painter.setPen(ui::themeColor(*this, color_));
    // drawText takes the baseline, so the ascent puts the line's top at 0.
    painter.drawText(QPointF(0, QFontMetricsF(font_).ascent()), shownText());
}

} // namespace vornhale::views
