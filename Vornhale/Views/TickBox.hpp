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
    static constexpr double disabledOpacity = 0.35;
    double drawnOpacity() const { return isEnabled() ? 1 : disabledOpacity; }

    QSize sizeHint() const override { return {int(Tick::side), int(Tick::side)}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

    // Its look, in `themed`'s colours, for a widget painting it in its stead with the painter
    // at the box's top-left corner.
    static void paintLook(QPainter& painter, const QWidget& themed, QSize size, bool on, Tick::Look look, bool enabled);

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void describe();

    QString label_;
    Tick::Look look_;
};

} // namespace vornhale::views
