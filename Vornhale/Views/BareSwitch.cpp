/*
 * Turns a checkable button into an animated switch: a change of the checked state updates the
 * accessible description, sends the knob's spring towards 0 or 1 and keeps repaints coming while
 * it runs, and painting draws the position the spring has reached.
 */
#include "Vornhale/Views/BareSwitch.hpp"

#include <QPainter>

#include "Vornhale/UI/Accessibility.hpp"
#include "Vornhale/UI/Toggle.hpp"

namespace vornhale::views {

using namespace ui;

namespace {

constexpr double knobInset = 2;

QRectF knobAt(double position) {
    const double side = BareSwitch::trackHeight - 2 * knobInset;
    // With a track of 34 × 20 the knob is 16 wide and travels 14, so its left edge goes from 2 at
    // position 0 to 16 at position 1.
    const double travel = BareSwitch::trackWidth - 2 * knobInset - side;
    return {knobInset + travel * position, knobInset, side, side};
}

} // namespace

BareSwitch::BareSwitch(const QString& label, bool on, QWidget* parent, UiClock& clock)
    : QAbstractButton(parent), label_(label), knob_(Motion::spring(0.18), clock), repaint_(*this, clock) {
    setCheckable(true);
    setChecked(on);
    setText(label);
    knob_.setValue(on ? 1 : 0);
    setFocusPolicy(Qt::TabFocus);
    setFixedSize(sizeHint());
    // Connected only after setChecked above, so a switch created on starts in place instead of
    // sliding there.
    connect(this, &QAbstractButton::toggled, this, [this](bool now) {
        describe();
        knob_.animateTo(now ? 1 : 0);
        repaint_.kick([this] { return knob_.isRunning(); });
    });
    describe();
}

void BareSwitch::describe() {
    setAccessibility(*this, {.label = label_, .role = AccessibleRole::checkBox, .checked = isChecked()});
}

QRectF BareSwitch::knobRect() const { return knobAt(knob_.value()); }

void BareSwitch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintLook(painter, *this, knob_.value());
}

void BareSwitch::paintLook(QPainter& painter, const QWidget& themed, double position) {
    Toggle::paintSwitchLook(painter, themed, QRectF(0, 0, trackWidth, trackHeight), position);
}

} // namespace vornhale::views
