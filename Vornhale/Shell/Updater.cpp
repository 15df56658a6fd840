/*
 * Runs update checks in the background and publishes their state to the views. User requests, the
 * check at start and the daily timer all go through runCheck, which allows one check at a time and
 * does the blocking work on a worker thread. The result is queued back to this object's thread,
 * where finish updates the state and the window, so running_ is never touched by the worker.
 */
#include "Vornhale/Shell/Updater.hpp"

#include <QSettings>

#include "Vornhale/Shell/UpdateCheckWindow.hpp"

namespace vornhale::shell {

Updater& Updater::shared() {
    static Updater* updater = new Updater;
    return *updater;
}

Updater::Updater() {
    daily_.setInterval(std::chrono::duration_cast<std::chrono::milliseconds>(checkInterval));
    connect(&daily_, &QTimer::timeout, this, [this] {
        if (UpdateChecker::checksAutomatically(QSettings())) runCheck(false);
    });
}

Updater::~Updater() {
    // A check under way is stopped and waited for before what it reports to goes.
    worker_ = {};
    delete window_;
}

void Updater::setCanCheck(bool value) {
    if (canCheck_ == value) return;
    canCheck_ = value;
    emit changed();
}

void Updater::setLastChecked(const std::optional<Date>& value) {
    if (lastChecked_ == value) return;
    lastChecked_ = value;
    emit changed();
}

void Updater::start() {
    // The checker doubles as the started flag, so a second call does nothing.
    if (checker_) return;
    checker_ = UpdateChecker::fromBuild();
    QMetaObject::invokeMethod(this, [this] {
        publish();
        checkIfDue();
        daily_.start();
    }, Qt::QueuedConnection);
}

// Both values from one reading, so views never see one without the other.
void Updater::publish() {
    const bool can = checker_ && checker_->hasFeed() && !running_;
    const auto last = UpdateChecker::lastChecked(QSettings());
    setCanCheck(can);
    setLastChecked(last);
}

void Updater::checkIfDue() {
    if (!UpdateChecker::checksAutomatically(QSettings())) return;
    const auto last = UpdateChecker::lastChecked(QSettings());
    // With no recorded check there is nothing to measure from, and a check runs at once.
    if (last && dateNow() - *last < checkInterval) return;
    runCheck(false);
}

void Updater::checkForUpdates() {
    if (!checker_ || !canCheck_) return;
    if (!window_) window_ = new UpdateCheckWindow;
    window_->showChecking();
    window_->show();
    window_->raise();
    runCheck(true);
}

void Updater::runCheck(bool byUser) {
    if (!checker_ || !checker_->hasFeed() || running_) return;
    running_ = true;
    // With running_ already set this publishes canCheck as false, which blocks further user
    // requests until finish.
    publish();
    // Assigning over a jthread stops and joins the previous one. That one has already queued its
    // result, since finish is what cleared running_, so the wait is short.
    worker_ = std::jthread([this, checker = checker_.get(), byUser](std::stop_token stop) {
        const auto outcome = checker->check(stop);
        // A stopped check reports nothing.
        if (stop.stop_requested()) return;
        QMetaObject::invokeMethod(this, [this, outcome, byUser] { finish(outcome, byUser); }, Qt::QueuedConnection);
    });
}

void Updater::finish(const UpdateChecker::Outcome& outcome, bool byUser) {
    // Cleared before publish, which would otherwise still announce that no check can start.
    running_ = false;
    // Only a verified document counts as a check.
    if (outcome.kind != UpdateChecker::Outcome::Kind::failed) {
        QSettings settings;
        UpdateChecker::setLastChecked(settings, iso8601::wholeSeconds(dateNow()));
    }
    publish();
    if (byUser && window_) window_->showOutcome(outcome, checker_->currentVersion());
    emit checkFinished();
}

} // namespace vornhale::shell
