#pragma once

#include <QFont>
#include <QString>
#include <QWidget>

#include "Vornhale/UI/Theme.hpp"

namespace vornhale::ui {

// One line of plain text in a theme colour, shortened where it does not fit. Names and
// messages come from users and storages; it never reads them as markup.
class TextLine : public QWidget {
public:
    TextLine(QFont font, ThemeColor color, Qt::TextElideMode elide, QWidget* parent = nullptr);
    void setText(const QString& text);
    const QString& text() const { return text_; }
    void setColor(const ThemeColor& color);
    const ThemeColor& color() const { return color_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QFont font_;
    ThemeColor color_;
    Qt::TextElideMode elide_;
    QString text_;
};

} // namespace vornhale::ui
