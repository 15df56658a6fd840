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

protected:
    bool hitButton(const QPoint& position) const override;
    void paintEvent(QPaintEvent* event) override;

private:
    void paintFace(QPainter& painter);

    std::string symbol_;
    IconButtonStyle style_;
};

} // namespace vornhale::ui
