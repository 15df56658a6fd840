#pragma once

#include <QAbstractButton>

#include "Vornhale/UI/ControlPainting.hpp"
#include "Vornhale/UI/Motion.hpp"

namespace vornhale::views {

// The small 34 × 20 switch of a cleanup rule's row, without a label of its own: a checkable
// button named by its label for assistive technology, its knob moving on a spring.
class BareSwitch : public QAbstractButton {
public:
    static constexpr double trackWidth = 34;
    static constexpr double trackHeight = 20;

    BareSwitch(const QString& label, bool on = false, QWidget* parent = nullptr, ui::UiClock& clock = ui::UiClock::shared());

    // Where the knob stands now, in the switch's coordinates.
    QRectF knobRect() const;
    double knobPosition() const { return knob_.value(); }

    QSize sizeHint() const override { return {int(trackWidth), int(trackHeight)}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

    // Its look with the knob at `knob` (0 off, 1 on), in `themed`'s colours, for a widget
    // painting it in its stead with the painter at the switch's top-left corner.
    static void paintLook(QPainter& painter, const QWidget& themed, double knob);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void describe();

    QString label_;
    ui::Animation knob_;
    ui::RepaintWhileMoving repaint_;
};

} // namespace vornhale::views
