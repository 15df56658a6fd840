#pragma once

#include <QPalette>

#include "Vornhale/UI/Theme.hpp"

class QWidget;

namespace vornhale::ui {

// The theme's colours as a palette for stock widgets, alike for the active and inactive window.
QPalette themePalette(Appearance appearance);

// Gives a stock widget inside a component the Fusion style and the theme palette of its window's
// appearance; the palette follows every later change of appearance and of window.
void useThemePalette(QWidget& stock);
bool usesThemePalette(const QWidget& widget);
// Sets the palette for the widget's appearance now.
void applyThemePalette(QWidget& stock);

} // namespace vornhale::ui
