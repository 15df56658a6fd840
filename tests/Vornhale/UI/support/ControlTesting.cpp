/*
 * Gives tests a top-level window to fill and the colours to expect in it. The window from
 * shownWindow is still hidden, so a test can put its controls in before showAndActivate.
 */
#include "ControlTesting.hpp"

#include <QApplication>
#include <QPainter>
#include <QTest>

#include "ImageReading.hpp"

namespace vornhale::ui::test {

std::unique_ptr<QWidget> shownWindow(int width, int height) {
    auto window = std::make_unique<QWidget>();
    window->resize(width, height);
    return window;
}

void showAndActivate(QWidget& window) {
    window.show();
    window.activateWindow();
    (void)QTest::qWaitForWindowExposed(&window);
    (void)QTest::qWaitForWindowActive(&window);
    QApplication::processEvents();
}

// Both colours go over a transparent pixel, so the alpha of the bottom one counts too. Black at
// half alpha over opaque white gives a grey of about 127.
QColor over(const QColor& bottom, const QColor& top) {
    QImage pixel(1, 1, QImage::Format_ARGB32_Premultiplied);
    pixel.fill(Qt::transparent);
    QPainter painter(&pixel);
    painter.fillRect(0, 0, 1, 1, bottom);
    painter.fillRect(0, 0, 1, 1, top);
    painter.end();
    return pixel.pixelColor(0, 0);
}

// Multiplies the alpha already there: 0.5 at opacity 0.5 becomes 0.25.
QColor atOpacity(const QColor& colour, double opacity) {
    QColor faded = colour;
    faded.setAlphaF(static_cast<float>(colour.alphaF() * opacity));
    return faded;
}

bool anyPixelNear(const QImage& image, const QColor& colour, int tolerance) {
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (coloursNear(image.pixelColor(x, y), colour, tolerance)) return true;
    return false;
}

} // namespace vornhale::ui::test
