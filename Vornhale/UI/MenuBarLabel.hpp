#pragma once

#include <functional>

#include <QIcon>
#include <QObject>
#include <QString>

#include "Vornhale/UI/MenuBarIcon.hpp"
#include "Vornhale/UI/UiClock.hpp"

namespace vornhale {
class AppModel;
}

namespace vornhale::ui {

// The process-wide action that opens the main window; empty until the menu-bar item was first
// shown. The application calls it when reopened with no window visible.
std::function<void()>& openMainWindow();

// The menu-bar item's image: idle, active (data moving) or paused, and while data moves with
// motion allowed and nothing paused, the pulse frames one every 0.067 s.
class MenuBarLabel : public QObject {
    Q_OBJECT

public:
    static constexpr double pulseInterval = 0.067;

    // Reduce motion starts as the desktop's portal reports it.
    explicit MenuBarLabel(UiClock& clock = UiClock::shared(), QObject* parent = nullptr);

    void setPaused(bool paused);
    void setTransfersUnderway(bool underway);
    void setReduceMotion(bool reduce);
    // paused and transfers from the model, on the thread that holds the UI.
    void update(const AppModel& model);

    bool pulsing() const;
    int pulseFrame() const { return pulseFrame_; }
    // The still icon's state, or what the pulse stands in for.
    MenuBarIconState state() const;
    QIcon image() const;
    QString accessibleLabel() const { return QStringLiteral("Vornhale"); }

    // The item came on screen: openMainWindow now opens the window "main" through `openWindow`.
    void shown(std::function<void(const QString& identifier)> openWindow);

signals:
    void imageChanged();

private:
    void inputsChanged();

    bool paused_ = false;
    bool underway_ = false;
    bool reduceMotion_ = false;
    bool pulsingNow_ = false;
    int pulseFrame_ = 0;
    UiTimer pulse_;
};

} // namespace vornhale::ui
