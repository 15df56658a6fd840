#pragma once

#include <QPainterPath>
#include <QRectF>
#include <QWidget>

#include "Vornhale/UI/Theme.hpp"

class QPainter;

namespace vornhale::ui {

// How a bar segment or a legend swatch is painted: solid in its colour, or a pale tint of it
// crossed by diagonal lines in the colour.
struct BarFill {
    enum class Kind { solid, hatched };
    Kind kind = Kind::solid;
    ThemeColor color{};

    static BarFill solid(const ThemeColor& color) { return {Kind::solid, color}; }
    static BarFill hatched(const ThemeColor& color) { return {Kind::hatched, color}; }
    bool operator==(const BarFill&) const = default;
};

// Paints the fill over the whole rectangle, in the painter's current clip.
void paintBarFill(QPainter& painter, const QRectF& rect, const BarFill& fill, Appearance appearance);

// Fills its whole frame with a bar fill.
class BarFillView : public QWidget {
public:
    explicit BarFillView(BarFill fill, QWidget* parent = nullptr);

    const BarFill& fill() const { return fill_; }
    void setFill(const BarFill& fill);

    // The hatching in `rect`: lines 4 points apart rising to the right at 45 degrees, the first
    // starting one height left of the rectangle so that its lower left corner is covered.
    static QPainterPath stripes(const QRectF& rect);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    BarFill fill_;
};

} // namespace vornhale::ui
