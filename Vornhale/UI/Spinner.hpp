#pragma once

#include <QWidget>

#include "Vornhale/UI/UiClock.hpp"

namespace vornhale::ui {

// 70 % of a circle in AccentColor turning once per 0.9 s on the UI clock, from 0 each time it
// is shown; hidden from accessibility.
class Spinner : public QWidget {
public:
    explicit Spinner(double size, QWidget* parent = nullptr, UiClock& clock = UiClock::shared());

    // The share of a turn it stands at now, 0 ... 1.
    double turn() const;

    QSize sizeHint() const override;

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
