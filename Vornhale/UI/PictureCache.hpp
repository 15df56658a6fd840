#pragma once

#include <functional>

#include <QImage>
#include <QRectF>

#include "Vornhale/UI/Theme.hpp"

class QPainter;

namespace vornhale::ui {

// A widget's last picture, painted again while its size, pixel ratio and appearance stay and
// nobody cleared it: rows of bars and marks repaint far more often than what they show changes.
class PictureCache {
public:
    using Draw = std::function<void(QPainter& painter, Appearance appearance)>;

    // Draws `draw`'s picture of `rect` through `painter`, from the cache when it still holds.
    void paint(QPainter& painter, const QRectF& rect, Appearance appearance, const Draw& draw);
    void clear() { picture_ = QImage(); }

private:
    QImage picture_;
    Appearance appearance_ = Appearance::light;
};

} // namespace vornhale::ui
