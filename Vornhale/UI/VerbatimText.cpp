#include "Vornhale/UI/VerbatimText.hpp"

#include <QLabel>

namespace vornhale::ui {

void setVerbatimText(QLabel& label, const QString& text) {
    label.setTextFormat(Qt::PlainText);
    label.setText(text);
}

QString verbatimToolTip(const QString& text) {
    if (text.isEmpty()) return text; // an empty tooltip is no tooltip
    // The line breaks of a message stay breaks once the text is read as HTML.
    return QStringLiteral("<p style='white-space:pre-wrap'>") + text.toHtmlEscaped() + QStringLiteral("</p>");
}

void setVerbatimToolTip(QWidget& widget, const QString& text) { widget.setToolTip(verbatimToolTip(text)); }

} // namespace vornhale::ui
