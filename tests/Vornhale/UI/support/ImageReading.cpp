/*
 * Reads rendered images back as colours and bounds, and compares them. pixelAt and opaqueBounds
 * convert between points and pixels by the image's device pixel ratio, while farthestApart reports
 * its place in pixels.
 */
#include "ImageReading.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace vornhale::ui::test {

QColor pixelAt(const QImage& image, QPointF point) {
    const double ratio = image.devicePixelRatio();
    // Floor picks the pixel that covers the point: at ratio 2, x 10.3 reads column 20. A bare cast
    // would turn -0.2 into column 0, where floor gives -1 and so the transparent answer below.
    const int x = static_cast<int>(std::floor(point.x() * ratio));
    const int y = static_cast<int>(std::floor(point.y() * ratio));
    if (!image.valid(x, y)) return QColor(0, 0, 0, 0);
    return image.pixelColor(x, y).toRgb();
}

QRectF opaqueBounds(const QImage& image) {
    int left = image.width();
    int top = image.height();
    int right = -1;
    int bottom = -1;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) > 0) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
    // Still -1 only when no pixel had any alpha.
    if (right < 0) return {};
    const double ratio = image.devicePixelRatio();
    // Both edges are inclusive, hence the added 1: columns 4 to 9 at ratio 2 start at 2 points and
    // are 3 wide.
    return {left / ratio, top / ratio, (right - left + 1) / ratio, (bottom - top + 1) / ratio};
}

bool coloursNear(const QColor& seen, const QColor& wanted, int tolerance) {
    // Compared as they are stored, premultiplied: at low alpha the unpremultiplied channels of
    // a pixel are only a few steps apart and read far from the colour drawn.
    const QRgb a = qPremultiply(seen.rgba());
    const QRgb b = qPremultiply(wanted.rgba());
    return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
           std::abs(qBlue(a) - qBlue(b)) <= tolerance && std::abs(qAlpha(a) - qAlpha(b)) <= tolerance;
}

Apart farthestApart(const QImage& one, const QImage& other) {
    Apart apart;
    for (int y = 0; y < std::min(one.height(), other.height()); ++y)
        for (int x = 0; x < std::min(one.width(), other.width()); ++x) {
            const QRgb a = one.pixel(x, y);
            const QRgb b = other.pixel(x, y);
            const int most = std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                       std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
            // Strictly greater, so on a tie the first pixel, row by row, is kept; equal images
            // leave the default of 0.
            if (most > apart.most) apart = {most, QPoint(x, y)};
        }
    return apart;
}

} // namespace vornhale::ui::test
