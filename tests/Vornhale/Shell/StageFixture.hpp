#pragma once

// The snapshot stage in process: a home and a container of the test's own, still pictures and
// the plain demo world on the shared model; the home, the container, the clock and demo mode
// put back afterwards.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "Vornhale/Demo/Demo.hpp"
#include "Vornhale/UI/Landmark.hpp"
#include "Vornhale/UI/UiClock.hpp"
#include "core/config/VornhalePaths.hpp"
#include "support/TestSupport.hpp"

namespace vornhale::testing {

class StageFixture : public ::testing::Test {
protected:
    TempDir dir{"vornhale-stage"};
    fs::path home = dir / "home";
    std::optional<std::string> savedHome;

    void SetUp() override {
        fs::create_directories(home);
        fs::create_directories(dir / "container");
        if (const char* h = std::getenv("HOME")) savedHome = h;
        setenv("HOME", home.c_str(), 1);
        VornhalePaths::setContainerOverride(dir / "container");
        ui::UiClock::shared().setMode(ui::UiClock::Mode::settled);
        Demo::shared().start(Demo::Variant::plain, AppModel::shared(), false);
    }
    void TearDown() override {
        ui::landmarkRecording = false;
        {
            std::lock_guard main(AppModel::shared().mainThread());
            Demo::shared().isActive = false;
        }
        ui::UiClock::shared().setMode(ui::UiClock::Mode::real);
        VornhalePaths::setContainerOverride(std::nullopt);
        if (savedHome) setenv("HOME", savedHome->c_str(), 1);
    }
};

} // namespace vornhale::testing
