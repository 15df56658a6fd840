#pragma once

#include <QWidget>

#include "Vornhale/UI/Motion.hpp"
#include "Vornhale/UI/Theme.hpp"
#include "Vornhale/UI/UiClock.hpp"

namespace vornhale::ui {

// A thin capsule of progress over a faint track; the done part is never narrower than it is
// high, so 0 shows a dot. A new value moves there linearly over 1 s.
class ProgressLine : public QWidget {
public:
    ProgressLine(double value, ThemeColor color, double height = 4, QWidget* parent = nullptr,
                 UiClock& clock = UiClock::shared());

    double value() const { return animation_.target(); }
    void setValue(double value);
    // The done part's width at the value shown now, in a line `width` wide.
    double doneWidth(double width) const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ThemeColor color_;
    double height_;
    Animation animation_;
    UiTimer frames_;
};

} // namespace vornhale::ui
