// Starting and stopping an engine, and its pass loop.
#include "core/engine/RoomEngine.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/Memory.hpp"

namespace vornhale {

namespace {

// A report's time is written in whole seconds, and a reader that took note of a change counts
// only a report of a later second than that moment. So each report is written just after a
// second begins: one late in a second carries that second and answers nobody who looked
// earlier in it, and the reader waits for the next.
double untilNextReport(const WaitClock& clock) { return std::min(clock.untilNextSecond() + 0.01, 1.0); }

} // namespace

void RoomEngine::start() {
    if (running_) return;
    running_ = true;
    stopped_ = false;
    pool_.open();
    const bool wasClean = store_->meta("clean") == "1";
    // "0" stays behind if this process ends without stop(), so the next start recovers.
    upsertMeta("clean", "0");
    store_->db()->makeDurable();
    startedHere_ = true;
    if (!wasClean) recoverAfterUncleanStop();
    setWorking(true);
    const bool reads = !(wasClean && store_->meta("reconciled"));
    withRuntime([&](Runtime& r) { r.starting = reads; });

    // The loop holds the engine from the moment it is started until it ends, so the engine
    // outlives its loop whatever its owner does (taken here, not when the thread first runs,
    // so an owner letting go at once cannot end the loop before it began).
    passLoop_ = std::jthread([self = shared_from_this(), wasClean](std::stop_token stop) mutable {
        self->run(stop, wasClean);
        self.reset();
    });
    std::weak_ptr<RoomEngine> weak = weak_from_this();
    // The writer's pause must not live in the engine: the engine may be gone while it sleeps.
    auto pause = std::make_shared<Signal>(options_.waitClock);
    statusTask_ = std::jthread([weak, pause, clock = options_.waitClock](std::stop_token stop) {
        while (!stop.stop_requested()) {
            {
                auto self = weak.lock();
                if (!self) return;
                self->writeStatus();
            }
            pause->wait(untilNextReport(*clock), stop);
        }
    });
}

void RoomEngine::stop() {
    // The volume stops its engine when it is unmounted, and the file system again when it
    // lets the folder go: the second has nothing to record, and its syncs and status would
    // only keep the folder held longer.
    if (stopped_ && !running_ && !hasUnrecordedChanges()) return;
    running_ = false;
    passLoop_.request_stop();
    statusTask_.request_stop();
    wake_.fire();
    for (std::jthread* t : {&passLoop_, &statusTask_}) {
        if (!t->joinable()) continue;
        // Called from one of its own threads the engine cannot wait for that thread;
        // the stop request ends it after the current step.
        if (t->get_id() == std::this_thread::get_id())
            t->detach();
        else
            t->join();
    }
    // Fetches under way end here: none writes to the tree or the record once it is called clean.
    pool_.stop();
    recordChanges();
    // The last report, before the clean mark: a stop that recorded nothing leaves the sums the
    // status writer took last as they are, and summing every file again would keep the
    // folder held for milliseconds longer. The mark is no part of the report.
    invalidateStatusSums();
    writeStatus();
    // Only an engine that marked the record in use may call it clean: one that never
    // started must not hide an earlier unclean stop from the next start.
    if (startedHere_) {
        upsertMeta("clean", "1");
        startedHere_ = false;
    }
    store_->db()->makeDurable();
    stopped_ = true;
}

bool RoomEngine::hasUnrecordedChanges() {
    return withHot([](Hot& hot) {
        return !hot.changed.empty() || !hot.moved.empty() || !hot.removed.empty() || !hot.linked.empty() ||
               !hot.used.empty();
    });
}

void RoomEngine::setWorking(bool working) {
    withRuntime([&](Runtime& r) { r.working = working; });
}

void RoomEngine::cutLogWhenQuiet() {
    // Cutting the log waits for readers of it in other processes: briefly, as it holds the
    // record's connection meanwhile; a reader that holds on puts it off to the next turn.
    constexpr std::chrono::milliseconds readersWait{200};
    const double now = options_.waitClock->now();
    const std::int64_t written = store_->db()->changeStamp().own;
    if (written != logWatch_.written) {
        logWatch_ = {written, now, false};
        return;
    }
    if (logWatch_.cut || now - logWatch_.since < options_.logQuietInterval) return;
    try {
        logWatch_.cut = store_->db()->truncateLog(readersWait);
    } catch (const std::exception& e) {
        // The log stays as it was, whole; the next quiet minute tries again.
        log_.error("cutting back the record's log failed: {}", e.what());
        logWatch_.since = now;
    }
}

bool RoomEngine::takesQuickStep(bool wantsFullPass, double uptime, double lastFullPassEnd, const Options& options) {
    return !wantsFullPass && uptime - lastFullPassEnd < options.busyInterval;
}

double RoomEngine::waitTimeout(const WaitInputs& in, const Options& options) {
    double timeout = in.changesPending ? 2.0 : options.idleInterval;
    if (in.nextDue) {
        const double untilDue = static_cast<double>(*in.nextDue) - static_cast<double>(in.now);
        timeout = std::min(timeout, untilDue > 0 ? std::max(untilDue, 1.0) : 10.0);
    }
    if (in.afterQuickStep)
        timeout = std::min(timeout, std::max(in.lastFullPassEnd + options.busyInterval - in.uptime, 1.0));
    return timeout;
}

RoomEngine::WaitInputs RoomEngine::waitInputs(bool afterQuickStep, double lastFullPassEnd) {
    WaitInputs in;
    in.changesPending = withHot([](Hot& hot) {
        return !hot.changed.empty() || !hot.moved.empty() || !hot.removed.empty() || !hot.linked.empty();
    });
    in.nextDue = nextDue();
    in.now = options_.clock();
    in.afterQuickStep = afterQuickStep;
    in.lastFullPassEnd = lastFullPassEnd;
    in.uptime = options_.waitClock->now();
    return in;
}

void RoomEngine::run(std::stop_token stop, bool wasClean) {
    if (!(wasClean && store_->meta("reconciled"))) reconcile(stop);
    withRuntime([](Runtime& r) { r.starting = false; });
    // A stop that ended the reconcile leaves the sorting to the next start as well.
    if (!stop.stop_requested()) sortFilesAgain();
    double lastFullPassEnd = -std::numeric_limits<double>::infinity();
    // A record that failed stops the work: the status says so, and stop() still ends the engine.
    while (running_ && !stop.stop_requested() && !recordFailed_) {
        const bool wantsFullPass = withRuntime([](Runtime& r) { return std::exchange(r.wantsFullPass, false); });
        const bool quick = takesQuickStep(wantsFullPass, options_.waitClock->now(), lastFullPassEnd, options_);
        // Every step handles its own failures; this only keeps a fault in one from ending the loop.
        try {
            if (quick) {
                recordChanges();
                processInbox({});
            } else {
                pass(stop);
            }
        } catch (const std::exception& e) {
            if (caught(e) == FailureKind::record) break;
            log_.error("pass failed: {}", e.what());
        }
        if (!quick) {
            lastFullPassEnd = options_.waitClock->now();
            invalidateStatusSums();
            // A full pass reads rows by the thousand, and the record's connection keeps every page
            // read up to its large cache; the idle engine that follows needs neither, and the next
            // pass reads its pages back from the system's cache.
            store_->db()->releaseCache();
            memory::releaseFree();
        }
        cutLogWhenQuiet();
        const double timeout = waitTimeout(waitInputs(quick, lastFullPassEnd), options_);
        setWorking(false);
        wake_.wait(timeout, stop);
        setWorking(true);
    }
    setWorking(false);
}

void RoomEngine::pass(std::stop_token stop) {
    recordChanges();
    processInbox({});

    const std::int64_t now = options_.clock();
    const auto [lastReconcile, wantsReconcile] =
        withRuntime([](Runtime& r) { return std::pair(r.lastReconcile, r.wantsReconcile); });
    if (now - lastReconcile >= options_.reconcileInterval && lastReconcile != 0 && store_->meta("reconciled")) {
        reconcile(stop);
    } else if (wantsReconcile && now - lastReconcile >= 60) {
        reconcile(stop);
    }
    // An engine that did not reconcile at start has its first periodic one an interval after its first pass.
    withRuntime([&](Runtime& r) {
        if (r.lastReconcile == 0) r.lastReconcile = now;
    });

    auto paused = [this] { return withRuntime([](Runtime& r) { return r.networkPaused; }); };
    if (paused()) return;
    refreshQuotas(stop);
    reviewCleanup();
    uploadAndTend(stop);
    recordChanges();
    if (paused()) return;
    freeAged(stop);
    sweepGarbage(stop);
    sweepAbandonedUploads(stop);
    copyRecord(stop);
}

} // namespace vornhale
