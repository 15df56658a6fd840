// What the window says about a storage, worked out from its entry and the statuses real room
// runners publish over local-folder storages: one that works, one whose folder is a file, one
// whose folder is gone and one on a small disk filled up; values no engine writes come from
// status files the test writes. No window is needed.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#include <gtest/gtest.h>

#include "ViewsFixture.hpp"
#include "Vornhale/UI/StorageSummary.hpp"
#include "Vornhale/UI/Theme.hpp"
#include "Vornhale/Views/CapacityBar.hpp"
#include "support/ManualClock.hpp"
#include "support/RoomRunnerProcess.hpp"
#include "support/TmpfsMount.hpp"

using namespace vornhale;
using namespace vornhale::testing;
using namespace vornhale::ui;
using namespace std::chrono_literals;
using Condition = StorageSummary::Condition;

namespace {

constexpr std::int64_t MB = 1'000'000;
constexpr std::int64_t GB = 1000 * MB;

// Only the total and the free space can be set; the quota's middle figure stays empty. Speeds left
// out are 0, which a summary shows as measured, not as missing.
ProviderProbe probeOf(std::optional<std::int64_t> total, std::optional<std::int64_t> free, double up = 0,
                      double down = 0) {
    return ProviderProbe(ProviderQuota(total, std::nullopt, free), ProviderCapabilities{}, up, down, 0.05, dateNow());
}

// Ties real runners to the model: a test configures storages and rooms, plants files and calls
// run(), the runner publishes statuses, and until() has the model read them before each check.
// Tests of figures no runner gives write the status themselves through report(). A summary is then
// built from an entry and the model.
class Summaries : public ViewsFixture {
protected:
    std::vector<std::unique_ptr<RoomRunnerProcess>> runners;

    void SetUp() override {
        VORNHALE_REQUIRE_PEER(fs::exists(VORNHALE_ROOM_RUNNER),
                              std::string("the room runner at ") + VORNHALE_ROOM_RUNNER);
        ViewsFixture::SetUp();
    }
    void TearDown() override {
        // A test may end while its runner is paused by SIGSTOP, and a paused process does not act
        // on SIGTERM until it is continued.
        for (auto& runner : runners) {
            ::kill(runner->pid(), SIGCONT);
            runner->stop(SIGTERM);
        }
        runners.clear();
        ViewsFixture::TearDown();
    }
    // A folder whose files upload and are never freed, with one file settled long ago.
    RoomConfig keptFolder(const std::string& id, std::vector<std::string> storages) {
        RoomConfig room = folder(id, "Folder " + id, MountKind::fileProvider, std::move(storages));
        room.policy.rules = {FolderRule("**", true, false)};
        return room;
    }
    void plantFile(const fs::path& tree, std::size_t size) {
        fs::create_directories(tree);
        const fs::path file = tree / "report.bin";
        writeText(file, std::string(size, 'v'));
        fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(2));
    }
    // The runner can serve a container other than the model's. The returned reference stays valid
    // while more runners are added, as the vector holds pointers, and ends with runners.clear().
    RoomRunnerProcess& run(const std::string& room, const fs::path& inContainer) {
        runners.push_back(std::make_unique<RoomRunnerProcess>(
            RoomRunnerProcess::Options{.container = inContainer,
                                       .room = room,
                                       .log = dir / ("runner-" + room + ".log"),
                                       .program = VORNHALE_ROOM_RUNNER,
                                       .extraArguments = {"--tend-interval", "0.2"}}));
        return *runners.back();
    }
    std::string logs() const {
        std::string all;
        for (const auto& runner : runners) all += runner->output() + "\n";
        return all;
    }
    // What the folder's last status says of the storage, once the model read it.
    std::optional<ProviderStatus> reported(const std::string& room, const std::string& storage) const {
        // Works on a copy of the statuses and returns a copy, so a result stays as it was when the
        // model refreshes. A room without a status and a status without this storage both give
        // nullopt.
        const auto statuses = model->statuses();
        const auto status = statuses.find(room);
        if (status == statuses.end()) return std::nullopt;
        const auto found = status->second.providers.find(storage);
        if (found == status->second.providers.end()) return std::nullopt;
        return found->second;
    }
    bool until(const std::function<bool()>& wanted) {
        return eventually(
            [&] {
                // The model learns of a new status by reading again, so each check follows a
                // refresh.
                model->refresh();
                return wanted();
            },
            90s);
    }
    // The id must be in the model's config, since the lookup is dereferenced. The entry is a copy,
    // so tests can change it without touching the model.
    ProviderEntry configured(const std::string& id) const { return *model->config().provider(id); }
    // A status as an engine writes it, reporting these storages, written now.
    void report(const std::string& room, std::map<std::string, ProviderStatus> providers, Date at) {
        // The time decides whether the room counts as running: with clockNow() it does, while a
        // status gone stale counts for its stored bytes alone.
        RoomStatus s = status(room, at);
        s.providers = std::move(providers);
        write(s);
    }
};

TEST_F(Summaries, AStorageNeverTestedAndUnusedIsReadyWithoutLimit) {
    configure({disk(storage)}, {});
    const StorageSummary summary(configured("disk"), *model);
    EXPECT_EQ(summary.entry, configured("disk"));
    EXPECT_EQ(summary.info.title, "Folder or disk");
    EXPECT_EQ(summary.color, storageKindColor(ProviderKind::localFolder));
    EXPECT_EQ(summary.stored, 0);
    EXPECT_EQ(summary.total, std::nullopt);
    EXPECT_EQ(summary.free, std::nullopt);
    EXPECT_EQ(summary.uploadSpeed, std::nullopt);
    EXPECT_EQ(summary.downloadSpeed, std::nullopt);
    EXPECT_EQ(summary.condition, Condition::ready);
    EXPECT_EQ(summary.conditionTitle(), "Ready");
    EXPECT_EQ(summary.message, std::nullopt);
    EXPECT_EQ(summary.spaceText(), "No limit");
    EXPECT_TRUE(views::CapacityBar::parts(summary, 235, 7).capsule);
    EXPECT_EQ(views::CapacityBar::helpText(summary), "0 bytes kept by Vornhale\nNo limit");
}

// Takes one folder running and then stale, each time with and without a test on the entry, to show
// which source gives each figure.
TEST_F(Summaries, ARunningFolderSpeaksForTheStorageAndAStoppedOneOnlyForWhatItKeeps) {
    ProviderEntry entry = disk(storage);
    // The reserve and the test's room never change a free figure the folder reports. The engine
    // keeps the reserve free on the real disk too, so it stays small enough for any test machine.
    entry.reserve = 12 * MB;
    // The test's 10 MB lie below the 12 MB reserve, so its free figure would come out as 0. Taking
    // it while the folder runs would show up against the folder's own figure.
    entry.probe = probeOf(100 * MB, 10 * MB, 0, 0);
    const RoomConfig room = keptFolder("R1", {"disk"});
    configure({entry}, {room});
    plantFile(layout("R1").tree(), 300'000);
    RoomRunnerProcess& runner = run("R1", container);

    ASSERT_TRUE(until([&] {
        const auto seen = reported("R1", "disk");
        return model->isRunning("R1") && seen && seen->storedBytes > 0 && seen->free;
    })) << logs();
    const ProviderStatus seen = *reported("R1", "disk");
    ASSERT_EQ(seen.state, ProviderStatus::State::ready);
    // The speed checks below rest on this: a folder's 0 counts as not measured and leaves the
    // figure to the test.
    ASSERT_EQ(seen.uploadSpeed, 0) << "a small file measures no speed";
    ASSERT_EQ(seen.downloadSpeed, 0);

    const StorageSummary tested(configured("disk"), *model);
    EXPECT_EQ(tested.stored, seen.storedBytes);
    EXPECT_EQ(tested.free, seen.free) << "the status's figure, without the reserve taken off";
    EXPECT_EQ(tested.total, 100 * MB) << "from the test alone";
    EXPECT_EQ(tested.uploadSpeed, 0.0) << "the test measured 0: a figure, not none";
    EXPECT_EQ(tested.downloadSpeed, 0.0);
    EXPECT_EQ(tested.condition, Condition::ready);
    EXPECT_EQ(tested.message, std::nullopt);

    ProviderEntry untested = configured("disk");
    untested.probe.reset();
    const StorageSummary plain(untested, *model);
    EXPECT_EQ(plain.uploadSpeed, std::nullopt) << "speed 0 from the folder and no test: no figure";
    EXPECT_EQ(plain.downloadSpeed, std::nullopt);
    EXPECT_EQ(plain.free, seen.free);
    EXPECT_EQ(plain.total, std::nullopt);

    // Stopped, its status goes stale: it still counts for what is kept, for nothing else.
    ASSERT_EQ(::kill(runner.pid(), SIGSTOP), 0);
    advance(10s);
    model->refresh();
    ASSERT_FALSE(model->isRunning("R1"));
    const auto last = reported("R1", "disk");
    ASSERT_TRUE(last);
    const StorageSummary stale(untested, *model);
    EXPECT_EQ(stale.stored, last->storedBytes);
    EXPECT_GT(stale.stored, 0);
    EXPECT_EQ(stale.free, std::nullopt);
    EXPECT_EQ(stale.uploadSpeed, std::nullopt);
    EXPECT_EQ(stale.condition, Condition::ready);
    // With the folder stale, the free figure falls back to the test's, and a result below zero is
    // raised to 0.
    const StorageSummary staleTested(configured("disk"), *model);
    EXPECT_EQ(staleTested.free, 0) << "10 MB free less a 12 MB reserve";
    ASSERT_EQ(::kill(runner.pid(), SIGCONT), 0);
}

TEST_F(Summaries, ASwitchedOffStorageIsOffAndKeepsTheMessageOfTheFolderThatNeedsIt) {
    // Its folder is a file: the engine cannot use it until the user changes it.
    const fs::path blocked = dir / "not-a-folder";
    writeText(blocked, "a file");
    const RoomConfig room = keptFolder("R1", {"bad"});
    configure({diskEntry("bad", blocked, "Backup")}, {room});
    plantFile(layout("R1").tree(), 300'000);
    run("R1", container);
    ASSERT_TRUE(until([&] {
        const auto seen = reported("R1", "bad");
        return model->isRunning("R1") && seen && seen->state == ProviderStatus::State::needsAttention;
    })) << logs();
    // Taken from the status itself, so the test does not depend on the engine's wording.
    const auto message = reported("R1", "bad")->message;
    ASSERT_TRUE(message);

    const StorageSummary on(configured("bad"), *model);
    EXPECT_EQ(on.condition, Condition::needsAttention);
    EXPECT_EQ(on.conditionTitle(), "Needs attention");
    EXPECT_EQ(on.message, message);

    // Only this copy is switched off. The model still holds the folder's needsAttention status, so
    // the entry decides the condition while the message still comes from the folder.
    ProviderEntry off = configured("bad");
    off.enabled = false;
    const StorageSummary summary(off, *model);
    EXPECT_EQ(summary.condition, Condition::off);
    EXPECT_EQ(summary.conditionTitle(), "Off");
    EXPECT_EQ(summary.message, message);
}

TEST_F(Summaries, OfAWaitingAndAFullFolderTheFullOneSpeaksWhole) {
    VORNHALE_REQUIRE_PEER(TmpfsMount::possible(), "root, to mount a tmpfs");
    // The storage on a small disk filled up, as the main container knows it.
    TmpfsMount small(dir / "small", "size=2m");
    {
        const int fd = ::open((small.path() / "filler").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        const std::string chunk(65536, 'f');
        // Writes until the disk takes no more. A disk of 2 MiB holds at most 32 chunks of 65,536
        // bytes; a partial last chunk still returns more than 0, and the write after it ends the
        // loop.
        while (::write(fd, chunk.data(), chunk.size()) > 0) {
        }
        ::close(fd);
    }
    // The first folder is served from a container of its own whose storage of the same id lies
    // in a folder that is gone; its directory is the one the model reads.
    const fs::path other = dir / "other";
    fs::create_directories(other / "Rooms" / "A");
    fs::create_symlink(other / "Rooms" / "A", container / "Rooms" / "A");
    const RoomConfig first = keptFolder("A", {"S"});
    const RoomConfig second = keptFolder("B", {"S"});
    // Runner A reads this config and runner B the model's. The same id S thus points to a missing
    // folder for one and to the full disk for the other, and the model sees both states under one
    // storage.
    AppConfig elsewhere;
    elsewhere.providers.push_back(diskEntry("S", dir / "gone", "Shared"));
    elsewhere.rooms = {first};
    ConfigStore::save(elsewhere, other / "config.json");
    configure({diskEntry("S", small.path(), "Shared")}, {first, second});
    plantFile(other / "Rooms" / "A" / "tree", 300'000);
    plantFile(layout("B").tree(), 1'000'000);
    run("A", other);
    run("B", container);

    ASSERT_TRUE(until([&] {
        const auto a = reported("A", "S");
        const auto b = reported("B", "S");
        return model->isRunning("A") && model->isRunning("B") && a && b && a->state == ProviderStatus::State::waiting &&
               b->state == ProviderStatus::State::full;
    })) << logs();
    const ProviderStatus waiting = *reported("A", "S");
    const ProviderStatus full = *reported("B", "S");
    ASSERT_TRUE(waiting.message) << "the engine says why it waits";
    // Equal figures would hide which folder the summary took its free space from.
    ASSERT_NE(waiting.free, full.free) << "the two tell apart by their figures";

    const StorageSummary summary(configured("S"), *model);
    EXPECT_EQ(summary.condition, Condition::full);
    EXPECT_EQ(summary.conditionTitle(), "Full");
    EXPECT_EQ(summary.message, full.message);
    EXPECT_EQ(summary.free, full.free);
    EXPECT_EQ(summary.uploadSpeed, full.uploadSpeed > 0 ? std::optional(full.uploadSpeed) : std::nullopt);
    // Stored bytes are added up over both folders, while condition, message, free space and speed
    // come from the full one alone.
    EXPECT_EQ(summary.stored, waiting.storedBytes + full.storedBytes);
    // The mount ends with this scope, before TearDown runs, so the runner using it has to be
    // stopped here. Both must also exit with 0.
    for (auto& runner : runners) EXPECT_EQ(runner->stop(SIGTERM), 0);
    runners.clear();
}

TEST_F(Summaries, TheTestsRoomLessTheReserveAndTheSpaceTexts) {
    struct Case {
        std::optional<ProviderProbe> probe;
        std::int64_t reserve;
        std::optional<std::int64_t> free;
        std::optional<std::int64_t> total;
        std::string text;
    };
    // No folder is configured, so the test is the only source of room. Free is its figure less the
    // reserve, but not below 0: 10 GB less 2 GB gives 8 GB, and -4 gives 0. The total passes
    // through, so -3 stays -3 and only its text reads 0 bytes. In the last case the largest value
    // less the smallest does not fit in 64 bits, and the result stays at the largest; its empty
    // text leaves the wording unchecked.
    const Case cases[] = {
        {std::nullopt, 0, std::nullopt, std::nullopt, "No limit"},
        {probeOf(100 * GB, 10 * GB), 12 * GB, 0, 100 * GB, "0 bytes free of 100 GB"},
        {probeOf(100 * GB, 10 * GB), 2 * GB, 8 * GB, 100 * GB, "8 GB free of 100 GB"},
        {probeOf(std::nullopt, 10 * GB), 0, 10 * GB, std::nullopt, "10 GB free"},
        {probeOf(5 * GB, std::nullopt), 0, std::nullopt, 5 * GB, "5 GB in all"},
        {probeOf(-3, -4), 0, 0, -3, "0 bytes free of 0 bytes"},
        {probeOf(5 * GB, std::numeric_limits<std::int64_t>::max()), std::numeric_limits<std::int64_t>::min(),
         std::numeric_limits<std::int64_t>::max(), 5 * GB, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ProviderEntry entry = disk(storage);
        entry.probe = c.probe;
        entry.reserve = c.reserve;
        configure({entry}, {});
        const StorageSummary summary(entry, *model);
        EXPECT_EQ(summary.free, c.free);
        EXPECT_EQ(summary.total, c.total);
        if (!c.text.empty()) {
            EXPECT_EQ(summary.spaceText().toStdString(), c.text);
        }
    }
}

TEST_F(Summaries, FiguresNoEngineWritesStillGiveSoundParts) {
    using Parts = views::CapacityBar::Parts;
    struct Case {
        std::string name;
        std::int64_t stored;
        std::optional<std::int64_t> free;
        Parts parts; // in a bar 200 wide and 7 high, on a storage of 1 GB
        std::string kept;
    };
    // The second value in Parts is the width in use, total less free; the third is the width kept.
    // In the first case 500 MB of 1 GB are in use, half of 200, so 100, and 250 MB kept give 50.
    // Both stay within 0 to 200 and are worked out apart: 5 GB free gives 0 in use, though 100 MB
    // kept still give 20. One byte kept is raised to the bar's height, 7, while 0 or less stays 0.
    // With free unknown, the width in use is 0.
    const Case cases[] = {
        {"half kept, half free", GB / 4, GB / 2, Parts{false, 100, 50}, "250 MB kept by Vornhale\n500 MB free of 1 GB"},
        {"negative bytes kept", -5, GB / 2, Parts{false, 100, 0}, "0 bytes kept by Vornhale\n500 MB free of 1 GB"},
        {"free above the capacity", GB / 10, 5 * GB, Parts{false, 0, 20}, "100 MB kept by Vornhale\n5 GB free of 1 GB"},
        {"kept above the capacity", 3 * GB, 0, Parts{false, 200, 200}, "3 GB kept by Vornhale\n0 bytes free of 1 GB"},
        {"one byte kept", 1, std::nullopt, Parts{false, 0, 7}, "1 byte kept by Vornhale\n1 GB in all"},
        {"negative free", 0, -GB, Parts{false, 200, 0}, "0 bytes kept by Vornhale\n0 bytes free of 1 GB"},
    };
    ProviderEntry entry = disk(storage);
    // The total comes from this test alone and free from the written status alone, so a case
    // without free has nothing to fall back on.
    entry.probe = probeOf(GB, std::nullopt);
    configure({entry}, {keptFolder("R1", {"disk"})});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProviderStatus written;
        written.storedBytes = c.stored;
        written.free = c.free;
        report("R1", {{"disk", written}}, clockNow());
        model->refresh();
        ASSERT_TRUE(model->isRunning("R1"));
        const StorageSummary summary(entry, *model);
        // Odd figures from a status pass through unchanged, unlike a test's free space, which is
        // raised to 0. The bar and the texts are what bring them into range.
        EXPECT_EQ(summary.stored, c.stored);
        EXPECT_EQ(summary.free, c.free);
        EXPECT_EQ(views::CapacityBar::parts(summary, 200, 7), c.parts);
        EXPECT_EQ(views::CapacityBar::helpText(summary).toStdString(), c.kept);
    }
}

TEST_F(Summaries, AnIdNotConfiguredIsFaintAndWorkedOutAsUsual) {
    configure({disk(storage)}, {keptFolder("R1", {"disk", "ghost"})});
    ProviderStatus written;
    written.state = ProviderStatus::State::waiting;
    written.message = "The storage folder is not there.";
    written.storedBytes = 4'000;
    written.free = 9'000;
    written.uploadSpeed = 12;
    report("R1", {{"ghost", written}}, clockNow());
    model->refresh();
    // Built by hand because configured() needs an id the config knows. The room still names this
    // storage, and its status is found by the id.
    ProviderEntry ghost = diskEntry("ghost", dir / "ghost", "Ghost");
    ghost.config.kind = ProviderKind::s3;
    const StorageSummary summary(ghost, *model);
    // The colour depends on the id being configured, the title on the entry's kind and the figures
    // on the status. The last check uses the same model to show that a known id keeps its kind's
    // colour.
    EXPECT_EQ(summary.color, InkTertiary());
    EXPECT_EQ(summary.info.title, "S3-compatible");
    EXPECT_EQ(summary.stored, 4'000);
    EXPECT_EQ(summary.free, 9'000);
    EXPECT_EQ(summary.uploadSpeed, 12.0);
    EXPECT_EQ(summary.condition, Condition::waiting);
    EXPECT_EQ(summary.conditionTitle(), "Trying again shortly");
    EXPECT_EQ(summary.message, "The storage folder is not there.");
    EXPECT_EQ(StorageSummary(configured("disk"), *model).color, storageKindColor(ProviderKind::localFolder));
}

} // namespace
