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

double Spinner::turn() const {
    if (clock_.isSettled()) return 0;
    const double turns = (clock_.now() - shownAt_) / period;
    return turns - std::floor(turns);
}

QSize Spinner::sizeHint() const {
    const int side = static_cast<int>(std::ceil(size_));
    return {side, side};
}

void Spinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double line = 1.8;
    painter.translate(size_ / 2, size_ / 2);
    painter.rotate(turn() * 360);
    QPen pen(themeColor(*this, AccentColor()), line);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    const double inset = line / 2;
    const QRectF circle(-size_ / 2 + inset, -size_ / 2 + inset, size_ - 2 * inset, size_ - 2 * inset);
    // From three o'clock clockwise, as the trimmed outline runs; Qt counts angles anticlockwise.
    painter.drawArc(circle, 0, static_cast<int>(-0.7 * 360 * 16));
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
