#pragma once

#include <memory>

#include <QColor>
#include <QImage>
#include <QWidget>

#include "Vornhale/UI/Theme.hpp"
#include "Vornhale/UI/UiClock.hpp"

namespace vornhale::ui::test {

// The shared UI clock held still for a test and given back to real time after it.
class ManualClock {
public:
    ManualClock() { UiClock::shared().setMode(UiClock::Mode::manual); }
    ~ManualClock() { UiClock::shared().setMode(UiClock::Mode::real); }
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;
    void advance(double seconds) { UiClock::shared().advance(seconds); }
};

// A top-level window on the offscreen platform, shown, active and exposed.
std::unique_ptr<QWidget> shownWindow(int width, int height);
void showAndActivate(QWidget& window);

// What `top` at `opacity` gives painted over `bottom`, as the painter composes it.
QColor over(const QColor& bottom, const QColor& top);
QColor atOpacity(const QColor& colour, double opacity);

// Whether some pixel of the image lies within `tolerance` of the colour (alpha included).
bool anyPixelNear(const QImage& image, const QColor& colour, int tolerance = 6);

} // namespace vornhale::ui::test
