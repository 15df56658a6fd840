#pragma once

#include <string>

#include <QWidget>

#include "Vornhale/UI/Theme.hpp"

namespace vornhale::views {

// A symbol drawn at `size` points in a theme colour, both changeable; decorative, so hidden
// from accessibility.
class SymbolMark : public QWidget {
public:
    SymbolMark(std::string symbol, ui::ThemeColor color, double size, QWidget* parent = nullptr);
    const std::string& symbol() const { return symbol_; }
    void set(std::string symbol, ui::ThemeColor color);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string symbol_;
    ui::ThemeColor color_;
    double size_;
};

} // namespace vornhale::views
