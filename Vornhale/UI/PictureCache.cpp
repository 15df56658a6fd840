/*
 * Keeps one picture in device pixels and calls the draw callback only when pixel size, ratio or
 * appearance differ from it.
 */
#include "Vornhale/UI/PictureCache.hpp"

#include <cmath>

#include <QPainter>

#include "Vornhale/UI/ShapeCut.hpp"

namespace vornhale::ui {

void PictureCache::paint(QPainter& painter, const QRectF& rect, Appearance appearance, const Draw& draw) {
    const double ratio = paintScale(painter);
    // Rounded up so that a fractional edge is kept: 10.2 points at ratio 2 take 21 pixels.
    const QSize pixels(static_cast<int>(std::ceil(rect.width() * ratio)), static_cast<int>(std::ceil(rect.height() * ratio)));
    if (pixels.isEmpty()) return;
    if (picture_.isNull() || picture_.size() != pixels || picture_.devicePixelRatio() != ratio || appearance_ != appearance) {
        picture_ = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
        if (picture_.isNull()) return;
        picture_.setDevicePixelRatio(ratio);
        picture_.fill(Qt::transparent);
        QPainter inside(&picture_);
        // This painter starts at the picture's own corner, so the callback draws from (0, 0), not
        // from the rect's position.
        draw(inside, appearance);
        appearance_ = appearance;
    }
    painter.drawImage(rect.topLeft(), picture_);
}

} // namespace vornhale::ui
