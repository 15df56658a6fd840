/*
 * Breaks child items into rows from their size hints. One pass in flowFrames yields the
 * rectangles, and flowExtent reduces them to the space they fill. The size queries and setGeometry
 * run that same pass with different widths, so measuring and placing agree on the breaks when
 * given the same inner width. Margins stay outside it: they come off the width beforehand and are
 * added back to the results.
 */
#include "Vornhale/UI/FlowLayout.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <QWidget>

namespace vornhale::ui {

std::vector<QRectF> flowFrames(const std::vector<QSizeF>& sizes, double spacing, double lineSpacing, double maxWidth) {
    std::vector<QRectF> frames;
    frames.reserve(sizes.size());
    double x = 0;
    double y = 0;
    double rowHeight = 0;
    for (const QSizeF& size : sizes) {
        const double w = size.width();
        // With spacing 10 and maxWidth 90, three children 40 wide give x = 0, then 50 (50 + 40 =
        // 90 still fits), then 100, which starts a new row at x = 0.
        const double h = size.height();
        // x already holds the spacing after the previous child; both tests strict.
        if (x > 0 && x + w > maxWidth) {
            y += rowHeight + lineSpacing;
            x = 0;
            rowHeight = 0;
        }
        frames.emplace_back(x, y, w, h);
        x += w + spacing;
        rowHeight = std::max(rowHeight, h);
    }
    return frames;
}

QSizeF flowExtent(const std::vector<QRectF>& frames) {
    double right = 0;
    double bottom = 0;
    for (const QRectF& frame : frames) {
        // Measured from the frames, so the spacing added after a row's last child is not counted.
        right = std::max(right, frame.x() + frame.width());
        bottom = std::max(bottom, frame.y() + frame.height());
    }
    return {right, bottom};
}

FlowLayout::FlowLayout(double spacing, double lineSpacing, QWidget* parent)
    : QLayout(parent), spacing_(spacing), lineSpacing_(lineSpacing) {
    setContentsMargins(0, 0, 0, 0);
}

// The layout owns its items. takeAt removes each one before it is deleted and answers null once
// the list is empty, which ends the loop.
FlowLayout::~FlowLayout() {
    while (QLayoutItem* item = takeAt(0)) delete item;
}

void FlowLayout::addItem(QLayoutItem* item) { items_.append(item); }
int FlowLayout::count() const { return static_cast<int>(items_.size()); }
QLayoutItem* FlowLayout::itemAt(int index) const { return index >= 0 && index < items_.size() ? items_[index] : nullptr; }
QLayoutItem* FlowLayout::takeAt(int index) {
    return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}

std::vector<QSizeF> FlowLayout::sizes() const {
    std::vector<QSizeF> out;
    out.reserve(static_cast<std::size_t>(items_.size()));
    for (const QLayoutItem* item : items_) out.emplace_back(item->sizeHint());
    return out;
}

int FlowLayout::heightForWidth(int width) const {
    const QMargins margins = contentsMargins();
    const double inner = width - margins.left() - margins.right();
    const QSizeF extent = flowExtent(flowFrames(sizes(), spacing_, lineSpacing_, inner));
    // Rounded up so a fractional line spacing cannot cut the last row: two rows of 20 with 2.5
    // between them need 43, not 42.
    return static_cast<int>(std::ceil(extent.height())) + margins.top() + margins.bottom();
}

QSize FlowLayout::sizeHint() const {
    const QMargins margins = contentsMargins();
    // No row can pass an infinite width, so all children stand in one row.
    const QSizeF extent =
        flowExtent(flowFrames(sizes(), spacing_, lineSpacing_, std::numeric_limits<double>::infinity()));
    return QSize(static_cast<int>(std::ceil(extent.width())), static_cast<int>(std::ceil(extent.height()))) +
           QSize(margins.left() + margins.right(), margins.top() + margins.bottom());
}

QSize FlowLayout::minimumSize() const {
    // Children are never squeezed: the narrowest the layout goes is its widest child, each on
    // a row of its own.
    const QMargins margins = contentsMargins();
    const QSizeF extent = flowExtent(flowFrames(sizes(), spacing_, lineSpacing_, 0));
    // The height holds only the margins, because the real one depends on the width and comes from
    // heightForWidth.
    return QSize(static_cast<int>(std::ceil(extent.width())), 0) +
           QSize(margins.left() + margins.right(), margins.top() + margins.bottom());
}

void FlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    const QRect inner = rect.marginsRemoved(contentsMargins());
    const std::vector<QSizeF> measured = sizes();
    const std::vector<QRectF> frames = flowFrames(measured, spacing_, lineSpacing_, inner.width());
    // flowFrames gives one frame per measured item; the smaller count keeps the index within both
    // lists.
    const std::size_t pairs = std::min(frames.size(), static_cast<std::size_t>(items_.size()));
    for (std::size_t i = 0; i < pairs; ++i) {
        const QRectF& frame = frames[i];
        items_[static_cast<qsizetype>(i)]->setGeometry(
            QRect(inner.x() + static_cast<int>(std::lround(frame.x())), inner.y() + static_cast<int>(std::lround(frame.y())),
                  static_cast<int>(std::lround(frame.width())), static_cast<int>(std::lround(frame.height()))));
    }
}

} // namespace vornhale::ui
