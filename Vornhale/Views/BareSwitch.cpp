#include "Vornhale/Views/BareSwitch.hpp"

#include <QPainter>

#include "Vornhale/UI/Accessibility.hpp"

namespace vornhale::views {

using namespace ui;

namespace {

constexpr double knobInset = 2;

} // namespace

BareSwitch::BareSwitch(const QString& label, bool on, QWidget* parent, UiClock& clock)
    : QAbstractButton(parent), label_(label), knob_(Motion::spring(0.18), clock), repaint_(*this, clock) {
    setCheckable(true);
    setChecked(on);
    setText(label);
    knob_.setValue(on ? 1 : 0);
    setFocusPolicy(Qt::TabFocus);
    setFixedSize(sizeHint());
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

QRectF BareSwitch::knobRect() const {
    const double side = trackHeight - 2 * knobInset;
    const double travel = trackWidth - 2 * knobInset - side;
    return {knobInset + travel * knob_.value(), knobInset, side, side};
}

void BareSwitch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(mixedColor(themeColor(*this, Ink(), 0.16), themeColor(*this, AccentColor()), knob_.value()));
    painter.drawRoundedRect(QRectF(0, 0, trackWidth, trackHeight), trackHeight / 2, trackHeight / 2);
    QPainterPath knob;
    knob.addEllipse(knobRect());
    paintShadow(painter, knob, QColor(0, 0, 0, 46), 1.5, QPointF(0, 1));
    painter.fillPath(knob, Qt::white);
}

} // namespace vornhale::views
