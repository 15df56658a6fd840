/*
 * Turns three inputs (paused, transfers underway, reduced motion) into the menu-bar image. The
 * setters drop values that change nothing and send the rest to inputsChanged, which runs or stops
 * the pulse timer. The image itself is not stored: imageChanged tells listeners to ask for it
 * again.
 */
#include "Vornhale/UI/MenuBarLabel.hpp"

#include "Vornhale/Model/AppModel.hpp"
#include "Vornhale/UI/Appearance.hpp"

namespace vornhale::ui {

// Calling the action while it is still empty throws std::bad_function_call, so test it first.
std::function<void()>& openMainWindow() {
    static std::function<void()> action;
    return action;
}

MenuBarLabel::MenuBarLabel(UiClock& clock, QObject* parent)
    : QObject(parent), pulse_([this] {
          pulseFrame_ = (pulseFrame_ + 1) % pulseFrameCount;
          emit imageChanged();
      }, clock) {
    // As the portal reads now; the owner passes on later changes with setReduceMotion.
    reduceMotion_ = prefersReducedMotion();
}

void MenuBarLabel::setPaused(bool paused) {
    if (paused == paused_) return;
    paused_ = paused;
    inputsChanged();
}

void MenuBarLabel::setTransfersUnderway(bool underway) {
    if (underway == underway_) return;
    underway_ = underway;
    inputsChanged();
}

void MenuBarLabel::setReduceMotion(bool reduce) {
    if (reduce == reduceMotion_) return;
    reduceMotion_ = reduce;
    inputsChanged();
}

void MenuBarLabel::update(const AppModel& model) {
    // Held over both reads, so the two values belong to the same moment; slots connected directly
    // to imageChanged run with it held.
    std::lock_guard hold(model.mainThread());
    setPaused(model.config().paused);
    setTransfersUnderway(!model.transfers().empty());
}

bool MenuBarLabel::pulsing() const { return !paused_ && underway_ && !reduceMotion_; }

MenuBarIconState MenuBarLabel::state() const {
    // Paused wins over transfers underway.
    if (paused_) return MenuBarIconState::paused;
    return underway_ ? MenuBarIconState::active : MenuBarIconState::idle;
}

QIcon MenuBarLabel::image() const {
    if (pulsing()) return pulseFrames()[static_cast<std::size_t>(pulseFrame_)];
    return menuBarIcon(state());
}

void MenuBarLabel::shown(std::function<void(const QString& identifier)> openWindow) {
    openMainWindow() = [openWindow = std::move(openWindow)] { openWindow(QStringLiteral("main")); };
}

void MenuBarLabel::inputsChanged() {
    // The pulse starts afresh only when pulsing turns on or off; either way from frame 0.
    const bool pulsing = this->pulsing();
    // Transfers starting while paused leave pulsing false, so the timer is not touched.
    if (pulsing != pulsingNow_) {
        pulsingNow_ = pulsing;
        pulse_.stop();
        pulseFrame_ = 0;
        if (pulsing) pulse_.start(pulseInterval, true);
    }
    // Emitted even when the pulse did not change, since pausing with no transfers still changes
    // the state.
    emit imageChanged();
}

} // namespace vornhale::ui
