/*
 * Paints one named symbol inside a fixed square widget. set() returns early when nothing differs,
 * otherwise it schedules a repaint, and paintEvent() resolves the theme colour anew against the
 * widget.
 */
#include "Vornhale/Views/SymbolMark.hpp"

#include <cmath>

#include <QPainter>

#include "Vornhale/UI/Accessibility.hpp"
#include "Vornhale/UI/ControlPainting.hpp"
#include "Vornhale/UI/Symbols.hpp"

namespace vornhale::views {

SymbolMark::SymbolMark(std::string symbol, ui::ThemeColor color, double size, QWidget* parent)
    : QWidget(parent), symbol_(std::move(symbol)), color_(std::move(color)), size_(size) {
    // Rounded up to a whole side after adding 2: size 12.5 gives ceil(14.5) = 15.
    const int side = static_cast<int>(std::ceil(size + 2));
    setFixedSize(side, side);
    ui::setAccessibility(*this, {.hidden = true});
}

void SymbolMark::set(std::string symbol, ui::ThemeColor color) {
    if (symbol == symbol_ && color == color_) return;
    symbol_ = std::move(symbol);
    color_ = std::move(color);
    update();
}

void SymbolMark::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    ui::drawSymbol(painter, QRectF(rect()), symbol_, size_, ui::themeColor(*this, color_));
}

} // namespace vornhale::views
