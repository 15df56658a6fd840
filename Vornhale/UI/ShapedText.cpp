#include "Vornhale/UI/ShapedText.hpp"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPainter>
#include <QTextOption>

namespace vornhale::ui {

ShapedText::ShapedText(const QString& text, const QFont& font) : text_(text), font_(font) { shape(); }

bool ShapedText::set(const QString& text, const QFont& font) {
    if (text == text_ && font == font_) return false;
    text_ = text;
    font_ = font;
    shape();
    return true;
}

void ShapedText::shape() {
    const QFontMetricsF metrics(font_);
    ascent_ = metrics.ascent();
    descent_ = metrics.descent();
    breaks_ = false;
    for (const QChar c : text_)
        breaks_ = breaks_ || c == '\n' || c == '\t' || c == QChar::LineSeparator || c == QChar::ParagraphSeparator;
    direction_ = QGuiApplication::layoutDirection();
    laidOut_ = QStaticText(text_);
    laidOut_.setTextFormat(Qt::PlainText);
    QTextOption option;
    option.setTextDirection(direction_);
    laidOut_.setTextOption(option);
    laidOut_.setPerformanceHint(QStaticText::AggressiveCaching);
    laidOut_.prepare(QTransform(), font_);
    // The laid-out line's width is its advance: measuring it apart would shape the text again.
    advance_ = breaks_ ? metrics.horizontalAdvance(text_) : laidOut_.size().width();
}

bool ShapedText::asShaped(const QPainter& painter) const { return !breaks_ && painter.layoutDirection() == direction_; }

void ShapedText::draw(QPainter& painter, const QPointF& origin) const {
    if (text_.isEmpty()) return;
    painter.setFont(font_);
    if (!asShaped(painter)) {
        painter.drawText(origin, text_);
        return;
    }
    // A static text is placed by the top of its line.
    painter.drawStaticText(QPointF(origin.x(), origin.y() - ascent_), laidOut_);
}

void ShapedText::draw(QPainter& painter, const QRectF& box, int flags) const {
    if (text_.isEmpty()) return;
    if (!asShaped(painter)) {
        painter.setFont(font_);
        painter.drawText(box, flags, text_);
        return;
    }
    // QPainter's own placing of a single line: its box of ascent and descent, aligned within
    // `box` in fractions of a pixel, and a clip only for a line that leaves it.
    const double height = ascent_ + descent_;
    // A leading or trailing edge is the other side under a right-to-left painter.
    if (!(flags & Qt::AlignHorizontal_Mask)) flags |= Qt::AlignLeft;
    if (!(flags & Qt::AlignAbsolute) && (flags & (Qt::AlignLeft | Qt::AlignRight)) &&
        painter.layoutDirection() == Qt::RightToLeft)
        flags ^= Qt::AlignLeft | Qt::AlignRight;
    double x = box.left();
    if (flags & Qt::AlignRight) x += box.width() - advance_;
    else if (flags & Qt::AlignHCenter) x += (box.width() - advance_) / 2;
    double top = box.top();
    if (flags & Qt::AlignBottom) top += box.height() - height;
    else if (flags & Qt::AlignVCenter) top += (box.height() - height) / 2;
    const bool clips = !(flags & Qt::TextDontClip) && !box.contains(QRectF(x, top, advance_, height));
    if (clips) {
        painter.save();
        painter.setClipRect(box, Qt::IntersectClip);
    }
    draw(painter, QPointF(x, top + ascent_));
    if (clips) painter.restore();
}

} // namespace vornhale::ui
