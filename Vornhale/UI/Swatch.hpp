#pragma once

#include <QWidget>

#include "Vornhale/UI/BarFill.hpp"

namespace vornhale::ui {

// A bar fill in an 8 × 8 circle beside a legend's text; decorative.
class Swatch : public QWidget {
public:
    static constexpr int side = 8;

    explicit Swatch(BarFill fill, QWidget* parent = nullptr);
    const BarFill& fill() const { return fill_; }

    QSize sizeHint() const override { return {side, side}; }
    // What paintEvent draws, at `topLeft`.
    static void paint(QPainter& painter, QPointF topLeft, const BarFill& fill, Appearance appearance);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    BarFill fill_;
};

} // namespace vornhale::ui
