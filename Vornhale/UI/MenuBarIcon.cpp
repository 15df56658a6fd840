/*
 * Draws the menu-bar icons in code and packs each into a QIcon holding one pixmap per device
 * ratio. The drawing functions work in points within the rectangle they are given and know nothing
 * of pixels. The pulse frames are made by turning the finished idle icon back into an image with
 * iconImage and painting the dot over it at each frame's opacity.
 */
#include "Vornhale/UI/MenuBarIcon.hpp"

#include <cmath>
#include <functional>
#include <numbers>

#include <QPainter>
#include <QPixmap>

#include "Vornhale/UI/TuvellShape.hpp"

namespace vornhale::ui {

namespace {

// An 18-point image at each ratio, drawn in points, as a mask.
QIcon drawnIcon(const std::function<void(QPainter&, const QRectF&)>& draw) {
    QIcon icon;
    for (const int ratio : {1, 2}) {
        const int side = static_cast<int>(menuBarIconSide) * ratio;
        QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
        // Set before the painter opens, so that drawing stays in points: at ratio 2 the image has
        // 36 pixels a side, yet the rectangle is still 18 by 18.
        image.setDevicePixelRatio(ratio);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        draw(painter, QRectF(0, 0, menuBarIconSide, menuBarIconSide));
        painter.end();
        icon.addPixmap(QPixmap::fromImage(image));
    }
    icon.setIsMask(true);
    return icon;
}

void fillDot(QPainter& painter, const QRectF& rect, double alpha) {
    QColor black(Qt::black);
    black.setAlphaF(static_cast<float>(alpha));
    painter.setPen(Qt::NoPen);
    painter.setBrush(black);
    painter.drawEllipse(menuBarDot(rect));
}

} // namespace

// Scales by the shorter side and centres the design box: a rectangle of 36 by 18 at the origin has
// scale 1 and its box starts at x = 9, which puts the dot at (23.1, 0.9).
QRectF menuBarDot(const QRectF& rect) {
    const double s = std::min(rect.width(), rect.height()) / menuBarIconSide;
    const QPointF origin(rect.center().x() - 9 * s, rect.center().y() - 9 * s);
    return {origin.x() + 14.1 * s, origin.y() + 0.9 * s, 3.2 * s, 3.2 * s};
}

void drawFallbackIcon(QPainter& painter, MenuBarIconState state, const QRectF& rect) {
    painter.fillPath(TuvellShape::path(rect), Qt::black);
    if (state == MenuBarIconState::active) fillDot(painter, rect, 1);
}

QIcon menuBarIcon(MenuBarIconState state) {
    return drawnIcon([state](QPainter& painter, const QRectF& rect) { drawFallbackIcon(painter, state, rect); });
}

// A full cosine turn over the frames, so the last leads back into the first without a jump; frame
// 10 gives 0.65 − 0.175 = 0.475.
double pulseAlpha(int frame) { return 0.65 + 0.35 * std::cos(2 * std::numbers::pi * frame / pulseFrameCount); }

const std::vector<QIcon>& pulseFrames() {
    // Built on the first call, which must come after the application object exists because QPixmap
    // needs it.
    static const std::vector<QIcon> frames = [] {
        const QIcon base = menuBarIcon(MenuBarIconState::idle);
        std::vector<QIcon> all;
        for (int i = 0; i < pulseFrameCount; ++i)
            all.push_back(drawnIcon([&](QPainter& painter, const QRectF& rect) {
                // Asks for the base at the ratio of the image being drawn, so each frame copies
                // matching pixels instead of scaling them.
                const double ratio = painter.device()->devicePixelRatioF();
                painter.drawImage(rect, iconImage(base, ratio));
                fillDot(painter, rect, pulseAlpha(i));
            }));
        return all;
    }();
    return frames;
}

QImage iconImage(const QIcon& icon, double devicePixelRatio) {
    const QSize size(static_cast<int>(menuBarIconSide), static_cast<int>(menuBarIconSide));
    QImage image = icon.pixmap(size, devicePixelRatio).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // Makes the image measure its size in points again when it is drawn.
    image.setDevicePixelRatio(devicePixelRatio);
    return image;
}

} // namespace vornhale::ui
