#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QColor>
#include <QFont>
#include <QRectF>

#include "Vornhale/UI/Theme.hpp"

class QPainter;

namespace vornhale::ui {

// The glyph in Material Icons that stands for a system symbol name, or none for a name the UI
// does not use.
std::optional<char32_t> symbolCodePoint(std::string_view name);

// Every symbol name the table knows, in table order.
std::vector<std::string> symbolNames();

// The icon font at an em of `size` points.
QFont symbolFont(double size);

// Draws the symbol centred in `rect` at an em of `size` points. An unknown name draws nothing and
// is logged the first time it is asked for. The icon face has a single weight.
void drawSymbol(QPainter& painter, const QRectF& rect, std::string_view name, double size, const QColor& color);

} // namespace vornhale::ui
