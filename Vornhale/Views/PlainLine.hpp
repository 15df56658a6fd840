#pragma once

#include <QFont>
#include <QWidget>

#include "Vornhale/UI/Theme.hpp"

namespace vornhale::views {

// One line of text drawn as given (names and paths are never read as markup), shortened where it
// does not fit; as wide as its text would like, as high as its font.
class PlainLine : public QWidget {
public:
    PlainLine(const QString& text, QFont font, ui::ThemeColor color, Qt::TextElideMode elide, QWidget* parent = nullptr);

    const QString& text() const { return text_; }
    void setText(const QString& text);
    // The text as drawn in the width it has now.
    QString shownText() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    QFont font_;
    ui::ThemeColor color_;
    Qt::TextElideMode elide_;
};

} // namespace vornhale::views
