/*
 * Paints a single line of text in a box sized for a reference string, and places one content
 * widget in a width-limited, centred column. The column answers size questions by asking its
 * content and adding the side padding to the width. Height queries and the actual placement share
 * one width calculation, so wrapped content is measured at the width it is then given.
 */
#include "Vornhale/UI/PageLayout.hpp"

#include <algorithm>
#include <cmath>

#include <QFontMetricsF>
#include <QPainter>

#include "Vornhale/UI/VerbatimText.hpp"

namespace vornhale::ui {

namespace {
constexpr int sidePadding = 24;
}

SteadyWidthLabel::SteadyWidthLabel(const QString& text, const QString& widest, Qt::Alignment alignment,
                                   const QFont& font, const ThemeColor& color, QWidget* parent)
    : QWidget(parent), text_(text), widest_(widest), alignment_(alignment), font_(monospacedDigits(font)),
      color_(color) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(text_);
    resize(sizeHint());
}

void SteadyWidthLabel::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    setAccessibleName(text_);
    // A repaint is enough: the size hint depends on the widest text and the font, not on the text
    // shown.
    update();
}

QSize SteadyWidthLabel::sizeHint() const {
    const QFontMetricsF metrics(font_);
    // Rounded up, so 41.2 becomes 42 and the widest text is not cut by a fraction.
    return {static_cast<int>(std::ceil(metrics.horizontalAdvance(widest_))), static_cast<int>(std::ceil(metrics.height()))};
}

void SteadyWidthLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setFont(font_);
    painter.setPen(themeColor(*this, color_));
    painter.drawText(QRectF(rect()), static_cast<int>((alignment_ & Qt::AlignHorizontal_Mask) | Qt::AlignVCenter) |
                                         Qt::TextSingleLine,
                     text_);
}

SteadyWidthLabel* steadyWidthLabel(const QString& text, const QString& widest, Qt::Alignment alignment,
                                   const QFont& font, const ThemeColor& color, QWidget* parent) {
    return new SteadyWidthLabel(text, widest, alignment, font, color, parent);
}

PageColumn::PageColumn(double maxWidth, QWidget* content, QWidget* parent)
    : QWidget(parent), maxWidth_(maxWidth), content_(content) {
    content_->setParent(this);
    setSizePolicy(QSizePolicy::Expanding, content_->sizePolicy().verticalPolicy());
}

// With a limit of 700, an offer of 1000 gives 700 and an offer of 600 gives 552; below 48 the
// result is held at 0 rather than going negative.
int PageColumn::columnWidth(int offered) const {
    return std::max(0, std::min(static_cast<int>(maxWidth_), offered - 2 * sidePadding));
}

QSize PageColumn::sizeHint() const {
    // An explicit minimum size on the content overrides a smaller hint; the limit then caps the
    // width alone.
    const QSize inner = content_->sizeHint().expandedTo(content_->minimumSize());
    return {std::min(inner.width(), static_cast<int>(maxWidth_)) + 2 * sidePadding, inner.height()};
}

QSize PageColumn::minimumSizeHint() const {
    const QSize inner = content_->minimumSizeHint().expandedTo(content_->minimumSize());
    return {std::min(inner.width(), static_cast<int>(maxWidth_)) + 2 * sidePadding, inner.height()};
}

int PageColumn::heightForWidth(int width) const { return content_->heightForWidth(columnWidth(width)); }

void PageColumn::resizeEvent(QResizeEvent*) {
    const int column = columnWidth(width());
    // Centred: the padding and what the width limit leaves over, shared on both sides.
    const int left = (width() - column) / 2;
    content_->setGeometry(left, 0, column, height());
}

PageColumn* pageColumn(double maxWidth, QWidget* content, QWidget* parent) {
    return new PageColumn(maxWidth, content, parent);
}

} // namespace vornhale::ui
