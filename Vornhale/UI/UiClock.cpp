#include "Vornhale/UI/UiClock.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>

#include <QTimer>

namespace vornhale::ui {

namespace {

// A repeating timer's shortest interval, so that a zero interval cannot hold the clock.
constexpr double shortestInterval = 0.001;
// The real clock's longest sleep: the wait itself runs on a clock that stops while the machine
// sleeps, so the clock wakes at least this often to look at the time since boot.
constexpr double longestWait = 1.0;

} // namespace

UiClock::UiClock() = default;

UiClock::~UiClock() {
    for (UiTimer* timer : timers_) timer->active_ = false;
    delete wake_;
}

UiClock& UiClock::shared() {
    static UiClock* clock = new UiClock; // lives as long as the process: timers outlive main's objects
    return *clock;
}

double UiClock::bootSeconds() {
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void UiClock::setMode(Mode mode) {
    if (mode == mode_) return;
    if (mode_ == Mode::real) manualNow_ = bootSeconds();
    // Back to real time, timers stay as far from due as they were on the stopped clock.
    if (mode == Mode::real)
        for (UiTimer* timer : timers_) timer->due_ += bootSeconds() - manualNow_;
    mode_ = mode;
    schedule();
}

double UiClock::now() const { return mode_ == Mode::real ? bootSeconds() : manualNow_; }

void UiClock::advance(double seconds) {
    if (mode_ != Mode::manual || !(seconds > 0)) return;
    fireDue(manualNow_ + seconds);
}

double UiClock::phase(double period) const {
    if (isSettled() || !(period > 0)) return 0;
    return std::fmod(now(), period) / period;
}

void UiClock::add(UiTimer* timer) {
    if (std::find(timers_.begin(), timers_.end(), timer) == timers_.end()) timers_.push_back(timer);
    schedule();
}

void UiClock::remove(UiTimer* timer) {
    std::erase(timers_, timer);
    schedule();
}

void UiClock::fireDue(double until) {
    // One at a time, looked up afresh: a timer's work may start, stop or destroy timers.
    for (;;) {
        UiTimer* next = nullptr;
        for (UiTimer* timer : timers_)
            if (timer->active_ && timer->due_ <= until && (next == nullptr || timer->due_ < next->due_)) next = timer;
        if (next == nullptr) break;
        if (mode_ == Mode::manual) manualNow_ = std::max(manualNow_, next->due_);
        if (next->repeating_) {
            next->due_ += next->interval_;
            // A real clock that slept past several periods fires once, not once per period.
            if (mode_ == Mode::real && next->due_ <= until) next->due_ = until + next->interval_;
        } else {
            next->active_ = false;
            std::erase(timers_, next);
        }
        const std::function<void()> fire = next->fire_;
        fire();
    }
    if (mode_ == Mode::manual) manualNow_ = std::max(manualNow_, until);
    schedule();
}

void UiClock::schedule() {
    if (mode_ != Mode::real || timers_.empty()) {
        if (wake_) wake_->stop();
        return;
    }
    if (wake_ == nullptr) {
        wake_ = new QTimer;
        wake_->setSingleShot(true);
        wake_->setTimerType(Qt::PreciseTimer);
        QObject::connect(wake_, &QTimer::timeout, [this] { fireDue(bootSeconds()); });
    }
    double due = timers_.front()->due_;
    for (const UiTimer* timer : timers_) due = std::min(due, timer->due_);
    const double wait = std::clamp(due - bootSeconds(), 0.0, longestWait);
    wake_->start(static_cast<int>(std::ceil(wait * 1000)));
}

UiTimer::UiTimer(std::function<void()> fire, UiClock& clock) : clock_(clock), fire_(std::move(fire)) {}

UiTimer::~UiTimer() { stop(); }

void UiTimer::start(double interval, bool repeating) {
    interval_ = repeating ? std::max(interval, shortestInterval) : std::max(interval, 0.0);
    repeating_ = repeating;
    due_ = clock_.now() + interval_;
    active_ = true;
    clock_.add(this);
}

void UiTimer::stop() {
    if (!active_) return;
    active_ = false;
    clock_.remove(this);
}

} // namespace vornhale::ui
