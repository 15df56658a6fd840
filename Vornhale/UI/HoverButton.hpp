#pragma once

#include <QAbstractButton>

#include "Vornhale/UI/ControlPainting.hpp"
#include "Vornhale/UI/Motion.hpp"

namespace vornhale::ui {

// A button whose fill follows whether it is active (enabled and under the mouse or down),
// easing over 0.12 s; a disabled one is never active, wherever the pointer is.
class HoverButton : public QAbstractButton {
public:
    explicit HoverButton(QWidget* parent = nullptr);
    bool isActive() const;

protected:
    // 0 at the resting fill, 1 at the active one, on the way between while it eases.
    double activeShare() const { return fill_.value(); }

    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void activityChanged();

    bool hovering_ = false;
    bool shownActive_ = false;
    Animation fill_;
    RepaintWhileMoving repaint_;
};

} // namespace vornhale::ui
