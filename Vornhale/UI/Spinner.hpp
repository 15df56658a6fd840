#pragma once

#include <QWidget>

class QPainter;

#include "Vornhale/UI/UiClock.hpp"

namespace vornhale::ui {

// 70 % of a circle in AccentColor turning once per 0.9 s on the UI clock, from 0 each time it
// is shown; hidden from accessibility.
class Spinner : public QWidget {
public:
    explicit Spinner(double size, QWidget* parent = nullptr, UiClock& clock = UiClock::shared());

    // The share of a turn it stands at now, 0 ... 1.
    double turn() const;
    // The share of a turn a spinner shown at `shownAt` stands at now.
    static double turnSince(const UiClock& clock, double shownAt);

    QSize sizeHint() const override;

    // The arc at `turn` in a square of `size` at `topLeft`, in the appearance of `widget`'s
    // window: for a view that draws a spinner among its own painting.
    static void paint(QPainter& painter, const QWidget& widget, const QPointF& topLeft, double size, double turn);

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    double size_;
    UiClock& clock_;
    double shownAt_;
    UiTimer frames_;
};

} // namespace vornhale::ui
