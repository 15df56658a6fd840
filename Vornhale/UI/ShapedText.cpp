#include "Vornhale/UI/ShapedText.hpp"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPainter>
#include <QTextOption>

#include "Vornhale/UI/ApplicationCache.hpp"

namespace vornhale::ui {

ShapedText::ShapedText(const QString& text, const QFont& font) : text_(text), font_(font) { shape(); }

bool ShapedText::set(const QString& text, const QFont& font) {
    if (text == text_ && font == font_) return false;
    text_ = text;
    font_ = font;
    shape();
    return true;
}

namespace {

// Shaped once for the application: the same words in the same font and direction, in any panel
// or window, are not shaped again.
ShapedText::Line shapedLine(const QString& text, const QFont& font, Qt::LayoutDirection direction) {
    ShapedText::Line line;
    const QFontMetricsF metrics(font);
    line.ascent = metrics.ascent();
    line.descent = metrics.descent();
    for (const QChar c : text)
        line.breaks = line.breaks || c == '\n' || c == '\t' || c == QChar::LineSeparator || c == QChar::ParagraphSeparator;
    line.laidOut = QStaticText(text);
    line.laidOut.setTextFormat(Qt::PlainText);
    QTextOption option;
    option.setTextDirection(direction);
    line.laidOut.setTextOption(option);
    line.laidOut.setPerformanceHint(QStaticText::AggressiveCaching);
    line.laidOut.prepare(QTransform(), font);
    // The laid-out line's width is its advance: measuring it apart would shape the text again.
    line.advance = line.breaks ? metrics.horizontalAdvance(text) : line.laidOut.size().width();
    return line;
}

} // namespace

void ShapedText::shape() {
    direction_ = QGuiApplication::layoutDirection();
    line_ = ApplicationCache<TextKey, Line, 1024>::get(TextKey{text_, font_, direction_},
                                                       [&] { return shapedLine(text_, font_, direction_); });
}

bool ShapedText::asShaped(const QPainter& painter) const { return !line_.breaks && painter.layoutDirection() == direction_; }

void ShapedText::draw(QPainter& painter, const QPointF& origin) const {
    if (text_.isEmpty()) return;
    painter.setFont(font_);
    if (!asShaped(painter)) {
        painter.drawText(origin, text_);
        return;
    }
    // A static text is placed by the top of its line.
    painter.drawStaticText(QPointF(origin.x(), origin.y() - line_.ascent), line_.laidOut);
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
    const double height = line_.ascent + line_.descent;
    // A leading or trailing edge is the other side under a right-to-left painter.
    if (!(flags & Qt::AlignHorizontal_Mask)) flags |= Qt::AlignLeft;
    if (!(flags & Qt::AlignAbsolute) && (flags & (Qt::AlignLeft | Qt::AlignRight)) &&
        painter.layoutDirection() == Qt::RightToLeft)
        flags ^= Qt::AlignLeft | Qt::AlignRight;
    double x = box.left();
    if (flags & Qt::AlignRight) x += box.width() - line_.advance;
    else if (flags & Qt::AlignHCenter) x += (box.width() - line_.advance) / 2;
    double top = box.top();
    if (flags & Qt::AlignBottom) top += box.height() - height;
    else if (flags & Qt::AlignVCenter) top += (box.height() - height) / 2;
    const bool clips = !(flags & Qt::TextDontClip) && !box.contains(QRectF(x, top, line_.advance, height));
    if (clips) {
        painter.save();
        painter.setClipRect(box, Qt::IntersectClip);
    }
    draw(painter, QPointF(x, top + line_.ascent));
    if (clips) painter.restore();
}

} // namespace vornhale::ui
