// The cleanup keeper over real kept trees and state databases written as the engine writes
// them: what it deletes, what it leaves, when it looks again and what it tells the engine.
#include <gtest/gtest.h>

#include <fstream>

#include "ModelFolders.hpp"
#include "Vornhale/Model/CleanupKeeper.hpp"
#include "core/engine/RoomCommand.hpp"
#include "core/record/RoomStore.hpp"

using namespace vornhale;
using namespace vornhale::testing;
using namespace std::chrono_literals;

namespace {

class Keeper : public ModelFolders {
protected:
    std::unique_ptr<CleanupKeeper> keeper = std::make_unique<CleanupKeeper>();
    RoomConfig room = cleaning(folder("P", "Proj", MountKind::fileProvider));
    fs::path place = dir / "Proj";
    std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(dateNow().time_since_epoch()).count();

    void TearDown() override {
        keeper.reset();
        ModelFolders::TearDown();
    }
    static RoomConfig cleaning(RoomConfig r) {
        r.policy.cleansUp = true;
        return r;
    }
    // A project with package.json and a node_modules folder of one file, recorded as used then.
    void project(const std::string& top, std::int64_t used, std::int64_t size = 100) {
        fs::create_directories(place / top / "node_modules" / "dep");
        std::ofstream(place / top / "package.json") << "{}";
        std::ofstream(place / top / "node_modules" / "dep" / "index.js") << "x";
        RoomStore store(layout(room.id).database(), false);
        const std::int64_t id = ++rows;
        store.db()->run("INSERT INTO files (id, path, size, mtime, state, used, changed, class, due) "
                        "VALUES (?, ?, 10, 0, 1, ?, 0, 0, 0)",
                        id, top + "/package.json", used);
        store.db()->run("INSERT INTO files (id, path, size, mtime, state, used, changed, class, due) "
                        "VALUES (?, ?, ?, 0, 1, ?, 0, 0, 0)",
                        id + 1000, top + "/node_modules/dep/index.js", size, used);
    }
    std::vector<RoomCommand> inbox() const {
        std::vector<RoomCommand> commands;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(layout(room.id).inbox(), ec)) {
            std::ifstream in(entry.path());
            const std::string text((std::istreambuf_iterator<char>(in)), {});
            if (const auto c = RoomCommand::decode(text)) commands.push_back(*c);
        }
        return commands;
    }
    void tick() {
        keeper->run(*model);
        keeper->waitForRuns();
    }
    void edit(const std::function<void(RoomConfig&)>& change) {
        AppConfig config = model->config();
        change(config.rooms.front());
        model->setConfig(config);
    }
    std::int64_t rows = 0;
};

TEST_F(Keeper, DeletesDueItemsOnceAndTellsTheEngineEach) {
    keep({room});
    const std::int64_t day = 86400;
    project("old", now - 30 * day, 4000);
    project("edge", now - 14 * day);
    project("recent", now - 14 * day + 3600); // 13 d 23 h
    project("own", now - 30 * day);
    edit([](RoomConfig& r) { r.policy.rules = {FolderRule("own/node_modules/**", true, true)}; });

    tick();
    EXPECT_FALSE(fs::exists(place / "old" / "node_modules"));
    EXPECT_FALSE(fs::exists(place / "edge" / "node_modules"));
    for (const char* stays : {"recent", "own"}) EXPECT_TRUE(fs::exists(place / stays / "node_modules")) << stays;
    EXPECT_TRUE(fs::exists(place / "old" / "package.json"));

    auto commands = inbox();
    ASSERT_EQ(commands.size(), 2u);
    std::map<std::string, RoomCommand> byPath;
    for (const auto& c : commands) byPath.emplace(c.path, c);
    ASSERT_TRUE(byPath.contains("old/node_modules"));
    EXPECT_EQ(byPath.at("old/node_modules").operation, RoomCommand::Operation::cleaned);
    EXPECT_EQ(byPath.at("old/node_modules").detail, "npm");
    EXPECT_EQ(byPath.at("old/node_modules").bytes, 4000);
    ASSERT_EQ(keeper->looked().count("P"), 1u);
    const Date first = keeper->looked().at("P");

    // Within 600 s nothing is looked at, however often the timer ticks.
    project("later", now - 30 * day);
    advance(599s);
    tick();
    EXPECT_TRUE(fs::exists(place / "later" / "node_modules"));
    EXPECT_EQ(keeper->looked().at("P"), first);
    advance(1s);
    tick();
    EXPECT_FALSE(fs::exists(place / "later" / "node_modules"));
    EXPECT_EQ(inbox().size(), 3u);
}

TEST_F(Keeper, ASwitchedOffRuleOrAFolderThatNeverFreesKeepsEverything) {
    keep({room});
    project("old", 1000);
    for (const auto& change : std::vector<std::function<void(RoomConfig&)>>{
             [](RoomConfig& r) { r.policy.disabledRules = {"cleanup:npm:node_modules"}; },
             [](RoomConfig& r) {
                 r.policy.disabledRules.clear();
                 r.policy.frees = false;
             }}) {
        edit(change);
        advance(600s);
        tick();
        EXPECT_TRUE(fs::exists(place / "old" / "node_modules"));
        EXPECT_EQ(keeper->looked().count("P"), 1u);
    }
    EXPECT_TRUE(inbox().empty());
}

TEST_F(Keeper, PausedOrLeavingFoldersAreNotTouched) {
    keep({room}, true);
    project("old", 1000);
    tick();
    EXPECT_TRUE(fs::exists(place / "old" / "node_modules"));
    EXPECT_TRUE(keeper->looked().empty());

    AppConfig config = model->config();
    config.paused = false;
    config.rooms.front().leaving = Leaving(dateNow(), 0);
    model->setConfig(config);
    tick();
    EXPECT_TRUE(fs::exists(place / "old" / "node_modules"));
    EXPECT_TRUE(keeper->looked().empty());
    EXPECT_TRUE(inbox().empty());
}

TEST_F(Keeper, AFolderOnAVolumeIsLookedAtOnceMounted) {
    room = cleaning(folder("F", "Proj"));
    keep({room});
    project("old", 1000);
    model->setMountState("F", MountState::unmounted());
    tick();
    EXPECT_TRUE(fs::exists(place / "old" / "node_modules"));
    EXPECT_TRUE(keeper->looked().empty());
    model->setMountState("F", MountState::mounted());
    tick();
    EXPECT_FALSE(fs::exists(place / "old" / "node_modules"));
    EXPECT_EQ(keeper->looked().count("F"), 1u);
}

TEST_F(Keeper, DueNessIsMeasuredOnTheModelsClock) {
    keep({room});
    const std::int64_t day = 86400;
    project("used", now - day);
    // Used a day ago by the system's clock, fifteen days ago by the model's.
    advance(std::chrono::hours(24 * 14));
    tick();
    EXPECT_FALSE(fs::exists(place / "used" / "node_modules"));
    EXPECT_EQ(inbox().size(), 1u);
}

TEST_F(Keeper, ARunStopsBeforeItsNextRemoval) {
    keep({room});
    project("a", 1000);
    project("b", 1000);
    std::stop_source stop;
    stop.request_stop();
    const auto removed = CleanupKeeper::clean(room.id, place, room.effectivePolicy(), model->gitIndexLookup(room),
                                              clockNow(), Logger("app.kelvo.vornhale", "cleanup"), stop.get_token());
    EXPECT_TRUE(removed.empty());
    EXPECT_TRUE(fs::exists(place / "a" / "node_modules"));
    EXPECT_TRUE(fs::exists(place / "b" / "node_modules"));
}

TEST_F(Keeper, ARecordedParentNowALinkLeadsNowhereOutside) {
    keep({room});
    project("web", 1000, 9000); // the larger, tried first
    project("app", 1000);
    const fs::path outside = dir / "outside";
    fs::create_directories(outside / "node_modules" / "dep");
    std::ofstream(outside / "node_modules" / "dep" / "index.js") << "mine";
    fs::remove_all(place / "web");
    fs::create_directory_symlink(outside, place / "web");

    tick();
    EXPECT_TRUE(fs::exists(outside / "node_modules" / "dep" / "index.js"));
    EXPECT_FALSE(fs::exists(place / "app" / "node_modules"));
    const auto commands = inbox();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands.front().path, "app/node_modules");
}

TEST_F(Keeper, AnInboxThatCannotBeWrittenShowsItsError) {
    keep({room});
    project("a", 1000);
    project("b", 1000);
    fs::remove_all(layout(room.id).inbox());
    std::ofstream(layout(room.id).inbox()) << "not a folder";
    Notified notified(*model);

    tick();
    EXPECT_FALSE(fs::exists(place / "a" / "node_modules"));
    EXPECT_FALSE(fs::exists(place / "b" / "node_modules"));
    ASSERT_TRUE(model->lastError());
    EXPECT_FALSE(model->lastError()->empty());
    EXPECT_EQ(notified.of(ModelProperty::lastError), 1);
}

} // namespace
