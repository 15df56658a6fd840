/*
 * Drives a button's highlight from hover, press and enabled state. Every such event ends in
 * activityChanged, which compares the combined state with the one last shown and, on a change,
 * fades fill_ between 0 and 1.
 */
#include "Vornhale/UI/HoverButton.hpp"

#include <QEvent>

namespace vornhale::ui {

HoverButton::HoverButton(QWidget* parent) : QAbstractButton(parent), fill_(Motion::easeOut(0.12)), repaint_(*this) {
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(this, &QAbstractButton::pressed, this, [this] { activityChanged(); });
    connect(this, &QAbstractButton::released, this, [this] { activityChanged(); });
}

bool HoverButton::isActive() const { return isEnabled() && (hovering_ || isDown()); }

void HoverButton::enterEvent(QEnterEvent* event) {
    hovering_ = true;
    activityChanged();
    QAbstractButton::enterEvent(event);
}

void HoverButton::leaveEvent(QEvent* event) {
    hovering_ = false;
    activityChanged();
    QAbstractButton::leaveEvent(event);
}

void HoverButton::changeEvent(QEvent* event) {
    // Disabling under the pointer fades the highlight out, while hovering_ stays set so enabling
    // brings it back.
    if (event->type() == QEvent::EnabledChange) activityChanged();
    QAbstractButton::changeEvent(event);
}

void HoverButton::activityChanged() {
    const bool active = isActive();
    // Pressing while hovered stays active, so the fade is not restarted.
    if (active == shownActive_) return;
    shownActive_ = active;
    fill_.animateTo(active ? 1 : 0);
    repaint_.kick([this] { return fill_.isRunning(); });
}

} // namespace vornhale::ui
