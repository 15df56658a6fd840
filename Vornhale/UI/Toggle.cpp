/*
 * Builds a checkable row that paints its own switch or tick box over an empty placeholder widget,
 * which the layout positions. The button's checked state leads: a change reaches stateChanged
 * through the toggled signal, which renews the accessible state and then sends the knob sliding or
 * sets it at once. Painting takes the place from the placeholder and the switch's look from the
 * knob's value.
 */
#include "Vornhale/UI/Toggle.hpp"

#include <QBoxLayout>
#include <QPainter>
#include <QSpacerItem>

#include "Vornhale/UI/Accessibility.hpp"
#include "Vornhale/UI/Symbols.hpp"

namespace vornhale::ui {

namespace {

constexpr double trackWidth = 34;
constexpr double trackHeight = 20;
constexpr double knobInset = 2;
constexpr double tickSide = 18;

// Holds the switch's or the tick box's place in the row; the row paints it.
QWidget* markPlace(QSize size) {
    // Made without a parent; adding it to the row's layout gives it to the toggle, which then
    // deletes it with its other children.
    auto* place = new QWidget;
    place->setFixedSize(size);
    place->setAttribute(Qt::WA_TransparentForMouseEvents);
    return place;
}

void letClicksThrough(QWidget& widget) {
    widget.setAttribute(Qt::WA_TransparentForMouseEvents);
    // findChildren searches all levels, so nested widgets are marked as well as direct children.
    for (QWidget* inside : widget.findChildren<QWidget*>()) inside->setAttribute(Qt::WA_TransparentForMouseEvents);
}

} // namespace

Toggle::Toggle(QWidget* label, const QString& accessibleLabel, ToggleStyle style, bool on, QWidget* parent)
    : QAbstractButton(parent), style_(style), label_(label), accessibleLabel_(accessibleLabel),
      knob_(Motion::spring(0.18)), repaint_(*this) {
    setCheckable(true);
    // Set before toggled is connected, so the starting state does not run stateChanged; the knob
    // is put at its end directly, without a slide.
    setChecked(on);
    knob_.setValue(on ? 1 : 0);
    // Tab can reach the control, while a click does not take the focus from another widget.
    setFocusPolicy(Qt::TabFocus);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    const bool isSwitch = std::holds_alternative<SwitchStyle>(style_);
    if (isSwitch) {
        mark_ = markPlace(QSize(static_cast<int>(trackWidth), static_cast<int>(trackHeight)));
        row->setSpacing(12);
        // Without a label the switch stands alone. The layout sets no spacing beside a spacer, so
        // its 8 points take one of the two gaps of 12 too.
        if (label_) {
            row->addWidget(label_, 0, Qt::AlignVCenter);
            row->addSpacerItem(new QSpacerItem(8 + 12, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
        }
        row->addWidget(mark_, 0, Qt::AlignVCenter);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    } else {
        mark_ = markPlace(QSize(static_cast<int>(tickSide), static_cast<int>(tickSide)));
        row->setSpacing(10);
        row->addWidget(mark_, 0, Qt::AlignVCenter);
        if (label_) row->addWidget(label_, 0, Qt::AlignVCenter);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    if (label_) letClicksThrough(*label_);
    connect(this, &QAbstractButton::toggled, this, [this] { stateChanged(); });
    setAccessibility(*this, {.label = accessibleLabel_, .role = AccessibleRole::checkBox, .checked = on, .combined = true});
    resize(sizeHint());
}

QRectF Toggle::markRect() const {
    // A pending layout would leave the placeholder with old geometry, so it is carried out before
    // the position is read.
    if (QLayout* row = layout()) row->activate();
    return QRectF(mark_->geometry());
}

QRectF Toggle::knobRect() const {
    const QRectF track = markRect();
    // The disc is 20 - 2 × 2 = 16 wide and travels 34 - 2 × 2 - 16 = 14, so on a track starting at
    // x 0 its left edge runs from 2 to 16. paintSwitchLook does the same sums, and the two have to
    // agree.
    const double side = trackHeight - 2 * knobInset;
    const double travel = trackWidth - 2 * knobInset - side;
    return {track.left() + knobInset + travel * knob_.value(), track.top() + knobInset, side, side};
}

// QAbstractButton calls this on a click; setChecked then emits toggled, so user clicks and state
// changes made in code share the path through stateChanged.
void Toggle::nextCheckState() { setChecked(!isChecked()); }

void Toggle::stateChanged() {
    setAccessibility(*this, {.label = accessibleLabel_, .role = AccessibleRole::checkBox, .checked = isChecked(),
                             .combined = true});
    if (std::holds_alternative<SwitchStyle>(style_)) {
        knob_.animateTo(isChecked() ? 1 : 0);
        repaint_.kick([this] { return knob_.isRunning(); });
    } else {
        // The tick look has no states in between, so the value jumps and one repaint is enough.
        knob_.setValue(isChecked() ? 1 : 0);
        update();
    }
}

void Toggle::setOpacity(double opacity) {
    if (opacity == opacity_) return;
    opacity_ = opacity;
    update();
}

void Toggle::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Fading the finished picture as a whole keeps the track from showing through the knob where
    // they overlap.
    paintAsLayer(painter, size(), opacity_, [this](QPainter& layer) {
        layer.setRenderHint(QPainter::Antialiasing);
        if (std::holds_alternative<SwitchStyle>(style_)) paintSwitch(layer);
        else paintTick(layer);
    });
}

void Toggle::paintSwitch(QPainter& painter) { paintSwitchLook(painter, *this, markRect(), knob_.value()); }

void Toggle::paintSwitchLook(QPainter& painter, const QWidget& themed, const QRectF& track, double knob) {
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // The mix follows the knob's position, not the checked state, so the track's colour changes in
    // step with the slide.
    painter.setBrush(mixedColor(themeColor(themed, Ink(), 0.16), themeColor(themed, AccentColor()), knob));
    painter.drawRoundedRect(track, trackHeight / 2, trackHeight / 2);
    const double side = trackHeight - 2 * knobInset;
    const double travel = trackWidth - 2 * knobInset - side;
    QPainterPath disc;
    disc.addEllipse(QRectF(track.left() + knobInset + travel * knob, track.top() + knobInset, side, side));
    // Painted before the disc, which then covers the middle and leaves only the shadow's rim in
    // view.
    paintShadow(painter, disc, QColor(0, 0, 0, 46), 1.5, QPointF(0, 1));
    painter.fillPath(disc, Qt::white);
}

void Toggle::paintTick(QPainter& painter) {
    const QRectF box = markRect();
    if (isChecked()) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(themeColor(*this, AccentFill()));
        painter.drawEllipse(box);
        drawSymbol(painter, box, "checkmark", 9, themeColor(*this, OnAccent()));
    } else {
        painter.setPen(QPen(themeColor(*this, Ink(), 0.25), 1.5));
        painter.setBrush(Qt::NoBrush);
        // A pen is centred on its path, so drawing the ring in by half of 1.5 keeps the whole
        // stroke within the box.
        painter.drawEllipse(box.adjusted(0.75, 0.75, -0.75, -0.75));
    }
}

} // namespace vornhale::ui
