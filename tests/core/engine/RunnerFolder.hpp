#pragma once

// A kept folder driven through the room runner as a real process: its container in a
// temporary folder, commands dropped in its inbox, its clock moved by an offset file, and its
// state database read with the sqlite3 tool beside the running engine.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/engine/RoomCommand.hpp"
#include "core/config/RoomLayout.hpp"
#include "core/config/VornhalePaths.hpp"
#include "support/RoomRunnerProcess.hpp"
#include "support/TestSupport.hpp"

namespace vornhale::testing {

class RunnerFolder : public ::testing::Test {
protected:
    // How long anything the runner is to bring about may take.
    static constexpr std::chrono::seconds bound{60};

    TempDir container;
    RoomLayout layout{container / "Rooms" / "R1"};
    fs::path log = container / "runner.log";
    // The engine's clock runs this far ahead of the system's: waiting times pass at once.
    fs::path clockFile = container / "clock-offset";
    std::int64_t offset = 0;

    void SetUp() override { VornhalePaths::setContainerOverride(container.path()); }
    void TearDown() override { VornhalePaths::setContainerOverride(std::nullopt); }

    // The runner over this container, its clock set by the offset file.
    RoomRunnerProcess::Options runnerOptions() const {
        return {.container = container.path(),
                .room = "R1",
                .log = log,
                .clockOffsetFile = clockFile,
                .program = VORNHALE_ROOM_RUNNER,
                .stopBound = bound};
    }
    std::string output() const { return fs::exists(log) ? readText(log) : ""; }

    void send(RoomCommand::Operation operation, const std::string& path = "",
              std::optional<std::string> detail = std::nullopt) {
        RoomCommand(operation, path, std::move(detail)).send(layout, "R1");
    }
    // Lets the engine's waiting times pass: its clock leaps ahead.
    void leap(std::int64_t seconds) {
        offset += seconds;
        writeText(container / "clock-offset.new", std::to_string(offset));
        fs::rename(container / "clock-offset.new", clockFile);
    }

    // Reads the state database read-only with the sqlite3 tool, beside the running engine;
    // "" while the tool cannot read it (before the runner made it, say).
    std::string query(const std::string& statement) const {
        const auto result = sqliteReadOnly(layout.database(), statement);
        return result.exitCode == 0 ? result.output : "";
    }
    // How many files of the record match; -1 while it cannot be read.
    int count(const std::string& where) const {
        const std::string text = query("SELECT count(*) FROM files WHERE " + where);
        return text.empty() ? -1 : std::stoi(text);
    }
};

} // namespace vornhale::testing
