#pragma once

// A demo world whose model waits on a clock in the test's hand: each wait ends only when the
// test ends it, so the made-up operations' waits are seen exactly, step by step. The model's
// wall clock stands still but for what the test moves it by.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>

#include "DemoFixture.hpp"
#include "support/ManualClock.hpp"

namespace vornhale::testing {

class DemoWaits : public DemoFixture {
protected:
    std::shared_ptr<ManualClock> waits = std::make_shared<ManualClock>();
    const Date wallStart = dateNow();

    void SetUp() override {
        DemoFixture::SetUp();
        model = std::make_unique<AppModel>(AppModel::Options{.clock = [this] { return wall(); }, .waitClock = waits});
        // The world points at this test's model from the start, never at an earlier test's.
        demo.start(Demo::Variant::newUser, *model, false);
    }
    void TearDown() override {
        stopDriving();
        // A wait the test left ends, so the model's tasks end with it.
        waits->advance(1e6);
        DemoFixture::TearDown();
    }

    Date wall() const { return wallStart + std::chrono::microseconds(offsetMicros.load()); }

    // The end of the earliest wait under way, once one has begun (NaN when none came).
    double pendingWait() const {
        if (!eventually([&] { return !waits->deadlines().empty(); })) return std::nan("");
        return waits->deadlines().begin()->first;
    }
    // Ends the earliest wait: both clocks move to its end. Gives how far they moved.
    double endWait() {
        const double deadline = pendingWait();
        if (std::isnan(deadline)) {
            ADD_FAILURE() << "no wait began";
            return 0;
        }
        const double by = deadline - waits->now();
        advance(std::chrono::duration<double>(by));
        waits->set(deadline);
        EXPECT_TRUE(eventually([&] { return waits->waitsUntil(deadline) == 0; }));
        return by;
    }
    // From now on every wait ends as soon as it begins, for tests that only look at the outcome.
    void driveWaits() {
        driver_ = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                const auto deadlines = waits->deadlines();
                if (!deadlines.empty()) waits->set(std::max(waits->now(), deadlines.rbegin()->first));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    void stopDriving() { driver_ = {}; }

    // Declared after an operation started in the background: when the test failed, every
    // wait ends from then on, so the operation ends before it is joined.
    struct EndsWaitsOnExit {
        DemoWaits& test;
        ~EndsWaitsOnExit() {
            if (::testing::Test::HasFailure()) test.driveWaits();
        }
    };

private:
    std::jthread driver_;
};

} // namespace vornhale::testing
