// The status refresh over real folders: statuses written by the room runner as the engine's
// process, the 5-second age measured on the model's clock, and a real vornhale-fs volume in
// the mount table.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <limits>

#include <gtest/gtest.h>

#include "ModelFolders.hpp"
#include "Vornhale/Model/MountedVolume.hpp"
#include "support/ManualClock.hpp"
#include "support/RoomRunnerProcess.hpp"

using namespace vornhale;
using namespace vornhale::testing;
using namespace std::chrono_literals;

namespace {

// Runs the room runner for R1 so that the model reads a status written by a real process. Most
// tests then freeze it with frozenStatus() and move the model's clock against the status's own
// time, so that ages are exact and do not depend on how fast the test runs.
class StatusPolling : public ModelFolders {
protected:
    RoomConfig docs = folder("R1", "Docs");

    void SetUp() override {
        VORNHALE_REQUIRE_PEER(fs::exists(VORNHALE_ROOM_RUNNER), std::string("the room runner at ") + VORNHALE_ROOM_RUNNER);
        ModelFolders::SetUp();
        keep({docs});
        fs::create_directories(layout("R1").tree());
    }

    std::unique_ptr<RoomRunnerProcess> runner() {
        return std::make_unique<RoomRunnerProcess>(RoomRunnerProcess::Options{
            .container = container, .room = "R1", .log = dir / "runner.log", .program = VORNHALE_ROOM_RUNNER});
    }
    // The runner's status, frozen: the runner is stopped once it has written one.
    RoomStatus frozenStatus(RoomRunnerProcess& process) {
        // EXPECT and not ASSERT, because gtest's fatal checks need a function that returns void.
        // After a failure the helper goes on and may give back a default status.
        EXPECT_TRUE(eventually([&] { return RoomStatus::load(layout("R1").status()).has_value(); }))
            << process.output();
        ::kill(process.pid(), SIGSTOP);
        // Loaded again after the stop signal, since the runner may have written a newer status
        // after the wait above saw its first.
        const auto status = RoomStatus::load(layout("R1").status());
        EXPECT_TRUE(status);
        return status.value_or(RoomStatus{});
    }
};

// The limit itself is already too old: 4,900 ms counts as running, 5,000 ms does not.
TEST_F(StatusPolling, AStatusIsLiveAtFourPointNineSecondsAndNotAtFive) {
    auto process = runner();
    const RoomStatus status = frozenStatus(*process);

    setClock(status.updatedAt + 4900ms);
    model->refresh();
    EXPECT_TRUE(model->isRunning("R1"));
    // The time kept is the one inside the status, not the model's clock at the refresh, which is
    // 4.9 s later here.
    EXPECT_EQ(model->statusTimes().at("R1"), status.updatedAt);

    setClock(status.updatedAt + 5000ms);
    model->refresh();
    EXPECT_FALSE(model->isRunning("R1"));
    EXPECT_EQ(model->statuses().at("R1"), status) << "a stale status stays known";

    setClock(status.updatedAt - 30s); // a status from the model's future counts as fresh
    model->refresh();
    EXPECT_TRUE(model->isRunning("R1"));
}

// A status that differs from the stored one just in its time and by less than 10,000,000 bytes of
// free space does not replace it. The runner stays frozen, so it cannot overwrite the statuses
// written here.
TEST_F(StatusPolling, TimeStampsAndSmallMovesOfFreeSpaceNotifyNobody) {
    auto process = runner();
    const RoomStatus first = frozenStatus(*process);
    setClock(first.updatedAt);
    model->refresh();
    // Set up after the first refresh, whose own notifications would otherwise be counted.
    Notified notified(*model);

    RoomStatus next = first;
    next.updatedAt = first.updatedAt + 1s;
    next.diskFree = first.diskFree + 9'999'999;
    write(next);
    setClock(next.updatedAt);
    model->refresh();
    next.updatedAt += 1s;
    // The move is measured from the stored status, not from the last one read. Against the
    // previous reading this is a drop of 19,999,998 bytes, but against the stored one it is
    // 9,999,999, so it stays quiet.
    next.diskFree = first.diskFree - 9'999'999;
    write(next);
    setClock(next.updatedAt);
    model->refresh();
    EXPECT_EQ(notified.total(), 0);
    EXPECT_EQ(model->statuses().at("R1"), first) << "the stored status keeps its older time and free space";
    // The time moves on although the stored status does not: it is now two seconds past the first.
    // Without that, a quiet folder would soon look stopped.
    EXPECT_EQ(model->statusTimes().at("R1"), next.updatedAt);

    // Exactly 10,000,000 bytes is enough, so the bound belongs to the moves that notify.
    next.diskFree = first.diskFree + 10'000'000;
    write(next);
    model->refresh();
    EXPECT_EQ(notified.of(ModelProperty::statuses), 1);
    EXPECT_EQ(model->statuses().at("R1"), next);

    next.totals.pendingFiles += 1; // anything else replaces it at once
    write(next);
    model->refresh();
    EXPECT_EQ(notified.of(ModelProperty::statuses), 2);
    // The two changes of statuses are the whole count; no other property, such as live, may have
    // notified along the way.
    EXPECT_EQ(notified.total(), 2);
}

TEST_F(StatusPolling, ADeletedStatusDropsTheFolderFromLiveAndKeepsItsStatus) {
    auto process = runner();
    const RoomStatus status = frozenStatus(*process);
    setClock(status.updatedAt);
    model->refresh();
    ASSERT_TRUE(model->isRunning("R1"));

    fs::remove(layout("R1").status());
    // Created after the refresh that made the folder live, so the single live notification below
    // is the change back.
    Notified notified(*model);
    model->refresh();
    EXPECT_FALSE(model->isRunning("R1"));
    EXPECT_EQ(notified.of(ModelProperty::live), 1);
    // The status is kept as it was, so whoever watches the statuses has nothing to redraw.
    EXPECT_EQ(notified.of(ModelProperty::statuses), 0);
    EXPECT_EQ(model->statuses().at("R1"), status);

    // A file that is there but cannot be decoded is treated like a deleted one: not running, last
    // known status kept.
    files::writeFileAtomic(layout("R1").status(), "{\"roomID\": \"R1\"}"); // undecodable: no status either
    model->refresh();
    EXPECT_FALSE(model->isRunning("R1"));
    EXPECT_EQ(model->statuses().at("R1"), status);
}

TEST_F(StatusPolling, StorageTotalsOfDamagedStatusesStopAtTheLimits) {
    keep({folder("A", "Alpha"), folder("B", "Beta"), folder("C", "Gamma")});
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t least = std::numeric_limits<std::int64_t>::min();
    // The first two pairs would overflow a plain sum in both directions. The third adds 5 and -5
    // to sums already at the limits, which must stay there and not wrap round.
    const std::pair<std::int64_t, std::int64_t> figures[] = {{most, least}, {most, least}, {5, -5}};
    const char* ids[] = {"A", "B", "C"};
    for (int i = 0; i < 3; ++i) {
        RoomStatus s = status(ids[i], clockNow());
        ProviderStatus held;
        held.storedBytes = figures[i].first;
        held.freedBytes = figures[i].second;
        s.providers["disk"] = held;
        write(s);
    }
    model->refresh();
    EXPECT_EQ(model->storageTotals("disk"), (std::pair<std::int64_t, std::int64_t>{most, least}));
}

TEST_F(StatusPolling, ARunningRunnerStaysLiveAcrossRefreshes) {
    auto process = runner();
    // The runner needs a moment to write its first status; a refresh before that would find the
    // folder not running.
    ASSERT_TRUE(eventually([&] { return RoomStatus::load(layout("R1").status()).has_value(); }));
    for (int i = 0; i < 3; ++i) {
        model->refresh();
        EXPECT_TRUE(model->isRunning("R1")) << i;
        std::this_thread::sleep_for(1100ms);
    }
    EXPECT_EQ(process->stop(SIGTERM), 0);
}

// ---- Mounts: a real vornhale-fs volume over the folder's place.

bool mountedAt(const fs::path& place) {
    // Mount points are compared as text, so the place has to be spelled just as the mount table
    // has it.
    for (const auto& entry : currentMounts())
        if (entry.mountPoint == place.string()) return true;
    return false;
}

// Owns one vornhale-fs process and its mount. The constructor returns without waiting, so
// awaitMounted() has to come before any check that needs the mount. The destructor unmounts, which
// keeps a failed test from leaving the mount behind.
class Volume {
public:
    Volume(const fs::path& container, const fs::path& resource, const fs::path& place, const fs::path& log)
        : place_(place) {
        // The child sets the container in its own environment, so the test process keeps its own,
        // and then becomes vornhale-fs. If the program cannot be started the child ends with 127,
        // without running the test's exit handlers.
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setenv("VORNHALE_CONTAINER", container.c_str(), 1);
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            // The copies made by dup2 stay open across exec although the log's own descriptor
            // closes there. If the log cannot be opened, the child keeps the test's output.
            if (out >= 0) ::dup2(out, 1), ::dup2(out, 2);
            ::execl(VORNHALE_FS_PROGRAM, VORNHALE_FS_PROGRAM, "-f", resource.c_str(), place.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~Volume() { unmount(); }
    bool awaitMounted() const {
        // The wait also ends when the process exits early, so a failed start is known at once and
        // not after the full wait. The second look at the mount table then tells the two outcomes
        // apart.
        return eventually([&] { return mountedAt(place_) || ::waitpid(pid_, nullptr, WNOHANG) == pid_; }) &&
               mountedAt(place_);
    }
    void unmount() {
        // Covers a failed fork as well as a second call, so the destructor does nothing after an
        // explicit unmount().
        if (pid_ <= 0) return;
        run("fusermount3 -u " + shellQuote(place_.string()));
        // The process should end by itself once its volume is unmounted. If it does not in time,
        // it is killed and then waited for, so that no zombie stays behind.
        if (!eventually([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; })) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
        // Killing a FUSE process can leave its mount in the table; the lazy unmount detaches it
        // even if something still uses it.
        if (mountedAt(place_)) run("umount -l " + shellQuote(place_.string()));
    }

private:
    fs::path place_;
    pid_t pid_ = -1;
};

// Kept apart from StatusPolling because the mount tests need no room runner.
class MountPolling : public ModelFolders {};

TEST_F(MountPolling, AVolumeShowsMountedWithItsPlaceAndAFailureStaysUntilMounted) {
    VORNHALE_REQUIRE_PEER(::access("/dev/fuse", R_OK | W_OK) == 0, "/dev/fuse");
    // Other tests of this machine mount folders too: an id of its own keeps their volumes out.
    const std::string id = Uuid::random().upperText();
    const RoomConfig docs = folder(id, "Docs");
    keep({docs});
    fs::create_directories(layout(id).tree());
    fs::create_directories(docs.path);

    model->refresh();
    // With no volume in the mount table the refresh itself enters the folder as unmounted, and
    // without a location.
    EXPECT_EQ(model->mounts().at(id), MountState::unmounted());
    EXPECT_FALSE(model->locations().count(id));

    model->setMountState(id, MountState::failed("The folder could not be mounted: no"));
    // Nothing is mounted yet, and the refresh must not turn the failure into a plain "unmounted",
    // or its message would be lost.
    model->refresh();
    EXPECT_EQ(model->mounts().at(id), MountState::failed("The folder could not be mounted: no"));

    // The folder's root is passed as the resource, which is what ties the volume in the mount
    // table to this folder.
    Volume volume(container, layout(id).root, docs.path, dir / "fs.log");
    ASSERT_TRUE(volume.awaitMounted()) << readText(dir / "fs.log");

    // While the mount layer works, the refresh leaves its state and place alone.
    model->setMountState(id, MountState::mounting());
    Notified notified(*model);
    model->refresh();
    EXPECT_EQ(model->mounts().at(id), MountState::mounting());
    EXPECT_FALSE(model->locations().count(id));
    // The observer was created after the state was set to mounting, so the sum covers the refresh
    // alone.
    EXPECT_EQ(notified.of(ModelProperty::mounts) + notified.of(ModelProperty::locations), 0);

    // The same failure as before, but now the volume is there, so the refresh replaces it with
    // mounted and fills in the place.
    model->setMountState(id, MountState::failed("The folder could not be mounted: no"));
    model->refresh();
    EXPECT_EQ(model->mounts().at(id), MountState::mounted());
    EXPECT_EQ(model->locations().at(id), fs::path(docs.path));
    EXPECT_EQ(model->location(docs), fs::path(docs.path));
    notified.reset();
    // A second refresh over an unchanged mount table must be silent.
    model->refresh();
    EXPECT_EQ(notified.of(ModelProperty::mounts) + notified.of(ModelProperty::locations), 0);

    // Unmounted by hand so that the refresh can see it go; the location has to vanish together
    // with the state.
    volume.unmount();
    model->refresh();
    EXPECT_EQ(model->mounts().at(id), MountState::unmounted());
    EXPECT_FALSE(model->locations().count(id));
}

TEST(MountedVolume, TakesTheVornhaleVolumeOfTheFoldersOwnDirectoryOnly) {
    // With the container at /c, the directory of room R7 is /c/Rooms/R7. The override is global,
    // so it is taken back at the end for the tests that follow.
    VornhalePaths::setContainerOverride(fs::path("/c"));
    const RoomConfig room("R7", "Docs", MountKind::fskit, "/home/u/Docs", {});
    const std::vector<MountEntry> table = {
        {1, 0, 0, "/a", "fuse.sshfs", "/c/Rooms/R7"},
        {2, 0, 0, "/b", "fuse.vornhale", "/c/Rooms/R8"},
        {3, 0, 0, "/other", "fuse.vornhale", "/d/Rooms/R7"},  // another container's folder of the same id
        {4, 0, 0, "/longer", "fuse.vornhale", "/c/Rooms/R77"}, // an id that holds this one
        {5, 0, 0, "/home/u/Docs", "fuse.vornhale", "/c/Rooms/R7"},
    };
    // The matching entry stands last, so a looser comparison would stop at one of the four before
    // it: a different file system type, another room, another container or a longer id.
    EXPECT_EQ(mountedVolume(room, table), fs::path("/home/u/Docs"));
    EXPECT_FALSE(mountedVolume(room, {table[0], table[1], table[2], table[3]}));
    VornhalePaths::setContainerOverride(std::nullopt);
}

// ---- Queries over statuses.

class StatusQueries : public ModelFolders {};

// Full outranks waiting and ready. D needs attention, but its status is 10 seconds old, past the
// 5-second limit, so it has no say.
TEST_F(StatusQueries, AStorageIsRepresentedByItsMostPressingRunningStatus) {
    keep({folder("A", "A"), folder("B", "B"), folder("C", "C"), folder("D", "D")});
    const auto withDisk = [&](const std::string& id, ProviderStatus::State state, Date at) {
        RoomStatus s = status(id, at);
        s.providers["disk"].state = state;
        // The stored bytes follow from the state, which shows later whose figures were taken.
        s.providers["disk"].storedBytes = static_cast<std::int64_t>(state) + 1;
        write(s);
    };
    const Date now = clockNow();
    withDisk("A", ProviderStatus::State::waiting, now);
    withDisk("B", ProviderStatus::State::full, now);
    withDisk("C", ProviderStatus::State::ready, now);
    withDisk("D", ProviderStatus::State::needsAttention, now - 10s); // not running: not counted
    model->refresh();
    ASSERT_TRUE(model->storageStatus("disk"));
    EXPECT_EQ(model->storageStatus("disk")->state, ProviderStatus::State::full);
    EXPECT_FALSE(model->storageStatus("elsewhere"));

    withDisk("A", ProviderStatus::State::ready, now);
    withDisk("B", ProviderStatus::State::ready, now);
    model->refresh();
    EXPECT_EQ(model->storageStatus("disk")->state, ProviderStatus::State::ready);
    // A, B and C are all ready now and each holds 1 byte. The answer is 1 and not 3, because it is
    // one folder's status and not a sum.
    EXPECT_EQ(model->storageStatus("disk")->storedBytes, 1);
}

TEST_F(StatusQueries, ATransferOfAFolderThatDoesNotRunIsNotShown) {
    const RoomConfig a = folder("A", "A");
    keep({a});
    // Six seconds old, so past the limit of 5 and not running.
    RoomStatus s = status("A", clockNow() - 6s);
    s.transfers.push_back(Transfer{Uuid::random(), Transfer::Direction::down, "f", "disk", 10, 1, s.updatedAt});
    write(s);
    model->refresh();
    EXPECT_TRUE(model->transfers(a).empty());
    // The transfer itself is untouched; the fresh time alone makes it show.
    s.updatedAt = iso8601::wholeSeconds(clockNow());
    write(s);
    model->refresh();
    ASSERT_EQ(model->transfers().size(), 1u);
    EXPECT_EQ(model->transfers().front().second.name, "f");
}

} // namespace
