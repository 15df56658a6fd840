// The cleanup keeper over real kept trees and state databases written as the engine writes
// them: what it deletes, what it leaves, when it looks again and what it tells the engine;
// then the application played by the model runner over folders served by real vornhale-fs
// mounts, whose engines record what went.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "GivingBack.hpp"
#include "ModelRunner.hpp"
#include "Vornhale/Model/CleanupKeeper.hpp"
#include "Vornhale/Model/MountedVolume.hpp"
#include "Vornhale/Model/VolumeMount.hpp"
#include "core/config/FileLock.hpp"
#include "core/engine/RoomCommand.hpp"
#include "core/record/RoomStore.hpp"
#include "platform/ByteCount.hpp"
#include "support/FaultyFileSystem.hpp"
#include "support/GitRepo.hpp"
#include "support/ManualClock.hpp"

using namespace vornhale;
using namespace vornhale::testing;
using namespace std::chrono_literals;

namespace {

class Keeper : public ModelFolders {
protected:
    // The keeper's steady clock, moved by the test alone.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1000.0);
    std::unique_ptr<CleanupKeeper> keeper = std::make_unique<CleanupKeeper>(clock);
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
    // `state` 2: its file freed.
    void project(const std::string& top, std::int64_t used, std::int64_t size = 100, int state = 1) {
        fs::create_directories(place / top / "node_modules" / "dep");
        std::ofstream(place / top / "package.json") << "{}";
        std::ofstream(place / top / "node_modules" / "dep" / "index.js") << "x";
        RoomStore store(layout(room.id).database(), false);
        const std::int64_t id = ++rows;
        store.db()->run("INSERT INTO files (id, path, size, mtime, state, used, changed, class, due) "
                        "VALUES (?, ?, 10, 0, 1, ?, 0, 0, 0)",
                        id, top + "/package.json", used);
        store.db()->run("INSERT INTO files (id, path, size, mtime, state, used, changed, class, due) "
                        "VALUES (?, ?, ?, 0, ?, ?, 0, 0, 0)",
                        id + 1000, top + "/node_modules/dep/index.js", size, state, used);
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
    project("edge", now - 14 * day, 3000, 2); // all freed: nothing of it was on this machine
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
    ASSERT_TRUE(byPath.contains("edge/node_modules"));
    EXPECT_EQ(byPath.at("edge/node_modules").bytes, 0);
    ASSERT_EQ(keeper->looked().count("P"), 1u);
    const double first = keeper->looked().at("P");

    // Within 600 s nothing is looked at, however often the timer ticks.
    project("later", now - 30 * day);
    clock->advance(599);
    tick();
    EXPECT_TRUE(fs::exists(place / "later" / "node_modules"));
    EXPECT_EQ(keeper->looked().at("P"), first);
    clock->advance(1);
    tick();
    EXPECT_FALSE(fs::exists(place / "later" / "node_modules"));
    EXPECT_EQ(inbox().size(), 3u);
}

TEST_F(Keeper, TheSpacingGoesByTheSteadyClockNotTheWallClock) {
    keep({room});
    const std::int64_t day = 86400;
    project("old", now - 30 * day);
    tick();
    ASSERT_EQ(keeper->looked().count("P"), 1u);
    // The wall clock is set an hour ahead: no time has passed for the spacing.
    project("later", now - 30 * day);
    advance(3600s);
    tick();
    EXPECT_TRUE(fs::exists(place / "later" / "node_modules"));
    EXPECT_EQ(inbox().size(), 1u);
    clock->advance(600);
    tick();
    EXPECT_FALSE(fs::exists(place / "later" / "node_modules"));
    EXPECT_EQ(inbox().size(), 2u);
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
        clock->advance(600);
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

// The timer's tick runs the keeper: a model ending while a tick is under way lets the tick
// finish before its keeper goes.
TEST_F(Keeper, AModelEndingDuringATickKeepsItsKeeperUntilTheTickIsDone) {
    keep({room});
    const auto starter = std::this_thread::get_id();
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> held{false};
    model->observe([&](ModelProperty) {
        // Only the timer's thread tells observers here besides this one.
        if (std::this_thread::get_id() == starter || held.exchange(true)) return;
        entered.set_value();
        released.wait();
    });
    model->start();
    // A fresh status: the next tick's refresh tells the observers, and stands still there.
    write(status(room.id, clockNow()));
    ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
    std::thread ending([&] { model.reset(); });
    std::this_thread::sleep_for(300ms);
    release.set_value();
    ending.join();
    EXPECT_FALSE(model);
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

TEST_F(Keeper, ARunWhoseFolderStartsLeavingStopsBeforeItsNextRemoval) {
    VORNHALE_REQUIRE_PEER(FaultyFileSystem::possible(), "root and /dev/fuse");
    fs::create_directories(dir / "backing");
    fs::create_directories(place);
    FaultyFileSystem disk(dir / "backing", place);
    keep({room});
    project("big", 1000, 9000); // the larger, removed first
    project("small", 1000);
    disk.holdRemovalOf("big/node_modules");
    // Let go whatever happens, before the disk goes.
    const std::unique_ptr<FaultyFileSystem, void (*)(FaultyFileSystem*)> letGo(
        &disk, [](FaultyFileSystem* d) { d->releaseRemoval(); });
    keeper->run(*model);
    ASSERT_TRUE(disk.awaitHeldRemoval(std::chrono::seconds(30)));
    // The first removal is under way when the folder starts being given back.
    edit([&](RoomConfig& r) { r.leaving = Leaving(clockNow(), 0); });
    keeper->run(*model);
    disk.releaseRemoval();
    keeper->waitForRuns();
    EXPECT_FALSE(fs::exists(place / "big" / "node_modules"));
    EXPECT_TRUE(fs::exists(place / "small" / "node_modules" / "dep" / "index.js"));
    const auto commands = inbox();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands.front().path, "big/node_modules");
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
    std::string sendError;
    try {
        RoomCommand(RoomCommand::Operation::cleaned, "a/node_modules", "npm", 1).send(layout(room.id), room.id);
    } catch (const std::exception& e) {
        sendError = e.what();
    }
    ASSERT_FALSE(sendError.empty());
    EXPECT_EQ(model->lastError(), sendError);
    EXPECT_EQ(notified.of(ModelProperty::lastError), 1);
}

// ---- The application over real mounts.

std::int64_t secondsNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(dateNow().time_since_epoch()).count();
}

constexpr std::int64_t day = 86400;

// A folder kept on a volume served by vornhale-fs, cleaning up; the model runner plays the
// application over it, and what the keeper deleted is read back from the folder's activity.
class KeeperMounted : public ModelFolders {
protected:
    fs::path home = dir / "home";
    fs::path place = home / "Work";
    std::optional<std::string> oldHome;
    std::string id;
    std::set<std::string> written; // every file put into the folder before keeping it

    void SetUp() override {
        ModelFolders::SetUp();
        if (const char* value = std::getenv("HOME")) oldHome = value;
        fs::create_directories(place);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("VORNHALE_CONTAINER", container.c_str(), 1);
        FileSystemSetup::current() = FileSystemSetup{.program = fs::path(VORNHALE_FS_PROGRAM),
                                                     .attemptWait = std::chrono::milliseconds(20)};
        // Paused while it is kept, so nothing uploads or frees before cleanup is on: what is
        // regenerable then never uploads, and its bytes stay on this machine.
        keep({}, true);
    }
    void TearDown() override {
        unmount();
        FileSystemSetup::current() = FileSystemSetup{};
        ::unsetenv("VORNHALE_CONTAINER");
        if (oldHome) ::setenv("HOME", oldHome->c_str(), 1);
        ModelFolders::TearDown();
    }
    void unmount() {
        for (const auto& room : model->config().rooms)
            if (auto at = mountedVolume(room)) run("fusermount3 -u " + shellQuote(at->string()));
        for (const auto& room : model->config().rooms)
            eventually([&] { return !FileLock::isHeld(layout(room.id).root / "fs.lock"); }, std::chrono::seconds(60));
    }

    void file(const std::string& path, std::size_t size, std::int64_t used) {
        const fs::path at = place / path;
        fs::create_directories(at.parent_path());
        writeText(at, patterned(size, static_cast<std::uint32_t>(written.size() + 1)));
        // A new row's last use is the file's modification time.
        ASSERT_EQ(run("touch -d @" + std::to_string(used) + " " + shellQuote(at.string())).exitCode, 0);
        written.insert(path);
    }
    // A project: its marker (last used at `markerUsed`, else `used`) beside a regenerable
    // folder of two files of `bytes` together.
    void project(const std::string& top, const std::string& marker, const std::string& folder, std::int64_t used,
                 std::size_t bytes, std::optional<std::int64_t> markerUsed = std::nullopt) {
        file(top + "/" + marker, 10, markerUsed.value_or(used));
        file(top + "/" + folder + "/dep/one", bytes / 2, used);
        file(top + "/" + folder + "/dep/two", bytes - bytes / 2, used);
    }

    // The recorded files with their states.
    std::map<std::string, FileState> recorded() const {
        std::map<std::string, FileState> rows;
        try {
            RoomStore store(layout(id).database(), true);
            for (const auto& row : store.db()->query("SELECT path, state FROM files"))
                if (row.size() == 2)
                    rows.emplace(row[0].text().value_or(""), static_cast<FileState>(row[1].integer().value_or(0)));
        } catch (const std::exception&) {
            // Not there yet.
        }
        return rows;
    }
    // Kept on a volume, every written file recorded, then cleaning up with `change` made and
    // no longer paused.
    void keepAndCleanUp(const std::function<void(RoomPolicy&)>& change = {}) {
        id = model->keepFolder("Work", MountKind::fskit, place.string(), {"disk"}, true, std::nullopt, {});
        ASSERT_EQ(model->mounts().at(id), MountState::mounted());
        ASSERT_TRUE(eventually([&] {
            const auto rows = recorded();
            return std::all_of(written.begin(), written.end(), [&](const std::string& p) { return rows.contains(p); });
        }, std::chrono::seconds(90))) << "not recorded";
        AppConfig config = model->config();
        config.paused = false;
        RoomConfig& room = config.rooms.front();
        room.policy.cleansUp = true;
        if (change) change(room.policy);
        model->setConfig(config);
        model->save();
    }

    std::vector<RoomEvent> cleanedEvents() const {
        std::vector<RoomEvent> cleaned;
        try {
            RoomStore store(layout(id).database(), true);
            for (auto& event : store.events(1000))
                if (event.kind == RoomEvent::Kind::cleaned) cleaned.push_back(std::move(event));
        } catch (const std::exception&) {
            // Not readable this moment: none seen.
        }
        return cleaned;
    }
    bool awaitCleaned(std::size_t count) const {
        return eventually([&] { return cleanedEvents().size() >= count; }, std::chrono::seconds(60));
    }
    // Gone from the volume and from the tree behind it, or still in both.
    void expectGone(const std::string& path) const {
        EXPECT_FALSE(fs::exists(place / path)) << path;
        EXPECT_FALSE(fs::exists(layout(id).tree() / path)) << path;
    }
    void expectKept(const std::string& path) const {
        EXPECT_TRUE(fs::exists(place / path / "dep" / "one")) << path;
        EXPECT_TRUE(fs::exists(layout(id).tree() / path / "dep" / "one")) << path;
    }
    std::string activityText() const {
        return run("VORNHALE_CONTAINER=" + shellQuote(container.string()) + " " + VORNHALE_PROGRAM + " activity Work")
            .output;
    }
};

TEST_F(KeeperMounted, TheFirstTickDeletesDueFoldersAtTheMountAndTheEngineRecordsEach) {
    VORNHALE_REQUIRE_PEER(haveGit(), "git");
    const std::int64_t now = secondsNow();
    project("old", "package.json", "node_modules", now - 30 * day, 5000);
    project("rust", "Cargo.toml", "target", now - 20 * day, 7000);
    project("recent", "package.json", "node_modules", now - 14 * day + 3600, 4000); // 13 d 23 h
    project("own", "package.json", "node_modules", now - 30 * day, 3000);
    project("scala", "build.sbt", "target", now - 30 * day, 3000);
    project("repo", "package.json", "node_modules", now - 30 * day, 3000);
    ASSERT_EQ(git(place / "repo", "init -q").exitCode, 0);
    ASSERT_EQ(git(place / "repo", "add -A").exitCode, 0);
    ASSERT_EQ(git(place / "repo", "commit -qm tracked").exitCode, 0);
    ASSERT_EQ(run("touch -d @" + std::to_string(now - 30 * day) + " " +
                  shellQuote((place / "repo" / "node_modules" / "dep" / "one").string()))
                  .exitCode,
              0);
    keepAndCleanUp([](RoomPolicy& policy) {
        policy.rules = {FolderRule("own/node_modules/**", true, true)};
        policy.disabledRules = {"cleanup:sbt:target"};
    });

    ModelRunner app(container, dir / "app.log", true);
    ASSERT_TRUE(awaitCleaned(2)) << app.output();
    expectGone("old/node_modules");
    expectGone("rust/target");
    for (const char* stays : {"recent/node_modules", "own/node_modules", "scala/target", "repo/node_modules"})
        expectKept(stays);
    EXPECT_TRUE(fs::exists(place / "old" / "package.json"));
    EXPECT_TRUE(fs::exists(layout(id).tree() / "rust" / "Cargo.toml"));

    // One event each, of the bytes that were on this machine; nothing more comes.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::map<std::string, RoomEvent> byPath;
    for (const auto& event : cleanedEvents()) EXPECT_TRUE(byPath.emplace(event.path, event).second) << event.path;
    ASSERT_EQ(byPath.size(), 2u);
    ASSERT_TRUE(byPath.contains("old/node_modules"));
    EXPECT_EQ(byPath.at("old/node_modules").detail, "npm");
    EXPECT_EQ(byPath.at("old/node_modules").bytes, 5000);
    ASSERT_TRUE(byPath.contains("rust/target"));
    EXPECT_EQ(byPath.at("rust/target").detail, "Cargo");
    EXPECT_EQ(byPath.at("rust/target").bytes, 7000);
    EXPECT_TRUE(app.linesWith("could not clean up").empty()) << app.output();
    EXPECT_TRUE(app.lines("lastError").empty()) << app.output();

    const std::string shown = activityText();
    const auto line = [&](const std::string& path) {
        std::istringstream lines(shown);
        for (std::string l; std::getline(lines, l);)
            if (l.find(path) != std::string::npos) return l;
        return std::string();
    };
    EXPECT_NE(line("old/node_modules").find("cleaned up (npm)"), std::string::npos) << shown;
    EXPECT_NE(line("old/node_modules").find(ByteCount::text(5000, false)), std::string::npos) << shown;
    EXPECT_NE(line("rust/target").find("cleaned up (Cargo)"), std::string::npos) << shown;
}

TEST_F(KeeperMounted, ARecordedParentNowALinkOutsideIsRefusedAndTheNextItemStillGoes) {
    const std::int64_t now = secondsNow();
    // The markers settled an hour ago: uploaded at once and not freed, so that the engine
    // has no more to do with them once the volume is up again.
    const std::int64_t settled = now - 3600;
    project("web", "package.json", "node_modules", now - 30 * day, 9000, settled); // the larger, tried first
    project("app", "package.json", "node_modules", now - 30 * day, 2000, settled);
    keepAndCleanUp();
    ASSERT_TRUE(eventually([&] {
        const auto rows = recorded();
        const auto synced = [&](const std::string& path) {
            const auto row = rows.find(path);
            return row != rows.end() && row->second == FileState::synced;
        };
        return synced("web/package.json") && synced("app/package.json");
    }, std::chrono::seconds(90))) << "not uploaded";
    // While the volume is down its tree changes behind the engine's back, which next starts
    // from its record as it was.
    model->unmountFolder(id);
    unmount();
    const fs::path outside = dir / "outside";
    fs::create_directories(outside / "node_modules" / "dep");
    writeText(outside / "node_modules" / "dep" / "index.js", "mine");
    fs::remove_all(layout(id).tree() / "web");
    fs::create_directory_symlink(outside, layout(id).tree() / "web");
    ASSERT_TRUE(recorded().contains("web/node_modules/dep/one"));

    // The application mounts it again and cleans up on the first tick after.
    ModelRunner app(container, dir / "app.log", true);
    ASSERT_TRUE(awaitCleaned(1)) << app.output();
    expectGone("app/node_modules");
    EXPECT_EQ(readText(outside / "node_modules" / "dep" / "index.js"), "mine");
    EXPECT_TRUE(fs::is_symlink(layout(id).tree() / "web"));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const auto cleaned = cleanedEvents();
    ASSERT_EQ(cleaned.size(), 1u);
    EXPECT_EQ(cleaned.front().path, "app/node_modules");
    const auto errors = app.linesWith("could not clean up");
    ASSERT_EQ(errors.size(), 1u) << app.output();
    EXPECT_NE(errors.front().find("could not clean up web/node_modules: "), std::string::npos) << errors.front();
}

TEST_F(KeeperMounted, AnInboxThatIsAPlainFileShowsTheSendsErrorOnce) {
    const std::int64_t now = secondsNow();
    project("a", "package.json", "node_modules", now - 30 * day, 3000);
    project("b", "package.json", "node_modules", now - 30 * day, 2000);
    keepAndCleanUp();
    model->unmountFolder(id);
    unmount();
    fs::remove_all(layout(id).inbox());
    writeText(layout(id).inbox(), "not a folder");
    std::string sendError;
    try {
        RoomCommand(RoomCommand::Operation::cleaned, "a/node_modules", "npm", 1).send(layout(id), id);
    } catch (const std::exception& e) {
        sendError = e.what();
    }
    ASSERT_FALSE(sendError.empty());

    ModelRunner app(container, dir / "app.log");
    ASSERT_TRUE(eventually([&] { return !app.lines("lastError").empty(); }, std::chrono::seconds(60)))
        << app.output();
    expectGone("a/node_modules");
    expectGone("b/node_modules");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const auto shown = app.lines("lastError");
    ASSERT_EQ(shown.size(), 1u) << app.output();
    EXPECT_EQ(shown.front()["lastError"], sendError);
    EXPECT_TRUE(cleanedEvents().empty());
}

} // namespace
