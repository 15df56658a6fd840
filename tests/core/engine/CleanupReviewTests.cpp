/*
 * Drives RoomEngine over an in-memory host, a hand-moved clock and a store the fixture shares with
 * it, to check which files count as regenerable, how long such answers are reused and when files
 * held back from upload are judged again. Tests plant files in one of two ways: straight into host
 * and store, which the engine isn't told about, or through the engine's own change calls, which
 * can flag a changed cleanup marker. The room's policy is handed over when the engine is made, so
 * a test changes it before that or passes it on with apply afterwards. Time moves only when a test
 * advances the clock, which makes the limits of 60 and 600 seconds exact.
 */
#include "core/engine/RoomEngine.hpp"

#include <gtest/gtest.h>

#include "platform/Files.hpp"
#include "storage/MemorySecretStore.hpp"
#include "support/GitRepo.hpp"
#include "support/ManualClock.hpp"
#include "support/MemoryHost.hpp"
#include "support/TestSupport.hpp"

using namespace vornhale;
using vornhale::testing::ManualClock;
using vornhale::testing::MemoryHost;
using vornhale::testing::TempDir;

namespace {

// Host times are in nanoseconds while the clock and the rows' used, changed and due are in
// seconds, so now() is multiplied by this wherever an mtime is set.
constexpr std::int64_t second = 1'000'000'000; // ns

// A memory host whose files may answer to further names.
class NamedHost : public MemoryHost {
public:
    std::map<std::string, std::uint64_t> otherNames;
    std::optional<std::uint64_t> fileAtPath(const std::string& path) override {
        // An extra name wins over the base host's own lookup and gives the id of an existing file,
        // which is how one file comes to have two names.
        if (auto it = otherNames.find(path); it != otherNames.end()) return it->second;
        return MemoryHost::fileAtPath(path);
    }
};

class CleanupReviewTest : public ::testing::Test {
protected:
    TempDir dir;
    RoomLayout layout{dir / "Rooms" / "R1"};
    RoomConfig room{"R1", "Code", MountKind::fskit, "/home/u/Code", {}};
    std::shared_ptr<NamedHost> host = std::make_shared<NamedHost>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1000.0);
    // Opened here and not by the engine, so rows can be written before make() and read back past
    // the engine's caches.
    std::shared_ptr<RoomStore> store = std::make_shared<RoomStore>(layout.database(), false);
    std::shared_ptr<RoomEngine> engine;

    CleanupReviewTest() { room.policy.cleansUp = true; }

    std::int64_t now() const { return clock->wallNow(); }

    // Call this after setting the policy and any rows the engine should find at its start. Waiting
    // and wall time both come from the one manual clock.
    void make() {
        RoomEngine::Options o;
        o.clock = clock->wallClock();
        o.waitClock = clock;
        engine = RoomEngine::create(layout, room, {}, false, host, std::make_shared<MemorySecretStore>(), o, store);
    }

    // A file on the host with its row, waiting for upload.
    std::uint64_t record(const std::string& path, const std::string& content = "x") {
        const auto id = host->add(path, content, now() * second);
        FileRecord row;
        row.id = id;
        row.path = path;
        row.size = static_cast<std::int64_t>(content.size());
        row.mtime = now() * second;
        row.used = row.changed = now();
        store->save(row);
        return id;
    }
    void forget(std::uint64_t id) { store->removeFile(id, now()); }

    // A new file reported and recorded as the presenting layer would.
    std::uint64_t create(const std::string& path) {
        const auto id = host->add(path, "{}", now() * second);
        // noteChange reports the id and recordChanges then writes the row; due() relies on that
        // row being there.
        engine->noteChange(id);
        engine->recordChanges();
        return id;
    }

    bool regenerable(const std::string& path) { return engine->isRegenerable({path}); }
    std::int64_t due(std::uint64_t id) { return store->file(id).value().due; }
};

TEST_F(CleanupReviewTest, AFileInARegenerableFolderIsHeldBackFromUpload) {
    record("web/package.json");
    const auto id = record("web/node_modules/left-pad/index.js");
    const auto plain = record("web/src/app.js");
    make();
    const auto facts = engine->facts(*store->file(id));
    EXPECT_TRUE(facts.regenerable);
    EXPECT_FALSE(engine->facts(*store->file(plain)).regenerable);
    const auto evaluator = engine->runtimeState().evaluator;
    EXPECT_EQ(evaluator.upload(facts, now()), UploadDecision(UploadNever{NeverReason::cleanup}));
    // An hour after its last change the plain file is due at once (0), so the refusal above comes
    // from its folder and not from a general wait.
    EXPECT_EQ(dueTime(evaluator.upload(engine->facts(*store->file(plain)), now() + 3600)), 0);
}

TEST_F(CleanupReviewTest, NewFilesInARegenerableFolderAreRecordedAsNeverDue) {
    make();
    create("web/package.json");
    const auto dependency = create("web/node_modules/left-pad/index.js");
    const auto source = create("web/src/app.js");
    EXPECT_EQ(due(dependency), neverDue);
    EXPECT_NE(due(source), neverDue);
}

TEST_F(CleanupReviewTest, EveryNameOfAFileMustLieInARegenerableFolder) {
    record("web/package.json");
    const auto id = record("web/node_modules/a.js");
    // The second name has to be known on both sides: in the store's links and at the host, where
    // the path must lead to the same id and the link count must be 2.
    store->setLinks(id, {"web/node_modules/a.js", "docs/a.js"});
    host->otherNames["docs/a.js"] = id;
    host->setLinks(id, 2);
    make();
    const auto facts = engine->facts(*store->file(id));
    EXPECT_EQ(facts.otherPaths, std::vector<std::string>{"docs/a.js"});
    EXPECT_FALSE(facts.regenerable);
    EXPECT_TRUE(engine->isRegenerable({"web/node_modules/a.js"}));
    EXPECT_FALSE(engine->isRegenerable({"web/node_modules/a.js", "docs/a.js"}));
}

TEST_F(CleanupReviewTest, WithCleanupOffNothingIsRegenerable) {
    room.policy.cleansUp = false;
    record("web/package.json");
    const auto id = record("web/node_modules/a.js");
    make();
    EXPECT_FALSE(engine->facts(*store->file(id)).regenerable);
}

TEST_F(CleanupReviewTest, AFolderWithoutItsMarkerOrWithItsRuleDisabledIsKept) {
    const auto id = record("web/node_modules/a.js");
    make();
    // No package.json was recorded beside this node_modules, and the folder's name alone isn't
    // enough.
    EXPECT_FALSE(regenerable("web/node_modules/a.js"));
    forget(id);

    room.policy.disabledRules = {"cleanup:npm:node_modules"};
    record("app/package.json");
    record("app/node_modules/b.js");
    // The engine learns of the disabled rule only here. The app folder has its marker and was not
    // asked about before, so neither a missing marker nor a cached answer can explain the refusal.
    engine->apply(room, {}, false);
    EXPECT_FALSE(regenerable("app/node_modules/b.js"));
}

TEST_F(CleanupReviewTest, AnswersAreReusedForFiftyNineSecondsAndAskedAgainAtSixty) {
    const auto marker = record("web/package.json");
    record("web/node_modules/a.js");
    make();
    EXPECT_TRUE(regenerable("web/node_modules/a.js"));
    // Only the row goes; the host still has package.json. That the answer turns false later shows
    // that markers are looked for in the store.
    forget(marker);
    clock->advance(59);
    EXPECT_TRUE(regenerable("web/node_modules/a.js"));
    // The answer is now exactly 60 s old. The hit at 59 s did not renew its age, or it would still
    // be reused here.
    clock->advance(1);
    EXPECT_FALSE(regenerable("web/node_modules/a.js"));
}

TEST_F(CleanupReviewTest, ARepositoryWithoutAReadableIndexCountsAsTrackingEverything) {
    VORNHALE_REQUIRE_PEER(vornhale::testing::haveGit(), "git, to make a repository index");
    record("proj/.git/HEAD", "ref: refs/heads/main\n");
    record("proj/package.json");
    record("proj/node_modules/x.js");
    make();
    EXPECT_FALSE(regenerable("proj/node_modules/x.js"));
    // The failed read is cached too, as an entry with a null index.
    EXPECT_EQ(engine->hotState().gitIndexes.at("proj").index, nullptr);

    // A real index that tracks only package.json, recorded now: the cached "none" holds for
    // under a minute.
    TempDir repo;
    vornhale::testing::writeText(repo / "package.json", "{}");
    vornhale::testing::writeText(repo / "node_modules" / "x.js", "x");
    ASSERT_EQ(vornhale::testing::git(repo.path(), "init -q").exitCode, 0);
    ASSERT_EQ(vornhale::testing::git(repo.path(), "add package.json").exitCode, 0);
    const Bytes index = files::readFile(repo / ".git" / "index");
    record("proj/.git/index", std::string(index.begin(), index.end()));
    // The null entry is 59 s old and still decides, although a good index has been recorded; one
    // second later the index is read and package.json is all it tracks.
    clock->advance(59);
    EXPECT_FALSE(regenerable("proj/node_modules/x.js"));
    clock->advance(1);
    EXPECT_TRUE(regenerable("proj/node_modules/x.js"));
    ASSERT_NE(engine->hotState().gitIndexes.at("proj").index, nullptr);

    // An index that tracks something inside the folder keeps it.
    ASSERT_EQ(vornhale::testing::git(repo.path(), "add -f node_modules/x.js").exitCode, 0);
    const Bytes tracking = files::readFile(repo / ".git" / "index");
    host->write(*host->fileAtPath("proj/.git/index"), std::string(tracking.begin(), tracking.end()), now() * second);
    clock->advance(60);
    EXPECT_FALSE(regenerable("proj/node_modules/x.js"));
}

TEST_F(CleanupReviewTest, AnUnparsableIndexIsCachedAsNone) {
    record("proj/.git/HEAD", "ref: refs/heads/main\n");
    record("proj/.git/index", "not an index");
    record("proj/package.json");
    make();
    EXPECT_FALSE(regenerable("proj/node_modules/x.js"));
    const auto hot = engine->hotState();
    ASSERT_TRUE(hot.gitIndexes.contains("proj"));
    EXPECT_EQ(hot.gitIndexes.at("proj").index, nullptr);
    // The entry carries the time of the attempt, so a broken index is not parsed again for every
    // file asked about.
    EXPECT_EQ(hot.gitIndexes.at("proj").at, now());
}

TEST_F(CleanupReviewTest, TheMarkerCacheIsEmptiedOnceItHoldsMoreThan4096Answers) {
    make();
    // One answer per question here (is there a package.json beside node_modules?).
    for (int i = 0; i < 4097; ++i) regenerable(fmt::format("d{}/node_modules/a.js", i));
    EXPECT_EQ(engine->hotState().markers.size(), 4097u);
    regenerable("d4097/node_modules/a.js");
    const auto markers = engine->hotState().markers;
    ASSERT_EQ(markers.size(), 1u);
    // The key is folder, NUL, marker name. The length is given because the string would otherwise
    // end at the NUL: 5 + 1 + 12 = 18.
    EXPECT_EQ(markers.begin()->first, std::string("d4097\0package.json", 18));
}

TEST_F(CleanupReviewTest, AReviewWaitsForAMarkerChangeAndSixHundredSeconds) {
    make();
    const auto held = record("web/node_modules/a.js");
    store->setDue(held, neverDue);
    const auto waiting = record("web/b.txt");
    store->setDue(waiting, now() + 50);

    // Without a marker change nothing happens, however long it has been.
    engine->reviewCleanup();
    EXPECT_EQ(due(held), neverDue);

    create("web/package.json");
    EXPECT_TRUE(engine->runtimeState().cleanupMarkersChanged);
    regenerable("web/node_modules/a.js"); // fills the caches
    // The first review needs no waiting time; a changed marker is enough.
    engine->reviewCleanup();
    EXPECT_EQ(due(held), 0);
    EXPECT_EQ(due(waiting), now() + 50); // only files held back for good
    auto state = engine->runtimeState();
    EXPECT_FALSE(state.cleanupMarkersChanged);
    EXPECT_EQ(state.lastCleanupReview, now());
    auto hot = engine->hotState();
    // Cached answers must go with the review, or the files made due would be judged by what was
    // true before the marker changed.
    EXPECT_TRUE(hot.markers.empty());
    EXPECT_TRUE(hot.gitIndexes.empty());

    // A marker changed 100 s after that review waits until 600 s after it.
    const std::int64_t reviewed = now();
    store->setDue(held, neverDue);
    clock->advance(100);
    create("web/Cargo.toml");
    // 100 + 499 = 599 s since the review, one short. The flag has to stay set, or this marker's
    // change would be lost.
    clock->advance(499);
    engine->reviewCleanup();
    EXPECT_EQ(due(held), neverDue);
    EXPECT_TRUE(engine->runtimeState().cleanupMarkersChanged);
    clock->advance(1);
    ASSERT_EQ(now(), reviewed + 600);
    engine->reviewCleanup();
    EXPECT_EQ(due(held), 0);
    EXPECT_FALSE(engine->runtimeState().cleanupMarkersChanged);
}

TEST_F(CleanupReviewTest, AMarkerThatIsRemovedLetsTheFilesHeldBackBeJudgedAgain) {
    const auto marker = record("web/package.json");
    const auto held = record("web/node_modules/a.js");
    store->setDue(held, neverDue);
    make();
    EXPECT_TRUE(engine->facts(*store->file(held)).regenerable);

    host->remove(marker);
    engine->noteRemoved(marker);
    // The row goes only now, and the removal of a marker raises the same flag as a new one.
    engine->recordChanges();
    EXPECT_FALSE(store->file(marker));
    EXPECT_TRUE(engine->runtimeState().cleanupMarkersChanged);
    clock->advance(600);
    engine->reviewCleanup();
    EXPECT_EQ(due(held), 0);
    EXPECT_FALSE(engine->facts(*store->file(held)).regenerable); // its folder is no longer regenerable
}

TEST_F(CleanupReviewTest, WithCleanupOffAChangedMarkerWaits) {
    room.policy.cleansUp = false;
    make();
    const auto held = record("web/node_modules/a.js");
    store->setDue(held, neverDue);
    create("web/package.json");
    clock->advance(600);
    engine->reviewCleanup();
    EXPECT_EQ(due(held), neverDue);
    EXPECT_TRUE(engine->runtimeState().cleanupMarkersChanged);

    room.policy.cleansUp = true;
    engine->apply(room, {}, false);
    store->setDue(held, neverDue); // the policy change made every waiting file due
    // No time has to pass: the call made while cleanup was off neither used up the flag nor
    // counted as a review.
    engine->reviewCleanup();
    EXPECT_EQ(due(held), 0);
}

} // namespace
