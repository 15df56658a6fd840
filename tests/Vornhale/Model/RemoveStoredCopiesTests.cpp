// Removing a folder's stored copies: real state databases (written by the record's own code
// and by a real engine after real uploads), storages in local folders with objects of other
// owners beside the folder's, faults through the test registry.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "ModelFolders.hpp"
#include "TestStorages.hpp"
#include "Vornhale/Model/RemoveStoredCopies.hpp"
#include "core/record/RoomStore.hpp"
#include "support/DamagedDatabase.hpp"
#include "support/ManualClock.hpp"
#include "support/RoomRunnerProcess.hpp"

using namespace vornhale;
using namespace vornhale::testing;
using namespace std::chrono_literals;

namespace vornhale {
// The same in every unit of this binary that prints a step.
inline void PrintTo(const ProgressStep& step, std::ostream* out) {
    *out << "\"" << step.text << "\" (" << step.shortText.value_or("-") << ", "
         << (step.fraction ? std::to_string(*step.fraction) : std::string("-")) << ")";
}
} // namespace vornhale

namespace {

// The short text expected with each step. step() puts it into the expected values, so comparing
// whole steps checks it too.
const std::string shortText = "Removing copies";

// Fixture for one folder, "R1", whose record and storages each test fills by hand: put() lays
// objects down at a storage, own() records which of them are the folder's, removeCopies() runs the
// removal and collects its steps, and keysAt() shows what is left. An object that is put but not
// owned stands for another owner's.
class StoredCopies : public ModelFolders {
protected:
    // Faults, call counts and the number of storages made are looked up by the id given to
    // entry(), such as "disk".
    TestStorages storages;
    fs::path second = dir / "second";
    std::vector<ProgressStep> steps;

    void SetUp() override {
        ModelFolders::SetUp();
        fs::create_directories(second);
        fs::create_directories(layout("R1").root);
    }

    ProviderEntry entry(const std::string& id, const fs::path& folder, const std::string& name) const {
        return diskEntry(id, folder, name);
    }
    // Objects stored at the local-folder storage in `folder`, as an upload leaves them.
    void put(const fs::path& folder, const std::vector<std::string>& keys) {
        // The provider is built directly, not through the registry, so these uploads do not count:
        // made("disk") can still be 0 after a put().
        LocalFolderProvider provider(folder);
        provider.connect();
        const fs::path content = dir / "content";
        writeText(content, "stored bytes");
        // 12 is the length of "stored bytes"; the two have to change together.
        for (const auto& key : keys) provider.upload(key, content, 12, {});
    }
    std::vector<std::string> keysAt(const fs::path& folder) const {
        LocalFolderProvider provider(folder);
        provider.connect();
        std::vector<std::string> keys;
        // The note a local-folder storage keeps at its top is its own, no owner's object.
        for (const auto& object : provider.list(""))
            if (object.key != "README.md") keys.push_back(object.key);
        // Sorted, so that the expected lists do not depend on the order in which the storage lists
        // its objects.
        std::sort(keys.begin(), keys.end());
        return keys;
    }
    // The folder's record, saying that it owns these keys at these storages.
    void own(const std::vector<std::pair<std::string, std::string>>& objects) {
        RoomStore store(layout("R1").database(), false);
        // The keys are recorded as garbage, without any file that uses them, and that is enough
        // for the removal to treat them as the folder's own. The store closes at the end of this
        // function, before the removal opens the same database.
        for (const auto& [provider, key] : objects) store.addGarbage(provider, key, std::nullopt);
    }
    void removeCopies(const std::vector<ProviderEntry>& entries) {
        // Steps are appended and not cleared here, so a test that removes more than once and
        // compares whole lists has to clear them itself.
        removeStoredCopies("R1", entries, [&](const ProgressStep& step) { steps.push_back(step); });
    }
    static ProgressStep step(std::string text, std::optional<double> fraction = std::nullopt) {
        return ProgressStep(std::move(text), shortText, fraction);
    }
};

// A holds nothing but A/x and A/y, both owned, so it goes with one folder deletion. B also holds
// the foreign B/n, so B/z has to go by itself, and "loose" with it. That leaves 2 of the 4 owned
// keys for the batch, hence "0 of 2".
TEST_F(StoredCopies, ARootHoldingOnlyTheFoldersObjectsGoesAsAFolderAndTheRestInABatch) {
    put(storage, {"A/x", "A/y", "B/z", "B/n", "loose"});
    own({{"disk", "A/x"}, {"disk", "A/y"}, {"disk", "B/z"}, {"disk", "loose"}});
    removeCopies({entry("disk", storage, "Archive")});

    EXPECT_EQ(keysAt(storage), std::vector<std::string>{"B/n"});
    EXPECT_FALSE(fs::exists(storage / "A"));
    EXPECT_TRUE(fs::is_directory(storage / "B")) << "B holds an object of another owner";
    // One call, for A. Trying B as well would make it 2 and would take B/n along.
    EXPECT_EQ(storages.last("disk")->calls(FaultyStorage::Operation::deleteFolder), 1);
    // A key without "/" lies in no root folder and always goes in a batch.
    EXPECT_EQ(steps, (std::vector<ProgressStep>{
                         step("Connecting to Archive\u2026"),
                         step("Looking over the copies at Archive\u2026"),
                         step("Removing the copies at Archive\u2026"),
                         step("Looking over the copies at Archive\u2026"),
                         step("Removing the copies at Archive: 0 of 2", 0.0),
                         step("Tidying up at Archive\u2026"),
                     }));
}

TEST_F(StoredCopies, PendingObjectsGoInBatchesOf200) {
    std::vector<std::string> keys;
    std::vector<std::pair<std::string, std::string>> owned;
    for (int i = 0; i < 450; ++i) {
        // Counting from 1000 gives names of equal length, P/k1000 to P/k1449.
        keys.push_back("P/k" + std::to_string(1000 + i));
        owned.emplace_back("disk", keys.back());
    }
    // Without this foreign object P would hold the folder's keys alone and go as a folder, and no
    // batch would be seen.
    keys.push_back("P/foreign");
    put(storage, keys);
    own(owned);
    removeCopies({entry("disk", storage, "Archive")});

    EXPECT_EQ(keysAt(storage), std::vector<std::string>{"P/foreign"});
    // Six steps: connecting, looking over, one for each of the three batches (200, 200 and 50
    // keys) and tidying up. A batch is reported before it starts, so the counts are 0, 200 and
    // 400, and no step says "450 of 450".
    ASSERT_EQ(steps.size(), 6u);
    EXPECT_EQ(steps[2], step("Removing the copies at Archive: 0 of 450", 0.0));
    EXPECT_EQ(steps[3].text, "Removing the copies at Archive: 200 of 450");
    EXPECT_DOUBLE_EQ(*steps[3].fraction, 200.0 / 450.0);
    EXPECT_EQ(steps[4].text, "Removing the copies at Archive: 400 of 450");
    EXPECT_DOUBLE_EQ(*steps[4].fraction, 400.0 / 450.0);
    EXPECT_EQ(steps[5], step("Tidying up at Archive\u2026"));
    for (const auto& s : steps) EXPECT_EQ(s.shortText, shortText);
    // Batches group the progress, not the calls: each key is still deleted by a call of its own,
    // and the foreign key gets none.
    EXPECT_EQ(storages.last("disk")->calls(FaultyStorage::Operation::deleteObject), 450);
}

// A/sub/y lies deeper, but its root folder is A just as for A/x, so deleting A covers both keys.
// With nothing pending there must be no "0 of 0" step.
TEST_F(StoredCopies, WithNothingPendingAfterTheFolderDeletionsThereIsNoBatchNorTidyUp) {
    put(storage, {"A/x", "A/sub/y"});
    own({{"disk", "A/x"}, {"disk", "A/sub/y"}});
    removeCopies({entry("disk", storage, "Archive")});
    EXPECT_TRUE(keysAt(storage).empty());
    EXPECT_EQ(steps, (std::vector<ProgressStep>{step("Connecting to Archive\u2026"),
                                                step("Looking over the copies at Archive\u2026"),
                                                step("Removing the copies at Archive\u2026")}));
}

TEST_F(StoredCopies, AMissingOrDamagedDatabaseRemovesAndReportsNothing) {
    put(storage, {"A/x"});
    // No own() came before this, so R1 has no database at all. The second removal below finds one
    // that cannot be read.
    removeCopies({entry("disk", storage, "Archive")});
    EXPECT_TRUE(steps.empty());

    ASSERT_EQ(writeDamagedDatabase(layout("R1").database()), "");
    removeCopies({entry("disk", storage, "Archive")});
    EXPECT_TRUE(steps.empty());
    EXPECT_EQ(keysAt(storage), std::vector<std::string>{"A/x"});
    // The record is read before any storage is made, so without a readable record not even a
    // connection is tried.
    EXPECT_EQ(storages.made("disk"), 0);
}

// The same key lies at several storages, because ownership goes by storage and key together. One
// storage fails to connect, one has no recorded keys and two recorded ones are missing from the
// entries; none of them may keep "second" from being served.
TEST_F(StoredCopies, AStorageThatCannotConnectShowsOnlyItsConnectingStepAndTheNextIsServed) {
    put(storage, {"A/x"});
    put(second, {"A/x"});
    const fs::path gone = dir / "gone";
    fs::create_directories(gone);
    put(gone, {"A/x"});
    own({{"disk", "A/x"}, {"second", "A/x"}, {"unlisted", "A/x"}, {"gone", "A/x"}});
    storages.cue("disk", FaultyStorage::Operation::connect,
                 FaultyStorage::Fail{std::make_exception_ptr(ProviderError::unauthorized("Signed out."))});
    // "empty" holds none of the folder's objects; "unlisted" is no longer configured.
    removeCopies({entry("disk", storage, "Archive"), entry("empty", dir.path(), "Empty"), entry("second", second, "Second")});

    EXPECT_EQ(keysAt(storage), std::vector<std::string>{"A/x"});
    EXPECT_TRUE(keysAt(second).empty());
    EXPECT_EQ(keysAt(gone), std::vector<std::string>{"A/x"}) << "a storage no longer configured keeps its objects";
    // Without a recorded key the storage is not even made, which is why the steps below have no
    // "Connecting to Empty" line.
    EXPECT_EQ(storages.made("empty"), 0);
    EXPECT_EQ(steps, (std::vector<ProgressStep>{step("Connecting to Archive\u2026"),
                                                step("Connecting to Second\u2026"),
                                                step("Looking over the copies at Second\u2026"),
                                                step("Removing the copies at Second\u2026")}));
}

// Whichever way the deletion of A as a folder is prevented, both keys must still go one by one,
// and the tidy-up must then remove the empty folder.
TEST_F(StoredCopies, AFailedListingOrFolderDeletionFallsBackToBatches) {
    struct Case {
        const char* what;
        // Takes the storages as an argument because each case sets its fault on a fresh set of its
        // own.
        std::function<void(TestStorages&)> fault;
    };
    const Case cases[] = {
        {"a listing that fails",
         [](TestStorages& s) {
             s.cue("disk", FaultyStorage::Operation::list,
                   FaultyStorage::Fail{std::make_exception_ptr(ProviderError::unavailable("Busy."))});
         }},
        {"a folder deletion that fails",
         [](TestStorages& s) {
             s.cue("disk", FaultyStorage::Operation::deleteFolder,
                   FaultyStorage::Fail{std::make_exception_ptr(ProviderError::unavailable("Busy."))});
         }},
        {"a folder deletion that answers false", [](TestStorages& s) { s.declineFolderDeletion("disk"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new set for each case, so that a fault or a refusal from the case before does not
        // reach into this one.
        TestStorages faulty;
        c.fault(faulty);
        // Storage, database and steps all start anew. An old database would still name the keys of
        // the case before, and old steps would mix with the new. In the first case there is no
        // database yet, and fs::remove accepts that.
        fs::remove_all(storage);
        fs::create_directories(storage);
        fs::remove(layout("R1").database());
        steps.clear();
        put(storage, {"A/x", "A/y"});
        own({{"disk", "A/x"}, {"disk", "A/y"}});
        removeCopies({entry("disk", storage, "Archive")});
        EXPECT_TRUE(keysAt(storage).empty());
        EXPECT_FALSE(fs::exists(storage / "A")) << "the tidy-up removes the emptied folder";
        // The next check reads the step before the last, so there must be two. The steps before
        // those are not compared, since the faults strike at different points.
        ASSERT_GE(steps.size(), 2u);
        // "0 of 2" shows that both keys reached the batch and neither was counted as gone with the
        // folder.
        EXPECT_EQ(steps[steps.size() - 2], step("Removing the copies at Archive: 0 of 2", 0.0));
        EXPECT_EQ(steps.back(), step("Tidying up at Archive\u2026"));
    }
}

TEST_F(StoredCopies, KeysWhoseDeletionFailsStayAndAreNotTriedAgain) {
    put(storage, {"A/x", "A/y", "B/n", "B/z"});
    own({{"disk", "A/x"}, {"disk", "A/y"}, {"disk", "B/z"}});
    // With folder deletion refused, A/x has to go through deleteObject, where the fault waits for
    // that key.
    storages.declineFolderDeletion("disk");
    storages.cue("disk", FaultyStorage::Operation::deleteObject,
                 FaultyStorage::Fail{std::make_exception_ptr(ProviderError::unavailable("Busy."))}, "A/x");
    removeCopies({entry("disk", storage, "Archive")});
    EXPECT_EQ(keysAt(storage), (std::vector<std::string>{"A/x", "B/n"}));
    // One call each for A/x, A/y and B/z. A second try at A/x would make it 4.
    EXPECT_EQ(storages.last("disk")->calls(FaultyStorage::Operation::deleteObject), 3);
    // A still holds A/x, so the tidy-up must leave it standing.
    EXPECT_TRUE(fs::exists(storage / "A"));
}

// A folder kept by a real engine that uploaded its files to two storages: every object it
// recorded goes, other owners' objects stay.
TEST_F(StoredCopies, EverythingARealEngineStoredIsRemoved) {
    VORNHALE_REQUIRE_PEER(fs::exists(VORNHALE_ROOM_RUNNER), std::string("the room runner at ") + VORNHALE_ROOM_RUNNER);
    RoomConfig docs = folder("R1", "Docs", MountKind::fileProvider);
    keep({docs});
    fs::create_directories(layout("R1").tree());
    for (int i = 0; i < 12; ++i) {
        // Spreads the files over sub0, sub1 and sub2, four in each.
        const fs::path file = layout("R1").tree() / ("sub" + std::to_string(i % 3)) / ("f" + std::to_string(i) + ".bin");
        fs::create_directories(file.parent_path());
        // Sizes run from 1,000 bytes for f0 to 771,000 for f11, and each file repeats a letter of
        // its own, so no two have the same content.
        writeText(file, std::string(1000 + static_cast<std::size_t>(i) * 70'000, static_cast<char>('a' + i)));
        fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(2));
    }
    // Two objects of other owners, there before the engine uploads anything; they are what must be
    // left at the end.
    put(storage, {"foreign/object", "elsewhere"});
    {
        RoomRunnerProcess runner(RoomRunnerProcess::Options{.container = container,
                                  .room = "R1",
                                  .log = dir / "runner.log",
                                  .program = VORNHALE_ROOM_RUNNER,
                                  .extraArguments = {"--tend-interval", "0.2"}});
        const bool uploaded = eventually(
            [&] {
                // The status may not exist at first, so an empty answer means waiting on. Having
                // nothing pending is not enough, because that could also hold before the engine
                // has seen the files; the 12 synced ones rule it out.
                const auto s = RoomStatus::load(layout("R1").status());
                return s && s->totals.syncedFiles == 12 && s->totals.pendingFiles == 0;
            },
            90s);
        ASSERT_TRUE(uploaded) << runner.output();
        // The engine has to be gone before its record is opened and its objects removed, or it
        // could upload again meanwhile.
        runner.stop(SIGTERM);
    }
    {
        RoomStore store(layout("R1").database(), true);
        // Guards the test itself: with an empty record the removal would have nothing to do and
        // the checks on foreign objects would still pass.
        ASSERT_FALSE(store.storedObjects().empty());
    }
    ASSERT_GT(keysAt(storage).size(), 2u);
    // The entries come from the config in the container the runner was given, so the removal works
    // with the storages the engine uploaded to.
    removeCopies(ConfigStore::load(container / "config.json").providers);
    EXPECT_EQ(keysAt(storage), (std::vector<std::string>{"elsewhere", "foreign/object"}));
    ASSERT_FALSE(steps.empty());
    // Only the first step is compared, as the later ones depend on how many objects the engine
    // made.
    EXPECT_EQ(steps.front(), step("Connecting to Disk\u2026"));
    // The storage folder holds the foreign objects and nothing the folder left behind.
    std::vector<std::string> entries;
    // Reads the directory itself, because an empty folder left behind is no object and would not
    // show in keysAt(). The storage's own note, which keysAt() leaves out, is expected here.
    for (const auto& e : fs::directory_iterator(storage)) entries.push_back(e.path().filename().string());
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"README.md", "elsewhere", "foreign"}));
}

} // namespace
