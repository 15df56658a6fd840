#pragma once

// What the window benchmarks share: the best of a few timed runs, and a widget laid out and
// painted as an 880 × 600 window at device pixel ratio 2.

#include <algorithm>
#include <chrono>
#include <functional>

#include <QImage>
#include <QLayout>
#include <QWidget>

namespace vornhale::bench {

// The best of a few runs: the least disturbed by the rest of the machine.
inline double bestOf(const std::function<void()>& body, int runs = 5) {
    double least = 1e9;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        body();
        least = std::min(least, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return least;
}

inline void paintWindow(QWidget& widget) {
    widget.resize(880, 600);
    if (widget.layout()) widget.layout()->activate();
    QImage image(880 * 2, 600 * 2, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(2);
    image.fill(Qt::transparent);
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
}

} // namespace vornhale::bench
