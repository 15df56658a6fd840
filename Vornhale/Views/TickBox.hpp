#pragma once

#include <QAbstractButton>

#include "Vornhale/Views/Tick.hpp"

namespace vornhale::views {

// A Tick that flips when clicked: a checkable button, seen by assistive technology as an on/off
// control named by its label. While disabled it draws at 0.35 and takes no clicks.
class TickBox : public QAbstractButton {
public:
    TickBox(const QString& label, Tick::Look look, bool on = false, QWidget* parent = nullptr);

    Tick::Look look() const { return look_; }
    void setLook(Tick::Look look);
    // The opacity it draws at now.
    double drawnOpacity() const { return isEnabled() ? 1 : 0.35; }

    QSize sizeHint() const override { return {int(Tick::side), int(Tick::side)}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void describe();

    QString label_;
    Tick::Look look_;
};

} // namespace vornhale::views
