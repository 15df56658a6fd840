#pragma once

#include <QFont>
#include <QPointF>
#include <QRectF>
#include <QStaticText>
#include <QString>

class QPainter;

namespace vornhale::ui {

// One line of plain text in one font, shaped when the text changes rather than each time it is
// drawn: panels and rows repaint far more often than what they say changes, and shaping is most
// of what drawing a line costs. It draws exactly where QPainter::drawText would.
class ShapedText {
public:
    ShapedText(const QString& text, const QFont& font);

    // Shapes again only when the text or font differs; says whether it did.
    bool set(const QString& text, const QFont& font);
    bool setText(const QString& text) { return set(text, font_); }
    const QString& text() const { return text_; }
    const QFont& font() const { return font_; }
    // The pen's advance over the line, as QFontMetricsF::horizontalAdvance gives it.
    double advance() const { return line_.advance; }

    // As QPainter::drawText(QPointF, QString): from `origin`'s x, on the baseline at its y.
    void draw(QPainter& painter, const QPointF& origin) const;
    // As QPainter::drawText(QRectF, flags, QString) for one line: aligned in `box` and clipped
    // to it where it does not fit.
    void draw(QPainter& painter, const QRectF& box, int flags) const;

    // A line as shaped, kept for the application by its words, font and direction.
    struct Line {
        QStaticText laidOut;
        double advance = 0;
        double ascent = 0;
        double descent = 0;
        // With line breaks or tabs, the text is drawn by QPainter as it is.
        bool breaks = false;
    };

private:
    void shape();
    bool asShaped(const QPainter& painter) const;

    QString text_;
    QFont font_;
    // The direction the line was ordered in, the application's; a painter of the other one gets
    // the text drawn by QPainter as it is.
    Qt::LayoutDirection direction_ = Qt::LeftToRight;
    Line line_;
};

} // namespace vornhale::ui
