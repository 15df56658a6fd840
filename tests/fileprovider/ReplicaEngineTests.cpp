// The replica as the host of a real, running room engine that uploads to a local-folder
// storage: uploads settle, files are freed through the evict hook and come back from storage.
#include "fileprovider/Replica.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <mutex>

#include <gtest/gtest.h>

#include "ReplicaFolder.hpp"
#include "core/engine/LocalFolderStorages.hpp"
#include "core/engine/UploadFolder.hpp"
#include "storage/Hashing.hpp"
#include "storage/MemorySecretStore.hpp"
#include "support/ManualClock.hpp"

using namespace vornhale;
using vornhale::testing::eventually;
using vornhale::testing::noise;
using vornhale::testing::readText;
using vornhale::testing::ReplicaFolder;

namespace {

class ReplicaEngineTest : public ReplicaFolder {
protected:
    // The engine's clock an hour past the files' own times, moved on by the test.
    std::shared_ptr<vornhale::testing::ManualClock> clock = std::make_shared<vornhale::testing::ManualClock>(
        1000.0, RoomEngine::Options::systemClock() + 3600 - 1000);
    std::shared_ptr<RoomEngine> engine;
    std::mutex lock;
    std::vector<std::int64_t> evicted;

    void SetUp() override {
        ReplicaFolder::SetUp();
        std::filesystem::create_directories(dir / "storage");
        vornhale::testing::makePlainLocalFolderStorages();
        RoomConfig room{"R1", "Docs", MountKind::fileProvider, "", {"disk"}};
        RoomEngine::Options options;
        options.clock = clock->wallClock();
        options.waitClock = clock;
        engine = RoomEngine::create(layout, room, {vornhale::testing::localFolderEntry("disk", dir / "storage")}, false,
                                    replica, std::make_shared<MemorySecretStore>(), options, store);
        replica->setEngine(engine);
        replica->evict = [this](std::int64_t id) {
            std::lock_guard guard(lock);
            evicted.push_back(id);
        };
        engine->setUploadDidSettle([weak = std::weak_ptr<Replica>(replica)](std::uint64_t id) {
            if (auto r = weak.lock()) r->uploadSettled(static_cast<std::int64_t>(id));
        });
        engine->start();
    }
    void TearDown() override {
        if (engine) engine->stop();
        engine.reset();
    }
    std::optional<FileRecord> row(std::int64_t id) { return store->file(static_cast<std::uint64_t>(id)); }
    bool synced(std::int64_t id) {
        const auto r = row(id);
        return r && r->state == FileState::synced;
    }
    // Lets the files' quiet time pass (and the spacing after an earlier upload) and waits for
    // every one to be uploaded and settled.
    bool uploaded(const std::vector<std::int64_t>& ids, double seconds = 61) {
        clock->advance(seconds);
        engine->nudge();
        return eventually([&] {
            for (const auto id : ids)
                if (!synced(id) || items().item(id)->sequence <= 0) return false;
            return true;
        });
    }
    std::vector<std::int64_t> evictedSoFar() {
        std::lock_guard guard(lock);
        return evicted;
    }
    std::string fetched(std::int64_t id) {
        const auto out = dir / ("fetched-" + std::to_string(id));
        std::filesystem::remove(out);
        engine->fetchContent(static_cast<std::uint64_t>(id), out);
        return readText(out);
    }
    ItemRecord createDated(const std::string& name, const std::string& bytes, std::int64_t modified,
                           bool mayAlreadyExist) {
        auto t = file(name, ItemRecord::root, static_cast<std::int64_t>(bytes.size()));
        t.modified = modified;
        return replica->create(t, dated(name + "-" + std::to_string(++handed), bytes, modified), mayAlreadyExist);
    }
    int handed = 0;
};

} // namespace

TEST_F(ReplicaEngineTest, UploadsSettleAndFilesAreFreedThroughTheEvictHook) {
    const std::string big = noise(600 * 1024, 1), other = noise(700 * 1024, 2);
    const auto a = createFile("a.bin", big);
    const auto b = createFile("b.bin", other);
    const auto forkSource = content("forked", noise(640 * 1024, 3));
    ASSERT_EQ(vornhale::testing::run("setfattr -n user.com.apple.ResourceFork -v 0sAAEC " +
                                     vornhale::testing::shellQuote(forkSource.string()))
                  .exitCode,
              0);
    const auto forked = replica->create(file("forked.bin", ItemRecord::root, 640 * 1024), forkSource, false);
    ASSERT_TRUE(forked.keepsStash);
    const auto sequence = items().sequence();
    ASSERT_TRUE(uploaded({a.id, b.id, forked.id}));

    // Settled: the stash copies went, except the one kept for good; each item got a new sequence.
    EXPECT_FALSE(replica->hasStash(a.id));
    EXPECT_FALSE(replica->hasStash(b.id));
    EXPECT_TRUE(replica->hasStash(forked.id));
    for (const auto id : {a.id, b.id, forked.id}) EXPECT_GT(items().item(id)->sequence, sequence);
    EXPECT_EQ(row(a.id)->blob, hashing::sha256(big));

    // Freed through the hook; the file kept for good is never offered.
    engine->freeNow("", true);
    auto freed = evictedSoFar();
    std::sort(freed.begin(), freed.end());
    EXPECT_EQ(freed, (std::vector<std::int64_t>{a.id, b.id}));
    EXPECT_EQ(row(a.id)->state, FileState::evicted);
    EXPECT_EQ(row(forked.id)->state, FileState::synced);
    EXPECT_EQ(fetched(a.id), big);
    EXPECT_EQ(fetched(b.id), other);

    // The system's materialized set: what it no longer holds is freed, what it holds again fetched.
    replica->noteMaterialized({a.id, b.id, forked.id});
    EXPECT_TRUE(eventually([&] { return synced(a.id) && synced(b.id); }));
    replica->noteMaterialized({});
    EXPECT_TRUE(eventually([&] { return row(forked.id)->state == FileState::evicted; }));
}

TEST_F(ReplicaEngineTest, ASameSizeEditWithTheOldDateIsTakenIn) {
    const std::int64_t date = 1'650'000'000'000'000'000;
    const std::string original = noise(600 * 1024, 4);
    std::string edited = original;
    edited[300 * 1024] = static_cast<char>(edited[300 * 1024] ^ 0x20);
    const auto first = createDated("report.bin", original, date, false);
    ASSERT_TRUE(uploaded({first.id}));
    ASSERT_FALSE(replica->hasStash(first.id));

    // The same bytes again, without a stash copy: the stored hash says unchanged.
    const auto same = createDated("report.bin", original, date, true);
    EXPECT_EQ(same.id, first.id);
    EXPECT_EQ(same.contentVersion, first.contentVersion);
    EXPECT_FALSE(replica->hasStash(first.id));
    EXPECT_EQ(row(first.id)->state, FileState::synced);

    // An edit of the same size that kept the date: taken in, and uploaded again.
    const auto taken = createDated("report.bin", edited, date, true);
    EXPECT_EQ(taken.id, first.id);
    EXPECT_GT(taken.contentVersion, first.contentVersion);
    EXPECT_EQ(stashed(first.id), edited);
    EXPECT_EQ(row(first.id)->state, FileState::local);
    // Identical bytes once more, now against the stash copy: both kept.
    const auto again = createDated("report.bin", edited, date, true);
    EXPECT_EQ(again.contentVersion, taken.contentVersion);
    EXPECT_EQ(stashed(first.id), edited);

    ASSERT_TRUE(uploaded({first.id}, 3700));
    EXPECT_EQ(row(first.id)->blob, hashing::sha256(edited));
    engine->freeNow("", true);
    EXPECT_EQ(evictedSoFar(), (std::vector<std::int64_t>{first.id}));
    EXPECT_EQ(fetched(first.id), edited);
}

// A child process taking content in is killed half way: the stash file is whole (the old
// content) or absent, and the next opening empties stash/incoming.
using ReplicaIntakeTest = ReplicaFolder;

TEST_F(ReplicaIntakeTest, AnIntakeKilledHalfWayLeavesNoHalfStash) {
    const auto big = content("big", noise(4 << 20, 5));
    const auto old = createFile("old.bin", "the old content");
    struct Case {
        std::string name;
        std::optional<std::int64_t> modified; // the item changed, or a new one
        std::optional<std::string> stashAfter;
    };
    const std::vector<Case> cases = {{"modify", old.id, "the old content"}, {"create", std::nullopt, std::nullopt}};
    for (const auto& c : cases) {
        replica.reset();
        store.reset();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto childStore = std::make_shared<RoomStore>(layout.database(), false);
            Replica childReplica(layout, childStore);
            // Writing past 1 MiB ends the process with SIGXFSZ, in the middle of the copy.
            const rlimit size{1 << 20, 1 << 20}, core{0, 0};
            ::setrlimit(RLIMIT_CORE, &core);
            ::setrlimit(RLIMIT_FSIZE, &size);
            try {
                if (c.modified)
                    childReplica.modify(*c.modified, big, [](ItemRecord&) {});
                else
                    childReplica.create(file("new.bin", ItemRecord::root, 4 << 20), big, false);
            } catch (...) {
                ::_exit(3);
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << c.name << " " << status;
        EXPECT_EQ(WTERMSIG(status), SIGXFSZ) << c.name;
        // The intake was cut short: its half is left in incoming, and nowhere else.
        ASSERT_EQ(incomingCount(), 1u) << c.name;
        for (const auto& e : std::filesystem::directory_iterator(layout.stashIncoming()))
            EXPECT_EQ(std::filesystem::file_size(e.path()), 1u << 20) << c.name;

        open();
        EXPECT_EQ(incomingCount(), 0u) << c.name;
        EXPECT_EQ(stashed(old.id), "the old content") << c.name;
        EXPECT_EQ(items().item(old.id), old) << c.name;
        EXPECT_EQ(items().all(0, 10).size(), 1u) << c.name;
        if (!c.modified) {
            EXPECT_FALSE(replica->hasStash(old.id + 1)) << c.name;
        }
    }
}
