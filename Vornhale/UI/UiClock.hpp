#pragma once

#include <functional>
#include <vector>

class QTimer;

namespace vornhale::ui {

class UiTimer;

// The one clock under every UI timer and animation. Real: seconds since boot counting the time
// the machine slept (CLOCK_BOOTTIME), so a poll due during sleep runs on waking. Manual: stands
// still until advance(), for tests. Settled: stands still for the stage's still pictures, with
// animations at their end and spinners and pulses at phase 0; no timer fires.
class UiClock {
public:
    enum class Mode { real, manual, settled };

    UiClock();
    ~UiClock();
    UiClock(const UiClock&) = delete;
    UiClock& operator=(const UiClock&) = delete;

    // The clock every view uses.
    static UiClock& shared();
    // CLOCK_BOOTTIME in seconds.
    static double bootSeconds();

    Mode mode() const { return mode_; }
    // A manual or settled clock starts from the reading at the change.
    void setMode(Mode mode);
    bool isSettled() const { return mode_ == Mode::settled; }

    double now() const;
    // Manual only: moves the clock on, firing on the way every timer that falls due, in order
    // of their due times, each reading its own due time as now.
    void advance(double seconds);

    // Where a repeating motion of `period` seconds stands, 0 ... 1; always 0 when settled.
    double phase(double period) const;

private:
    friend class UiTimer;
    void add(UiTimer* timer);
    void remove(UiTimer* timer);
    void fireDue(double until);
    void schedule();

    Mode mode_ = Mode::real;
    double manualNow_ = 0;
    std::vector<UiTimer*> timers_;
    QTimer* wake_ = nullptr;
};

// A timer on a UiClock, single-shot or repeating; it stops when destroyed.
class UiTimer {
public:
    explicit UiTimer(std::function<void()> fire, UiClock& clock = UiClock::shared());
    ~UiTimer();
    UiTimer(const UiTimer&) = delete;
    UiTimer& operator=(const UiTimer&) = delete;

    // (Re)starts: first due `interval` seconds from now, then every `interval` when repeating.
    void start(double interval, bool repeating = false);
    void stop();
    bool isActive() const { return active_; }
    double dueAt() const { return due_; }

private:
    friend class UiClock;
    UiClock& clock_;
    std::function<void()> fire_;
    double interval_ = 0;
    double due_ = 0;
    bool repeating_ = false;
    bool active_ = false;
};

} // namespace vornhale::ui
