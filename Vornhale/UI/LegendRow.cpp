/*
 * Measures and paints one legend line without child widgets. The byte count becomes text once, in
 * the constructor, so the accessible name, the size hint and the painting use the same string.
 * Painting does not shorten the label, so only the width asked for in sizeHint keeps it clear of
 * the figure.
 */
#include "Vornhale/UI/LegendRow.hpp"

#include <algorithm>
#include <cmath>

#include <QFontMetricsF>
#include <QPainter>

#include "Vornhale/UI/Appearance.hpp"
#include "Vornhale/UI/Swatch.hpp"
#include "Vornhale/UI/TextFormatting.hpp"

namespace vornhale::ui {

namespace {

constexpr double itemGap = 8;
constexpr double leastRoom = 20;

// Measuring and drawing must both use this font, or the figure would miss the right edge.
QFont figureFont() { return monospacedDigits(BodyFont()); }

} // namespace

LegendRow::LegendRow(BarFill fill, QString label, std::int64_t bytes, QWidget* parent)
    : QWidget(parent), fill_(std::move(fill)), label_(std::move(label)),
      bytesText_(QString::fromStdString(byteCountText(std::max<std::int64_t>(bytes, 0)))) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setAccessibleName(label_ + QStringLiteral(" ") + bytesText_);
}

double LegendRow::labelX() const { return Swatch::side + itemGap; }

// Worked out from the current width, so the figure stays at the right edge as the row grows.
double LegendRow::bytesX() const { return width() - QFontMetricsF(figureFont()).horizontalAdvance(bytesText_); }

QSize LegendRow::sizeHint() const {
    const QFontMetricsF label(BodyFont());
    const QFontMetricsF figure(figureFont());
    // Label and figure are kept 36 apart: a gap of 8, the room of 20 and another gap of 8.
    const double width = Swatch::side + itemGap + label.horizontalAdvance(label_) + itemGap + leastRoom + itemGap +
                         figure.horizontalAdvance(bytesText_);
    const double height = std::max({static_cast<double>(Swatch::side), label.height(), figure.height()});
    return {std::max(minimumRowWidth, static_cast<int>(std::ceil(width))), static_cast<int>(std::ceil(height))};
}

void LegendRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const Appearance appearance = appearanceOf(*this);
    const double middle = height() / 2.0;
    Swatch::paint(painter, QPointF(0, middle - Swatch::side / 2.0), fill_, appearance);
    const QFontMetricsF metrics(BodyFont());
    // Centres the text's ascent and descent on the row: with height 20, ascent 12 and descent 4,
    // the baseline is at 14 and the text spans 2 to 18. The figure shares this baseline.
    const double baseline = middle + (metrics.ascent() - metrics.descent()) / 2;
    painter.setFont(BodyFont());
    painter.setPen(InkSecondary().resolved(appearance));
    painter.drawText(QPointF(labelX(), baseline), label_);
    painter.setFont(figureFont());
    painter.setPen(Ink().resolved(appearance));
    painter.drawText(QPointF(bytesX(), baseline), bytesText_);
}

} // namespace vornhale::ui
