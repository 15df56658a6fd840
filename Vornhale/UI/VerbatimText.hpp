#pragma once

#include <QString>

class QLabel;
class QWidget;

namespace vornhale::ui {

// Names, paths and messages come from users and storages: Qt would take markup-like text for rich
// text, so these set them to be shown exactly as typed.
void setVerbatimText(QLabel& label, const QString& text);

// A tooltip is always sniffed for rich text; escaped, it shows its text as typed.
QString verbatimToolTip(const QString& text);
void setVerbatimToolTip(QWidget& widget, const QString& text);

} // namespace vornhale::ui
