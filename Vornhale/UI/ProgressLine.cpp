/*
 * Paints a progress value as one capsule over another and slides it to each new value. setValue
 * gives the animation a new target and starts a frame timer, each tick asks for a repaint, and
 * paintEvent reads the value the animation has reached by then. Accessibility is told the target
 * at once.
 */
#include "Vornhale/UI/ProgressLine.hpp"

#include <algorithm>
#include <cmath>

#include <QPainter>
#include <QPainterPath>

#include "Vornhale/UI/Accessibility.hpp"
#include "Vornhale/UI/Appearance.hpp"
#include "Vornhale/UI/ShapeCut.hpp"
#include "Vornhale/UI/TextFormatting.hpp"

namespace vornhale::ui {

namespace {

constexpr double frameInterval = 1.0 / 60;
constexpr double trackOpacity = 0.08;

void fillCapsule(QPainter& painter, const QRectF& rect, const QColor& color) { painter.fillPath(capsulePath(rect), color); }

} // namespace

ProgressLine::ProgressLine(double value, ThemeColor color, double height, QWidget* parent, UiClock& clock)
    : QWidget(parent), color_(std::move(color)), height_(height), animation_(Motion::linear(1), clock),
      frames_([this] {
          // Repaint comes before the check, so the tick that finds the animation over still paints
          // its final value.
          update();
          if (!animation_.isRunning()) frames_.stop();
      }, clock) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    animation_.setValue(value);
    setAccessibility(*this, {.value = QString::fromStdString(percentText(value)), .combined = true});
}

void ProgressLine::setValue(double value) {
    // Compared with the target, not the value shown, so repeating a value in mid-slide does not
    // restart the slide.
    if (value == animation_.target()) return;
    animation_.animateTo(value);
    setAccessibility(*this, {.value = QString::fromStdString(percentText(value)), .combined = true});
    if (animation_.isRunning()) frames_.start(frameInterval, true);
    update();
}

double ProgressLine::doneWidth(double width) const {
    const double f = std::clamp(animation_.value(), 0.0, 1.0);
    return std::max(width * f, height_);
}

QSize ProgressLine::sizeHint() const { return {200, static_cast<int>(std::ceil(height_))}; }

void ProgressLine::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const Appearance appearance = appearanceOf(*this);
    const double w = width();
    QColor track = Ink().resolved(appearance);
    track.setAlphaF(static_cast<float>(trackOpacity));
    fillCapsule(painter, QRectF(0, 0, w, height_), track);
    fillCapsule(painter, QRectF(0, 0, doneWidth(w), height_), color_.resolved(appearance));
}

} // namespace vornhale::ui
