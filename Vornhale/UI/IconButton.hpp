#pragma once

#include <string>

#include "Vornhale/UI/HoverButton.hpp"

namespace vornhale::ui {

struct IconButtonStyle {
    bool filled = false;
    double size = 28; // width and height of the circle
    bool operator==(const IconButtonStyle&) const = default;
};

// A round button showing only its symbol; its label is its accessible name. Clear until active
// when not filled; 0.4 while disabled.
class IconButton : public HoverButton {
public:
    IconButton(const QString& label, std::string symbol, IconButtonStyle style = {}, QWidget* parent = nullptr);

    IconButtonStyle buttonStyle() const { return style_; }
    const std::string& symbol() const { return symbol_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    // Its look at `active` (0 at rest), in `themed`'s colours, for a widget painting it in its
    // stead with the painter at the button's top-left corner.
    static void paintLook(QPainter& painter, const QWidget& themed, const std::string& symbol, IconButtonStyle style,
                          bool enabled, double active = 0);
    static QSize sizeFor(IconButtonStyle style);

protected:
    bool hitButton(const QPoint& position) const override;
    void paintEvent(QPaintEvent* event) override;

private:
    std::string symbol_;
    IconButtonStyle style_;
};

} // namespace vornhale::ui
