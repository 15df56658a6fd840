// Stopping keeping a folder through the model: the stop's mark and its cancelling, the fetch
// commands that bring a stopping folder's files back (statuses written as an engine writes
// them, the model's clock in the test's hand), finishing with its notice and troubles, and
// the whole road played by the model runner over real mounts.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "GivingBack.hpp"
#include "ModelRunner.hpp"
#include "Vornhale/Model/LeavingCount.hpp"
#include "Vornhale/Model/Navigation.hpp"
#include "platform/Bookmark.hpp"

using namespace vornhale;
using namespace vornhale::testing;
using namespace std::chrono_literals;

namespace {

std::vector<RoomCommand> inboxCommands(const RoomLayout& layout) {
    std::vector<RoomCommand> commands;
    std::error_code error;
    if (!fs::exists(layout.inbox(), error)) return commands;
    for (const auto& entry : fs::directory_iterator(layout.inbox()))
        if (const auto command = RoomCommand::decode(readText(entry.path()))) commands.push_back(*command);
    return commands;
}

// The notices set while the object lives.
class Notices {
public:
    Notices() {
        token_ = Navigation::shared().observe([this](Navigation::Property property) {
            if (property != Navigation::Property::notice) return;
            const auto notice = Navigation::shared().notice();
            std::lock_guard guard(lock_);
            if (notice) seen_.push_back(*notice);
        });
    }
    ~Notices() { Navigation::shared().stopObserving(token_); }
    std::vector<Navigation::Notice> seen() const {
        std::lock_guard guard(lock_);
        return seen_;
    }

private:
    mutable std::mutex lock_;
    std::vector<Navigation::Notice> seen_;
    int token_ = 0;
};

class Leaving : public ModelFolders {
protected:
    // An id of its own: a volume is looked up by the id in its source, whoever mounted it.
    std::string roomID = Uuid::random().upperText();
    RoomConfig docs = folder(roomID, "Docs");
    Notices notices;

    void SetUp() override {
        ModelFolders::SetUp();
        // A folder given back here is never mounted: the program that would mount it is missing.
        FileSystemSetup::current() = FileSystemSetup{.program = dir / "no-vornhale-fs"};
        keep({docs});
        fs::create_directories(layout(roomID).tree());
        writeText(layout(roomID).tree() / "letter.txt", "dear reader");
        fs::create_directories(docs.path);
    }
    void TearDown() override {
        if (model) model->awaitFinishing();
        FileSystemSetup::current() = FileSystemSetup{};
        ModelFolders::TearDown();
    }

    // A running engine's status `after` the stop began, with freed files or none.
    void engineSays(std::int64_t freedFiles, std::int64_t freedBytes, std::chrono::seconds after,
                    std::vector<Transfer> transfers = {}) {
        const auto since = model->config().room(roomID)->leaving->since;
        setClock(since + after + 1s);
        auto s = status(roomID, since + after);
        s.totals.freedFiles = freedFiles;
        s.totals.freedBytes = freedBytes;
        s.transfers = std::move(transfers);
        write(s);
        model->refresh();
    }
    std::size_t fetchCommands() const {
        std::size_t n = 0;
        for (const auto& c : inboxCommands(layout(roomID)))
            if (c.operation == RoomCommand::Operation::fetch && c.path.empty() && c.detail == "leaving") ++n;
        return n;
    }
};

TEST_F(Leaving, StoppingRecordsTheMarkWithTheFreedBytesAndTheDestination) {
    auto s = status(roomID, clockNow());
    s.totals.freedBytes = 4321;
    write(s);
    model->refresh();
    const auto chosen = dir / "Chosen";
    fs::create_directories(chosen);
    model->stopKeeping(roomID, chosen);
    const auto leaving = ConfigStore::load(container / "config.json").room(roomID)->leaving;
    ASSERT_TRUE(leaving);
    EXPECT_EQ(leaving->freedBytes, 4321);
    ASSERT_TRUE(leaving->destination);
    EXPECT_EQ(Bookmark::decode(*leaving->destination)->path, chosen.string());
    EXPECT_EQ(model->bytesLeftToBringBack(*model->config().room(roomID)), 4321);

    // Stopping again gives a fresh mark; a destination that cannot be recorded leaves none.
    advance(10s);
    model->stopKeeping(roomID, dir / "nowhere");
    const auto again = model->config().room(roomID)->leaving;
    EXPECT_GT(again->since, leaving->since);
    EXPECT_FALSE(again->destination);

    model->stopKeeping("unknown");
    model->cancelStopKeeping("unknown");
    EXPECT_EQ(model->config().rooms.size(), 1u);
}

TEST_F(Leaving, CancellingBeforeFinishingClearsTheStop) {
    model->stopKeeping(roomID);
    engineSays(2, 2000, 3s);
    model->advanceLeaving();
    ASSERT_EQ(fetchCommands(), 1u);
    model->cancelStopKeeping(roomID);
    EXPECT_FALSE(model->config().room(roomID)->leaving);
    EXPECT_FALSE(ConfigStore::load(container / "config.json").room(roomID)->leaving);
    // A stop begun anew asks at once: the last command of the old one is forgotten.
    fs::remove_all(layout(roomID).inbox());
    model->stopKeeping(roomID);
    engineSays(2, 2000, 3s);
    model->advanceLeaving();
    EXPECT_EQ(fetchCommands(), 1u);
}

TEST_F(Leaving, FetchCommandsGoAtMostEveryThirtySecondsAndOnlyOnceTheLastIsTaken) {
    model->stopKeeping(roomID);
    // A status not newer than the stop by 2 s says nothing about it yet.
    engineSays(2, 2000, 2s);
    model->advanceLeaving();
    EXPECT_EQ(fetchCommands(), 0u);

    engineSays(2, 2000, 3s);
    model->advanceLeaving();
    ASSERT_EQ(fetchCommands(), 1u);
    // Still in the inbox, however long: no second one.
    engineSays(2, 2000, 60s);
    model->advanceLeaving();
    EXPECT_EQ(fetchCommands(), 1u);
    // Taken, but the last went less than 30 s ago.
    fs::remove_all(layout(roomID).inbox());
    const auto since = model->config().room(roomID)->leaving->since;
    setClock(since + 3s + 1s + 20s);
    model->advanceLeaving();
    EXPECT_EQ(fetchCommands(), 0u);
    setClock(since + 3s + 1s + 31s);
    model->advanceLeaving();
    EXPECT_EQ(fetchCommands(), 1u);
}

TEST_F(Leaving, NoCommandWhileDownloadingPausedOrNotRunning) {
    model->stopKeeping(roomID);
    Transfer down;
    down.direction = Transfer::Direction::down;
    down.name = "letter.txt";
    engineSays(1, 100, 3s, {down});
    model->advanceLeaving();
    EXPECT_EQ(fetchCommands(), 0u) << "a download is under way";

    engineSays(1, 100, 3s);
    advance(30s); // the status is stale: the engine does not count as running
    model->refresh();
    model->advanceLeaving();
    EXPECT_EQ(fetchCommands(), 0u);

    auto config = model->config();
    config.paused = true;
    model->setConfig(config);
    engineSays(0, 0, 3s);
    model->advanceLeaving();
    EXPECT_EQ(fetchCommands(), 0u);
    EXPECT_TRUE(model->finishing().empty());
    EXPECT_TRUE(model->config().room(roomID));
}

TEST_F(Leaving, NothingFreedHandsTheFolderToFinishingAndItBecomesAnOrdinaryFolder) {
    model->stopKeeping(roomID);
    // Freed files but no freed bytes still bring back.
    engineSays(1, 0, 3s);
    model->advanceLeaving();
    EXPECT_EQ(fetchCommands(), 1u);
    EXPECT_TRUE(model->finishing().empty());

    engineSays(0, 0, 5s);
    model->advanceLeaving();
    model->awaitFinishing();
    EXPECT_FALSE(model->config().room(roomID));
    EXPECT_EQ(readText(fs::path(docs.path) / "letter.txt"), "dear reader");
    EXPECT_FALSE(fs::exists(layout(roomID).root));
    EXPECT_TRUE(model->finishing().empty());
    EXPECT_TRUE(model->leavingProgress().empty());
    EXPECT_EQ(notices.seen(), (std::vector<Navigation::Notice>{
                                  {"\u201cDocs\u201d is an ordinary folder again.", fs::path(docs.path)}}));
}

// A tree already renamed to its place (a finishing cut short before its marker) is never
// mounted again, and the stop finishes at once, with no engine to answer for it.
TEST_F(Leaving, AFolderWhoseTreeIsAlreadyAtItsPlaceFinishesAtOnceAndIsNotMounted) {
    model->stopKeeping(roomID);
    fs::remove_all(docs.path);
    fs::rename(layout(roomID).tree(), docs.path);
    model->mountFolder(roomID);
    EXPECT_EQ(model->mounts().count(roomID), 0u) << "a mount was tried";
    model->advanceLeaving();
    model->awaitFinishing();
    EXPECT_FALSE(model->config().room(roomID));
    EXPECT_FALSE(fs::exists(layout(roomID).root));
    EXPECT_EQ(readText(fs::path(docs.path) / "letter.txt"), "dear reader");
    EXPECT_EQ(notices.seen().size(), 1u);
}

TEST_F(Leaving, ATroubleWaitsForItsRetryTime) {
    model->stopKeeping(roomID);
    // The directory is held by another giving-back: finishing fails and waits 15 s.
    auto lock = FileLock::acquire(layout(roomID).root, false, false);
    ASSERT_TRUE(lock);
    engineSays(0, 0, 3s);
    const Date before = clockNow();
    model->advanceLeaving();
    model->awaitFinishing();
    const Date after = clockNow();
    const auto trouble = model->leavingTrouble().at(roomID);
    EXPECT_EQ(trouble.message, "Vornhale is already stopping keeping this folder. Wait until that is done.");
    EXPECT_FALSE(trouble.needsDestination);
    ASSERT_TRUE(trouble.retryAt);
    EXPECT_GE(*trouble.retryAt, before + 15s);
    EXPECT_LE(*trouble.retryAt, after + 15s);
    lock->release();

    advance(10s);
    model->advanceLeaving();
    EXPECT_TRUE(model->finishing().empty());
    EXPECT_TRUE(model->config().room(roomID));
    setClock(*trouble.retryAt + 1s);
    engineSays(0, 0, std::chrono::duration_cast<std::chrono::seconds>(*trouble.retryAt + 1s -
                                                                       model->config().room(roomID)->leaving->since));
    model->advanceLeaving();
    model->awaitFinishing();
    EXPECT_FALSE(model->config().room(roomID));
    EXPECT_TRUE(model->leavingTrouble().empty());
}

TEST(LeavingCountRemaining, BlendsTheExtensionsDownloadsButNeverDeclaresTheFolderEmpty) {
    const auto statusOf = [](std::int32_t pid, std::optional<std::int64_t> downloaded) {
        RoomStatus s;
        s.pid = pid;
        s.downloaded = downloaded;
        return std::optional<RoomStatus>(s);
    };
    const LeavingCount counted{100, 0, LeavingCount::Base{7, 1000}};
    struct Case {
        LeavingCount count;
        std::optional<RoomStatus> status;
        std::int64_t remaining;
    };
    const Case cases[] = {
        {counted, statusOf(7, 1100), 1},
        {counted, statusOf(7, 1040), 60},
        {counted, statusOf(8, 1100), 100},
        {counted, statusOf(7, std::nullopt), 100},
        {counted, std::nullopt, 100},
        {counted, statusOf(7, 900), 100},
        {LeavingCount{100, 30, LeavingCount::Base{7, 1000}}, statusOf(7, 1040), 60},
        {LeavingCount{100, 130, std::nullopt}, statusOf(7, 1040), 0},
        {LeavingCount{100, 100, LeavingCount::Base{7, 1000}}, statusOf(7, 5000), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(c.count.remaining(c.status), c.remaining);
}

// ---- With real mounts.

class LeavingMounted : public GivingBack {};

TEST_F(LeavingMounted, CancellingWhileFinishingChangesNothing) {
    const auto id = keepUploaded(sampleFiles(), true);
    auto hold = std::make_shared<FaultyStorage::Hold>();
    storages.cue(storageID, FaultyStorage::Operation::download, FaultyStorage::Pause{hold});
    model->stopKeeping(id);
    model->finishLeaving(room(id));
    ASSERT_TRUE(hold->awaitArrival(60s));
    model->cancelStopKeeping(id);
    EXPECT_TRUE(model->config().room(id)->leaving);
    EXPECT_EQ(model->finishing(), std::set<std::string>{id});
    hold->release();
    model->awaitFinishing();
    EXPECT_FALSE(model->config().room(id));
    expectOriginalsAt(place);
}

// The application played by the model runner: it sees the stop in config.json, asks the
// volume's engine to bring the files back and finishes once nothing is freed.
TEST_F(LeavingMounted, TheApplicationBringsTheFilesBackAndGivesTheFolderBack) {
    const auto id = keepUploaded(sampleFiles(), true);
    ModelRunner app(container, dir / "app.log");
    ASSERT_TRUE(eventually([&] { return app.line("started").has_value(); }, 30s));
    model->refresh();
    model->stopKeeping(id);
    ASSERT_TRUE(eventually([&] { return app.line("notice").has_value(); }, 120s)) << readText(dir / "app.log");
    EXPECT_EQ((*app.line("notice"))["notice"], "\u201cWork\u201d is an ordinary folder again.");
    EXPECT_EQ((*app.line("notice"))["path"], place.string());
    expectOriginalsAt(place);
    EXPECT_FALSE(fs::exists(layout(id).root));
    EXPECT_TRUE(keysAtStorage().empty());
    EXPECT_FALSE(ConfigStore::load(container / "config.json").room(id));
    EXPECT_FALSE(app.line("leavingTrouble"));
}

TEST_F(LeavingMounted, AnOpenFileWaitsAndTheStopEndsByItselfOnceItIsClosed) {
    const auto id = keepUploaded(sampleFiles(), false);
    const int fd = ::open((place / "notes.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ModelRunner app(container, dir / "app.log");
    ASSERT_TRUE(eventually([&] { return app.line("started").has_value(); }, 30s));
    model->stopKeeping(id);
    ASSERT_TRUE(eventually([&] { return app.line("leavingTrouble").has_value(); }, 60s)) << readText(dir / "app.log");
    const auto trouble = (*app.line("leavingTrouble"))["leavingTrouble"];
    EXPECT_EQ(trouble["message"], "Files in \u201cWork\u201d are open. Close them and it finishes by itself.");
    EXPECT_EQ(trouble["needsDestination"], false);
    EXPECT_FALSE(trouble["retryAt"].is_null());
    EXPECT_EQ(mountedVolume(room(id)), place) << "still served while it waits";
    EXPECT_TRUE(ConfigStore::load(container / "config.json").room(id));
    ::close(fd);
    ASSERT_TRUE(eventually([&] { return app.line("notice").has_value(); }, 90s)) << readText(dir / "app.log");
    expectOriginalsAt(place);
    EXPECT_FALSE(ConfigStore::load(container / "config.json").room(id));
}

} // namespace
