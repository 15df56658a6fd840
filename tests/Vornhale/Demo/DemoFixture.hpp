#pragma once

// A demo world over a real model in a container and home of the test's own; the model's clock
// is in the test's hand (the system's time plus an offset the test moves).

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "Vornhale/Demo/Demo.hpp"
#include "core/config/VornhalePaths.hpp"
#include "support/TestSupport.hpp"

namespace vornhale::testing {

class DemoFixture : public ::testing::Test {
protected:
    TempDir dir{"vornhale-demo"};
    fs::path container = dir / "container";
    fs::path home = dir / "home";
    std::atomic<std::int64_t> offsetMicros{0};
    std::unique_ptr<AppModel> model;
    std::optional<std::string> savedHome;
    Demo& demo = Demo::shared();

    void SetUp() override {
        fs::create_directories(container);
        fs::create_directories(home);
        if (const char* h = std::getenv("HOME")) savedHome = h;
        setenv("HOME", home.c_str(), 1);
        VornhalePaths::setContainerOverride(container);
        model = std::make_unique<AppModel>(AppModel::Options{.clock = [this] { return clockNow(); }});
    }
    void TearDown() override {
        // No clock may go on acting on a model that goes.
        demo.start(Demo::Variant::newUser, *model, false);
        model.reset();
        VornhalePaths::setContainerOverride(std::nullopt);
        if (savedHome) setenv("HOME", savedHome->c_str(), 1);
    }

    Date clockNow() const { return dateNow() + std::chrono::microseconds(offsetMicros.load()); }
    void advance(std::chrono::duration<double> by) {
        offsetMicros += std::chrono::duration_cast<std::chrono::microseconds>(by).count();
    }
    RoomStatus status(const std::string& id) const { return model->statuses().at(id); }
    const ProviderStatus& storage(const RoomStatus& s, const std::string& id) const { return s.providers.at(id); }
    std::vector<Transfer> shown(const std::string& id) const { return status(id).transfers; }
};

} // namespace vornhale::testing
