/*
 * Puts the Tick drawing on a checkable button. Toggles and tooltip changes pass through
 * describe(), which hands the state to accessibility, while painting goes through the static
 * paintLook().
 */
#include "Vornhale/Views/TickBox.hpp"

#include <QEvent>
#include <QPainter>

#include "Vornhale/UI/Accessibility.hpp"

namespace vornhale::views {

using namespace ui;

TickBox::TickBox(const QString& label, Tick::Look look, bool on, QWidget* parent)
    : QAbstractButton(parent), label_(label), look_(look) {
    setCheckable(true);
    setChecked(on);
    setText(label);
    setFocusPolicy(Qt::TabFocus);
    setFixedSize(sizeHint());
    // Connected after setChecked(on), so a box that starts on does not run this; describe() below
    // announces the starting state.
    connect(this, &QAbstractButton::toggled, this, [this] {
        describe();
        update();
    });
    describe();
}

void TickBox::setLook(Tick::Look look) {
    if (look == look_) return;
    look_ = look;
    update();
}

void TickBox::describe() {
    setAccessibility(*this, {.label = label_, .help = toolTip(), .role = AccessibleRole::checkBox,
                             .checked = isChecked()});
}

void TickBox::changeEvent(QEvent* event) {
    QAbstractButton::changeEvent(event);
    if (event->type() == QEvent::EnabledChange) update();
    if (event->type() == QEvent::ToolTipChange) describe();
}

void TickBox::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintLook(painter, *this, size(), isChecked(), look_, isEnabled());
}

void TickBox::paintLook(QPainter& painter, const QWidget& themed, QSize size, bool on, Tick::Look look, bool enabled) {
    // This replaces the painter's opacity and leaves it set on return; a caller that paints more
    // afterwards sets its own.
    painter.setOpacity(enabled ? 1 : disabledOpacity);
    Tick::paint(painter, themed, QRect(QPoint(0, 0), size), on, look, "checkmark");
}

} // namespace vornhale::views
