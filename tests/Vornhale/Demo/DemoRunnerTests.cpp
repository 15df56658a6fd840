// Demo mode played by the demo runner as whole processes: the same actions print the same
// world in every process, while each start within one process makes new ids.
#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/config/KeychainSecretStore.hpp"
#include "support/TestSupport.hpp"

#ifndef VORNHALE_DEMO_RUNNER
#error "the tests are told where the demo runner is built"
#endif

namespace vornhale::testing {
namespace {

using nlohmann::json;

const std::vector<std::string> script = {"plain", "tick", "tick", "tick", "step=0", "step=0",
                                         "step=1", "step=2", "plain", "attention", "new"};

class DemoRunnerTests : public ::testing::Test {
protected:
    TempDir dir{"vornhale-demo-runner"};

    // Each run in a container of its own, all under one home; standard error kept apart.
    std::vector<json> play(const std::string& name, std::string& printed) {
        const fs::path container = dir / name / "container";
        fs::create_directories(container);
        fs::create_directories(dir / "home");
        std::string command = "HOME=" + shellQuote((dir / "home").string()) + " " + shellQuote(VORNHALE_DEMO_RUNNER) +
                              " --container " + shellQuote(container.string());
        for (const auto& action : script) command += " " + action;
        const CommandResult ran = run("{ " + command + " 2>" + shellQuote((dir / name / "stderr").string()) + "; }");
        EXPECT_EQ(ran.exitCode, 0) << ran.output;
        printed = ran.output;
        std::vector<json> lines;
        std::istringstream stream(ran.output);
        for (std::string line; std::getline(stream, line);) lines.push_back(json::parse(line));
        // Demo mode writes nothing into the container.
        EXPECT_TRUE(fs::is_empty(container)) << name;
        return lines;
    }

    static std::vector<std::string> ids(const json& line, const std::string& folder) {
        std::vector<std::string> found;
        for (const auto& transfer : line.at("demo").at("transfers").value(folder, json::array()))
            found.push_back(transfer.at("id").get<std::string>());
        return found;
    }
    static std::vector<std::int64_t> done(const json& line, const std::string& folder) {
        std::vector<std::int64_t> found;
        for (const auto& transfer : line.at("demo").at("transfers").value(folder, json::array()))
            found.push_back(transfer.at("done").get<std::int64_t>());
        return found;
    }
};

TEST_F(DemoRunnerTests, TwoProcessesPrintTheSameWorld) {
    std::string first;
    std::string second;
    const auto lines = play("one", first);
    play("two", second);
    ASSERT_EQ(lines.size(), script.size());
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(first, second);

    for (std::size_t i = 0; i < script.size(); ++i) EXPECT_EQ(lines[i].at("action"), script[i]);
    // The world moves with the ticks: every Footage upload gains, none goes back.
    ASSERT_EQ(ids(lines[0], "demo-footage").size(), 6u);
    const auto started = done(lines[0], "demo-footage");
    const auto ticked = done(lines[3], "demo-footage");
    ASSERT_EQ(ticked.size(), started.size());
    bool moved = false;
    for (std::size_t i = 0; i < started.size(); ++i) {
        if (ids(lines[0], "demo-footage")[i] != ids(lines[3], "demo-footage")[i]) continue; // finished and replaced
        EXPECT_GE(ticked[i], started[i]) << i;
        moved = moved || ticked[i] > started[i];
    }
    EXPECT_TRUE(moved);
    // The statuses publish the demo's transfers as a status file would carry them.
    EXPECT_EQ(lines[3].at("model").at("statuses").at("demo-footage").at("transfers"),
              lines[3].at("demo").at("transfers").at("demo-footage"));
}

TEST_F(DemoRunnerTests, WithinOneProcessEachStartMakesNewIds) {
    std::string printed;
    const auto lines = play("one", printed);
    ASSERT_EQ(lines.size(), script.size());
    const auto firstStart = ids(lines[0], "demo-footage");
    const auto laterStart = ids(lines[8], "demo-footage");
    ASSERT_EQ(firstStart.size(), 6u);
    ASSERT_EQ(laterStart.size(), 6u);
    for (const auto& id : laterStart)
        EXPECT_EQ(std::count(firstStart.begin(), firstStart.end(), id), 0) << id;
    // Two busy steps keep the first Footage transfer; the others are made anew.
    EXPECT_EQ(ids(lines[4], "demo-footage").at(0), ids(lines[5], "demo-footage").at(0));
    EXPECT_NE(ids(lines[4], "demo-footage").at(1), ids(lines[5], "demo-footage").at(1));
    // Event ids go on from start to start.
    const auto eventID = [](const json& line) { return line.at("demo").at("nextEventID").get<std::int64_t>(); };
    for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_GE(eventID(lines[i]), eventID(lines[i - 1])) << i;
    EXPECT_GT(eventID(lines[6]), eventID(lines[5])); // the later step records two events
    // The new variant shows nothing, and demo mode stays on.
    const json& last = lines.back();
    EXPECT_TRUE(last.at("demo").at("isActive").get<bool>());
    EXPECT_TRUE(last.at("model").at("config").at("rooms").empty());
    EXPECT_TRUE(last.at("model").at("statuses").empty());
}

// The keyring's items named after one of the storages: other tests write items of their
// own to the same keyring meanwhile, so only the demo's own names tell.
std::vector<std::string> itemsOf(const std::vector<std::string>& storageIDs) {
    std::vector<std::string> found;
    for (const auto& name : KeychainSecretStore().names())
        for (const auto& id : storageIDs)
            if (name.starts_with(id + ".")) found.push_back(name);
    return found;
}

TEST_F(DemoRunnerTests, DemoModeWritesNoKeyringItem) {
    VORNHALE_REQUIRE_PEER(std::getenv("VORNHALE_TEST_KEYRING") != nullptr,
                          "a gnome-keyring in the D-Bus session (run under scripts/with-services)");
    std::string printed;
    const auto lines = play("one", printed);
    ASSERT_FALSE(lines.empty());
    std::vector<std::string> storageIDs;
    for (const auto& provider : lines.front().at("model").at("config").at("providers"))
        storageIDs.push_back(provider.at("config").at("id").get<std::string>());
    ASSERT_FALSE(storageIDs.empty());
    EXPECT_TRUE(itemsOf(storageIDs).empty()) << ::testing::PrintToString(itemsOf(storageIDs));
}

} // namespace
} // namespace vornhale::testing
