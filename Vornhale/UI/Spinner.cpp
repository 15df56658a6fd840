/*
 * Draws an arc whose angle comes from the time since it was shown, not from a count of frames, so
 * a late frame does not slow the turning. Showing restarts that time and the frame ticks, which
 * only ask for a repaint; hiding stops them. The static methods let another widget paint the same
 * arc from a start time of its own.
 */
#include "Vornhale/UI/Spinner.hpp"

#include <cmath>

#include <QPainter>

#include "Vornhale/UI/Accessibility.hpp"
#include "Vornhale/UI/ControlPainting.hpp"

namespace vornhale::ui {

namespace {
constexpr double period = 0.9;
}

Spinner::Spinner(double size, QWidget* parent, UiClock& clock)
    : QWidget(parent), size_(size), clock_(clock), shownAt_(clock.now()), frames_([this] { update(); }, clock) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAccessibility(*this, {.hidden = true});
    resize(sizeHint());
}

double Spinner::turn() const { return turnSince(clock_, shownAt_); }

double Spinner::turnSince(const UiClock& clock, double shownAt) {
    // A settled clock gives a still arc at angle 0.
    if (clock.isSettled()) return 0;
    const double turns = (clock.now() - shownAt) / period;
    // Keeps the fraction: after 2.25 s, 2.25 / 0.9 = 2.5 turns, so 0.5.
    return turns - std::floor(turns);
}

QSize Spinner::sizeHint() const {
    const int side = static_cast<int>(std::ceil(size_));
    return {side, side};
}

void Spinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paint(painter, *this, QPointF(0, 0), size_, turn());
}

void Spinner::paint(QPainter& painter, const QWidget& widget, const QPointF& topLeft, double size, double turn) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const double line = 1.8;
    painter.translate(topLeft.x() + size / 2, topLeft.y() + size / 2);
    painter.rotate(turn * 360);
    QPen pen(themeColor(widget, AccentColor()), line);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    const double inset = line / 2;
    // Inset by half the pen so the stroke stays within size. The arc spans 0.7 * 360 = 252
    // degrees, passed in sixteenths of a degree.
    const QRectF circle(-size / 2 + inset, -size / 2 + inset, size - 2 * inset, size - 2 * inset);
    // From three o'clock clockwise, as the trimmed outline runs; Qt counts angles anticlockwise.
    painter.drawArc(circle, 0, static_cast<int>(-0.7 * 360 * 16));
    painter.restore();
}

void Spinner::showEvent(QShowEvent* event) {
    shownAt_ = clock_.now();
    frames_.start(1.0 / 60, true);
    QWidget::showEvent(event);
}

void Spinner::hideEvent(QHideEvent* event) {
    frames_.stop();
    QWidget::hideEvent(event);
}

} // namespace vornhale::ui
