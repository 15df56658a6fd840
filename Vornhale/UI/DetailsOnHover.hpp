#pragma once

#include <functional>
#include <memory>

#include <QObject>
#include <QPointer>
#include <QWidget>

#include "Vornhale/UI/UiClock.hpp"

namespace vornhale::ui {

// Shows details in a popover below a widget once the pointer has rested 0.4 s on it (or within
// 6 points above or below it) and closes it as soon as the pointer leaves. A press anywhere
// but in the popover closes it too; it then opens again only after the pointer has left and
// come back. Owned by the widget it watches.
class DetailsOnHover : public QObject {
public:
    using Details = std::function<std::unique_ptr<QWidget>()>;

    static constexpr double wait = 0.4;
    static constexpr double reach = 6;

    // `details` builds the popover's content each time it opens.
    DetailsOnHover(QWidget& target, Details details, UiClock& clock = UiClock::shared());
    ~DetailsOnHover() override;

    bool hovering() const { return hovering_; }
    bool shown() const { return shown_; }
    // The open popover's window, or none.
    QWidget* popover() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setHovering(bool hovering);
    void setShown(bool shown);
    bool pointerInside(QPointF global) const;

    QPointer<QWidget> target_;
    Details details_;
    UiTimer timer_;
    bool hovering_ = false;
    bool shown_ = false;
    std::unique_ptr<QWidget> popover_;
};

} // namespace vornhale::ui
