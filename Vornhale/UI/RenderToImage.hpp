#pragma once

#include <optional>

#include <QImage>

#include "Vornhale/UI/Theme.hpp"

class QWidget;

namespace vornhale::ui {

// Renders the widget and its children off screen at `devicePixelRatio` device pixels per point,
// laid out at its current size, onto transparency: only what it paints is opaque. With an
// appearance, its window is pinned to it first; without, it renders as its window now is.
QImage renderToImage(QWidget& widget, double devicePixelRatio = 2, std::optional<Appearance> appearance = std::nullopt);

// Draws the widget's children into `image` at its top-left corner as the screen shows them,
// widgets under an opacity effect included.
void renderChildren(QWidget& widget, QImage& image);

} // namespace vornhale::ui
