#pragma once

#include <QWidget>

#include "Vornhale/UI/ControlPainting.hpp"

namespace vornhale::ui {

// A one-line label as wide as the widest text it can show, digits of equal width, so that a
// title changing with its state does not move what stands beside it.
class SteadyWidthLabel : public QWidget {
public:
    SteadyWidthLabel(const QString& text, const QString& widest, Qt::Alignment alignment, const QFont& font,
                     const ThemeColor& color, QWidget* parent = nullptr);

    QString text() const { return text_; }
    void setText(const QString& text);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    QString widest_;
    Qt::Alignment alignment_;
    QFont font_;
    ThemeColor color_;
};

SteadyWidthLabel* steadyWidthLabel(const QString& text, const QString& widest, Qt::Alignment alignment,
                                   const QFont& font = BodyFont(), const ThemeColor& color = Ink(),
                                   QWidget* parent = nullptr);

// Lays its content in a column at most `maxWidth` wide at the leading edge, padded 24 points a
// side, the column centred in the width offered.
class PageColumn : public QWidget {
public:
    PageColumn(double maxWidth, QWidget* content, QWidget* parent = nullptr);
    QWidget* content() const { return content_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return content_->hasHeightForWidth(); }
    int heightForWidth(int width) const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    int columnWidth(int offered) const;

    double maxWidth_;
    QWidget* content_;
};

PageColumn* pageColumn(double maxWidth, QWidget* content, QWidget* parent = nullptr);

} // namespace vornhale::ui
