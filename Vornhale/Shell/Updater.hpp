#pragma once

#include <memory>
#include <optional>
#include <thread>

#include <QObject>
#include <QTimer>

#include "Vornhale/Shell/UpdateChecker.hpp"

namespace vornhale::shell {

class UpdateCheckWindow;

// The application's one object over its update checks. Views read canCheck and lastChecked and
// are told by changed() when either really changes; both are written on the GUI thread only.
class Updater : public QObject {
    Q_OBJECT

public:
    static constexpr auto checkInterval = std::chrono::hours(24);

    // Made on first use and never released.
    static Updater& shared();

    Updater();
    ~Updater() override;

    bool canCheck() const { return canCheck_; }
    const std::optional<Date>& lastChecked() const { return lastChecked_; }
    // Present once start() has run; the settings window reads and writes the two automatic
    // preferences through it.
    UpdateChecker* controller() const { return checker_.get(); }
    // The window of the user's last check, if one was asked for.
    UpdateCheckWindow* checkWindow() const { return window_; }

    // Makes the checker once; a second call does nothing. Its state reaches canCheck and
    // lastChecked in one step, from the event loop.
    void start();
    // A check the user asked for, shown in its window; before start() nothing happens.
    void checkForUpdates();

    void setCanCheck(bool value);
    void setLastChecked(const std::optional<Date>& value);

signals:
    void changed();
    // A check ended, its outcome shown (the user's) and recorded.
    void checkFinished();

private:
    void publish();
    void runCheck(bool byUser);
    void finish(const UpdateChecker::Outcome& outcome, bool byUser);
    void checkIfDue();

    bool canCheck_ = false;
    std::optional<Date> lastChecked_;
    std::unique_ptr<UpdateChecker> checker_;
    bool running_ = false;
    QTimer daily_;
    UpdateCheckWindow* window_ = nullptr;
    std::jthread worker_;
};

} // namespace vornhale::shell
