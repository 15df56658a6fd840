// The model's storage entries against the real keyring, real config.json files and storages
// in local folders, their faults cued through the test registry.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include "ModelFolders.hpp"
#include "TestStorages.hpp"
#include "Vornhale/Model/ModelError.hpp"
#include "core/engine/EngineError.hpp"
#include "platform/ByteCount.hpp"
#include "platform/Uuid.hpp"
#include "storage/FolderAccess.hpp"
#include "support/ManualClock.hpp"
#include "support/RoomRunnerProcess.hpp"

using namespace vornhale;
using namespace vornhale::testing;
using namespace std::chrono_literals;

namespace {

// Only the two byte counts are filled in; the other fields of the status keep their defaults. The
// result goes into a folder status under a storage's id, from where storageTotals reads it.
ProviderStatus holding(std::int64_t stored, std::int64_t freed) {
    ProviderStatus status;
    status.storedBytes = stored;
    status.freedBytes = freed;
    return status;
}

// The apostrophe is the typographic one, U+2019, and the comparison is against the whole of
// what(), so a plain apostrophe in the model's text would fail the test.
const std::string pausedText = "Vornhale\u2019s network operations are paused. Resume them in Vornhale and try again.";

// Fixture for a model with a container of its own but a keyring shared with everything else in the
// session. Whatever a test stores there must carry its id as the prefix, because cleaning up goes
// by that prefix alone.
class StorageEntries : public ModelFolders {
protected:
    TestStorages storages;
    KeychainSecretStore keychain; // the model's service and group
    // Ids of this run alone, so parallel runs in one keyring never meet.
    std::string id = "S" + std::to_string(::getpid()) + "-" + Uuid::random().lowerText().substr(0, 8);
    // FolderAccess is pointed here, so what it remembers about a folder can be seen as a file
    // inside the container.
    fs::path access = container / "Access";

    // The keyring is asked for before anything is set up. The directory is set after the base
    // class has run, and it holds for the whole process, not for one object, which is why TearDown
    // has to take it back.
    void SetUp() override {
        VORNHALE_REQUIRE_PEER(std::getenv("VORNHALE_TEST_KEYRING") != nullptr,
                              "a gnome-keyring in the D-Bus session (run under scripts/with-services)");
        ModelFolders::SetUp();
        FolderAccess::setDirectory(access);
    }
    void TearDown() override {
        // GoogleTest calls TearDown even when SetUp ended early, so the variable is checked again
        // before the keyring is touched. The names are collected into a vector first, so deleting
        // items does not disturb the loop.
        if (std::getenv("VORNHALE_TEST_KEYRING"))
            for (const auto& name : itemsOf(id)) keychain.setSecret(std::nullopt, name);
        FolderAccess::setDirectory(std::nullopt);
        ModelFolders::TearDown();
    }

    // The "." after the id is part of the match: with the id S1-ab, "S1-ab.password" is found and
    // "S1-abb.password" is not. An id that itself goes on with a dot, such as "S1-ab.x", does
    // match. The order is that of names(), and tests compare it with alphabetical lists.
    std::vector<std::string> itemsOf(const std::string& storage) const {
        std::vector<std::string> found;
        for (const auto& name : keychain.names())
            if (name.starts_with(storage + ".")) found.push_back(name);
        return found;
    }
    // Takes just the configuration out of a complete entry, since addStorage and probe build the
    // rest themselves. "Archive" is the name that the refusal of a removal shows.
    ProviderConfig diskConfig(const fs::path& folder, const std::string& storage) const {
        return diskEntry(storage, folder, "Archive").config;
    }
    // A missing file reads as empty text, so comparing the text before and after an action also
    // notices a config.json that was created in between.
    std::string configText() const {
        return fs::exists(container / "config.json") ? readText(container / "config.json") : std::string();
    }
    // Looks at the file on disk instead of asking FolderAccess, so the answer does not depend on
    // the code under test.
    bool remembered(const std::string& storage) const { return fs::exists(access / (storage + ".handoff")); }
    // Returns a copy, so a test can edit the result freely and the model changes only when the
    // copy is handed to updateStorage. A missing entry throws, which GoogleTest reports as a
    // failure of the test.
    ProviderEntry entry() const {
        const auto e = model->config().provider(id);
        if (!e) throw std::runtime_error("no entry " + id);
        return *e;
    }
};

TEST_F(StorageEntries, AddingStoresTheNonEmptySecretsInTheKeyringAloneAndRemembersTheFolder) {
    keep({});
    // Taken before the call, as the lower limit for the time the entry is stamped with.
    const Date before = model->now();
    model->addStorage(diskConfig(storage, id), {{"password", "hunter2-in-keyring"}, {"token", ""}},
                      ProviderBilling::metered);
    EXPECT_EQ(itemsOf(id), std::vector<std::string>{id + ".password"}) << "an empty value is never stored";
    EXPECT_EQ(keychain.secret(id + ".password"), "hunter2-in-keyring");

    const ProviderEntry added = entry();
    EXPECT_TRUE(added.enabled);
    EXPECT_EQ(added.billing, ProviderBilling::metered);
    EXPECT_EQ(added.reserve, 0);
    EXPECT_FALSE(added.probe);
    EXPECT_FALSE(added.secretsChangedAt);
    // The limit is cut to whole seconds because addedAt may be too: added at 12.7 s and kept as
    // 12, the entry would fail against 12.7 but passes against 12.
    EXPECT_GE(added.addedAt, iso8601::wholeSeconds(before));
    EXPECT_EQ(model->config().providers.back().config.id, id) << "appended at the end";
    EXPECT_TRUE(remembered(id));

    const std::string saved = configText();
    EXPECT_NE(saved.find(id), std::string::npos) << "the entry is saved";
    // Searching for the beginning of the password also finds a value that was cut short or joined
    // to other text.
    EXPECT_EQ(saved.find("hunter2"), std::string::npos) << "a secret reached config.json";

    // This id continues the first one without a dot, so itemsOf(id) does not cover it and TearDown
    // would leave its items behind. That is why the test deletes them itself at the end.
    const std::string other = id + "b";
    model->addStorage(diskConfig(storage, other), {}, ProviderBilling::included);
    EXPECT_TRUE(itemsOf(other).empty());
    for (const auto& name : itemsOf(other)) keychain.setSecret(std::nullopt, name);
}

// Each case starts from the same two secrets and changes the reserve along with them. The reserve
// must arrive in all cases, while the stamp moves only if the keyring was really changed.
TEST_F(StorageEntries, SecretsChangedAtIsStampedOnlyWhenASecretWasWrittenOrDeleted) {
    // Two days back, so a stamp left alone cannot be confused with one made now. Without fractions
    // of a second it compares equal even if they are dropped on the way.
    const Date earlier = iso8601::wholeSeconds(dateNow() - 48h);
    struct Case {
        const char* what;
        // The stamp the entry carries when it is handed to updateStorage. If no secret changes,
        // exactly this must come back, including none at all.
        std::optional<Date> cameWith;
        AppModel::Secrets writing;
        std::vector<std::string> deleting;
        bool stamped;
        std::vector<std::string> itemsAfter;
    };
    // The middle case writes password as an empty value: nothing is stored or deleted, so the
    // stamp stays at `earlier` and "p1" survives. In the last case passphrase joins the two
    // existing items, which makes three and a new stamp where there was none.
    const Case cases[] = {
        {"nothing to write or delete", earlier, {}, {}, false, {"password", "privateKey"}},
        {"nothing, and no stamp before", std::nullopt, {}, {}, false, {"password", "privateKey"}},
        {"only empty values", earlier, {{"password", ""}}, {}, false, {"password", "privateKey"}},
        {"one deletion alone", earlier, {}, {"privateKey"}, true, {"password"}},
        {"one value written", std::nullopt, {{"passphrase", "new"}}, {}, true, {"passphrase", "password", "privateKey"}},
    };
    keep({});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Puts the case back to a state without the storage. The items go first, then the entry is
        // erased from a copy of the configuration, which is set and saved; otherwise addStorage
        // would meet the entry of the case before.
        for (const auto& name : itemsOf(id)) keychain.setSecret(std::nullopt, name);
        AppConfig cleared = model->config();
        std::erase_if(cleared.providers, [&](const ProviderEntry& e) { return e.config.id == id; });
        model->setConfig(cleared);
        model->save();
        model->addStorage(diskConfig(storage, id), {{"password", "p1"}, {"privateKey", "k1"}}, ProviderBilling::included);

        ProviderEntry edited = entry();
        // Set by hand on the copy, since the entry that addStorage has just made carries no stamp.
        edited.secretsChangedAt = c.cameWith;
        edited.reserve = 1000;
        const Date before = iso8601::wholeSeconds(model->now());
        model->updateStorage(edited, c.writing, c.deleting);
        const ProviderEntry after = entry();
        EXPECT_EQ(after.reserve, 1000);
        if (c.stamped) {
            ASSERT_TRUE(after.secretsChangedAt);
            EXPECT_GE(*after.secretsChangedAt, before);
        } else {
            EXPECT_EQ(after.secretsChangedAt, c.cameWith);
        }
        // The expected names follow the alphabetical order of itemsAfter, because the vectors are
        // compared element by element.
        std::vector<std::string> expected;
        for (const auto& field : c.itemsAfter) expected.push_back(id + "." + field);
        EXPECT_EQ(itemsOf(id), expected);
        EXPECT_EQ(keychain.secret(id + ".password"), "p1") << "an empty value never replaces a secret";
        // The closing quote belongs to the search: a JSON string with the value p1 ends in it,
        // while the bare two characters could also turn up inside a path.
        EXPECT_EQ(configText().find("p1\""), std::string::npos);
    }
}

// The cases form a chain, each editing the entry the previous one left: storage to storage,
// storage to elsewhere, elsewhere to none, none to storage. Changing their order changes what
// counts as a new path.
TEST_F(StorageEntries, AFolderIsRememberedOnlyWhenItsPathIsNewOrChanged) {
    keep({});
    model->addStorage(diskConfig(storage, id), {}, ProviderBilling::included);
    ASSERT_TRUE(remembered(id));
    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directories(elsewhere);
    struct Case {
        const char* what;
        std::optional<fs::path> path;
        bool remembers;
    };
    const Case cases[] = {
        {"the same path again", storage, false},
        {"a new path", elsewhere, true},
        {"the path taken away", std::nullopt, false},
        {"a path where there was none", storage, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // What an earlier case or addStorage remembered is removed first, so a file found after
        // the update can only come from that update.
        FolderAccess::forget(id);
        ASSERT_FALSE(remembered(id));
        ProviderEntry edited = entry();
        if (c.path)
            edited.config.settings["path"] = c.path->string();
        else
            edited.config.settings.erase("path");
        model->updateStorage(edited, {});
        EXPECT_EQ(remembered(id), c.remembers);
        // The setting itself is saved in all cases, whether or not the folder is remembered again;
        // count gives 1 with a path and 0 without.
        EXPECT_EQ(entry().config.settings.count("path"), c.path ? 1u : 0u);
    }
}

TEST_F(StorageEntries, UpdatingAnIdThatIsNotConfiguredWritesAndSavesNothing) {
    keep({});
    const std::string before = configText();
    // The modification time shows a save that writes the same bytes again, which comparing the
    // text would miss.
    const auto stamp = fs::last_write_time(container / "config.json");
    ProviderEntry stranger = diskEntry(id, storage, "Stranger");
    // The entry is complete, and both a value to write and a field to delete are given, so it is
    // the unknown id alone that stops the update. The check has to come before the keyring is
    // touched.
    model->updateStorage(stranger, {{"password", "never"}}, {"privateKey"});
    EXPECT_TRUE(itemsOf(id).empty());
    EXPECT_EQ(configText(), before);
    EXPECT_EQ(fs::last_write_time(container / "config.json"), stamp);
    EXPECT_FALSE(remembered(id));
    EXPECT_FALSE(model->config().provider(id));
}

TEST_F(StorageEntries, TestingASavedStorageStoresItsProbeAndAnUnknownIdDoesNothing) {
    keep({});
    model->addStorage(diskConfig(storage, id), {}, ProviderBilling::included);
    // Collects the steps as they are reported, so the comparison covers their order and number as
    // well as their kind.
    std::vector<ProviderProber::Step> steps;
    model->testStorage(id, [&](ProviderProber::Step step) { steps.push_back(step); });
    EXPECT_EQ(steps, (std::vector<ProviderProber::Step>{ProviderProber::Step::connecting,
                                                         ProviderProber::Step::measuringUpload,
                                                         ProviderProber::Step::measuringDownload,
                                                         ProviderProber::Step::cleaningUp}));
    ASSERT_TRUE(entry().probe);
    EXPECT_GT(entry().probe->uploadSpeed, 0);
    EXPECT_NE(configText().find("uploadSpeed"), std::string::npos) << "the probe is saved";

    // Counted after the real test, so the later comparison shows that asking for an unknown id did
    // not make the known storage once more either.
    const int made = storages.made(id);
    const std::string before = configText();
    EXPECT_NO_THROW(model->testStorage("no-such-storage", {}));
    EXPECT_EQ(storages.made("no-such-storage"), 0);
    EXPECT_EQ(configText(), before);
    EXPECT_EQ(storages.made(id), made);
}

TEST_F(StorageEntries, AFailedTestKeepsThePreviousProbe) {
    keep({});
    model->addStorage(diskConfig(storage, id), {}, ProviderBilling::included);
    model->testStorage(id, {});
    const auto first = entry().probe;
    ASSERT_TRUE(first);
    // The fault is cued for the upload, so connecting still succeeds and the test breaks off half
    // way, at a point where a partly measured probe could have replaced the old one.
    storages.cue(id, FaultyStorage::Operation::upload,
                 FaultyStorage::Fail{std::make_exception_ptr(ProviderError::unavailable("The disk is gone."))});
    try {
        model->testStorage(id, {});
        ADD_FAILURE() << "the test succeeded";
    } catch (const ProviderError& e) {
        // The storage's own text reaches the caller unchanged, without anything added by the
        // model.
        EXPECT_STREQ(e.what(), "The disk is gone.");
    }
    EXPECT_EQ(entry().probe, first);
}

TEST_F(StorageEntries, AStorageRemovedWhileItsTestRunsLeavesTheConfigurationAsItWas) {
    keep({});
    model->addStorage(diskConfig(storage, id), {}, ProviderBilling::included);
    // The pause is shared between the storage, which waits in it, and this thread, which learns of
    // the arrival and later lets the storage go on. Nothing here depends on sleeping for a guessed
    // time.
    auto hold = std::make_shared<FaultyStorage::Hold>();
    storages.cue(id, FaultyStorage::Operation::connect, FaultyStorage::Pause{hold});
    std::exception_ptr failure;
    // An exception that left the thread's function would end the whole process, so it is caught
    // and carried out. It is read after join, when the thread can no longer write it.
    std::thread test([&] {
        try {
            model->testStorage(id, {});
        } catch (...) {
            failure = std::current_exception();
        }
    });
    // The test waits at the storage without the model's lock: the removal goes through meanwhile.
    ASSERT_TRUE(hold->awaitArrival());
    model->removeStorageEntry(id);
    // Both copies are taken after the removal and before the release, so an entry or probe that
    // the finishing test put back would show up as a difference.
    const AppConfig removed = model->config();
    const std::string saved = configText();
    hold->release();
    test.join();
    EXPECT_FALSE(failure) << "the test reported a failure";
    EXPECT_EQ(model->config(), removed);
    EXPECT_FALSE(model->config().provider(id));
    EXPECT_EQ(configText(), saved);
}

TEST_F(StorageEntries, PausedTestsFailWithTheTextBeforeAnyContact) {
    keep({}, true);
    // Adding works while paused, because it touches the keyring and the configuration but not the
    // storage.
    model->addStorage(diskConfig(storage, id), {{"password", "p"}}, ProviderBilling::included);
    // The call has to throw; returning normally counts as a failure. Kind and text are both
    // compared, since the kind alone would not show a changed message.
    const auto expectPaused = [&](const std::function<void()>& call) {
        try {
            call();
            ADD_FAILURE() << "no failure while paused";
        } catch (const EngineError& e) {
            EXPECT_EQ(e.kind(), EngineError::Kind::networkPaused);
            EXPECT_EQ(std::string(e.what()), pausedText);
        }
    };
    int steps = 0;
    expectPaused([&] { model->testStorage(id, [&](ProviderProber::Step) { ++steps; }); });
    // An unsaved configuration takes a different way in than a saved one, so the pause has to be
    // checked there as well.
    expectPaused([&] { (void)model->probe(diskConfig(storage, id + "new"), {}, [&](ProviderProber::Step) { ++steps; }); });
    // Zero made means that the pause is noticed before a storage object exists, not merely before
    // its first operation.
    EXPECT_EQ(storages.made(id), 0);
    EXPECT_EQ(storages.made(id + "new"), 0);
    EXPECT_EQ(steps, 0);
    EXPECT_TRUE(fs::is_empty(storage)) << "something reached the storage";
}

TEST_F(StorageEntries, AProbeWritesNothingAndHandsItsSecretsOverInMemory) {
    keep({});
    const std::string before = configText();
    // Only this run's names: tests running beside it keep their own items in the keyring.
    const auto itemsBefore = itemsOf(id + "new");
    const std::string fresh = id + "new";
    // The empty passphrase is given on purpose: addStorage drops such a value, while a probe
    // passes it on as entered.
    const ProviderProbe measured =
        model->probe(diskConfig(storage, fresh), {{"password", "only-in-memory"}, {"passphrase", ""}}, {});
    EXPECT_GT(measured.downloadSpeed, 0);
    EXPECT_EQ(itemsOf(fresh), itemsBefore) << "a probe wrote to the keyring";
    EXPECT_EQ(configText(), before);
    EXPECT_FALSE(model->config().provider(fresh));
    // The secret store that the probe gave to the storage it made. The failed cast shows that it
    // is not the keyring's, and the two lookups show that it uses the same "id.field" names.
    auto handed = storages.secrets(fresh);
    ASSERT_TRUE(handed);
    EXPECT_EQ(dynamic_cast<KeychainSecretStore*>(handed.get()), nullptr);
    EXPECT_EQ(handed->secret(fresh + ".password"), "only-in-memory");
    EXPECT_EQ(handed->secret(fresh + ".passphrase"), "") << "an unsaved test hands empty values on";

    // A later probe of the same id fails at connecting, and the provider's error must come through
    // to the caller.
    storages.cue(fresh, FaultyStorage::Operation::connect,
                 FaultyStorage::Fail{std::make_exception_ptr(ProviderError::unauthorized("Signed out."))});
    EXPECT_THROW((void)model->probe(diskConfig(storage, fresh), {}, {}), ProviderError);
}

TEST_F(StorageEntries, ARemovalRefusedForFreedBytesInAStatusChangesNothing) {
    RoomConfig a = folder("A", "Alpha", MountKind::fskit, {"disk", id});
    keep({a});
    model->addStorage(diskConfig(storage, id), {{"password", "p"}}, ProviderBilling::included);
    RoomStatus s = status("A", model->now());
    // Of the 9'000'000 bytes stored, 1'500'000 are freed. The freed part decides the refusal and
    // appears in its text, counted in decimal units: 1'500'000 / 1'000'000 gives 1.5 MB.
    s.providers[id] = holding(9'000'000, 1'500'000);
    write(s);
    // The model answers from the statuses it has read, so the refresh must follow the write.
    model->refresh();
    EXPECT_EQ(model->storageTotals(id), (std::pair<std::int64_t, std::int64_t>{9'000'000, 1'500'000}));
    const AppConfig before = model->config();
    const std::string saved = configText();
    try {
        model->removeStorageEntry(id);
        ADD_FAILURE() << "removed";
    } catch (const ModelError& e) {
        EXPECT_EQ(e.kind(), ModelError::Kind::storageInUse);
        EXPECT_EQ(std::string(e.what()),
                  "Archive holds 1.5 MB of files that are not on this computer. Bring them back or "
                  "remove the folders that use it first.");
    }
    // The refusal has to come before the first change: configuration, file, keyring item and
    // remembered folder are all still there.
    EXPECT_EQ(model->config(), before);
    EXPECT_EQ(configText(), saved);
    EXPECT_EQ(itemsOf(id), std::vector<std::string>{id + ".password"});
    EXPECT_TRUE(remembered(id));
}

TEST_F(StorageEntries, ARemovalTakesTheIdOutEverywhereAndLeavesNoKeyringItem) {
    // The id stands twice in A, not at all in B and alone in C. After the removal that leaves one
    // "disk" in A, B as it was and an empty list in C, so erasing just the first match would not
    // do.
    RoomConfig a = folder("A", "Alpha", MountKind::fskit, {id, "disk", id});
    RoomConfig b = folder("B", "Beta", MountKind::fskit, {"disk"});
    RoomConfig c = folder("C", "Gamma", MountKind::fskit, {id});
    keep({a, b, c});
    model->addStorage(diskConfig(storage, id), {{"password", "p"}, {"privateKey", "k"}}, ProviderBilling::included);
    // A storage whose id begins with this one and a "." keeps its own secrets.
    const std::string nested = id + ".x";
    model->addStorage(diskConfig(storage, nested), {{"password", "q"}}, ProviderBilling::included);
    RoomStatus s = status("A", model->now());
    // Bytes that are stored but not freed do not hold up a removal, since the files are still on
    // this computer.
    s.providers[id] = holding(4096, 0);
    write(s);
    write(status("B", model->now()));
    write(status("C", model->now()));
    model->refresh();
    EXPECT_EQ(model->storageTotals("no-status-lists-it"), (std::pair<std::int64_t, std::int64_t>{0, 0}));

    model->removeStorageEntry(id);
    const AppConfig after = model->config();
    EXPECT_FALSE(after.provider(id));
    EXPECT_EQ(after.room("A")->providerIDs, std::vector<std::string>{"disk"});
    EXPECT_EQ(after.room("B")->providerIDs, std::vector<std::string>{"disk"});
    EXPECT_TRUE(after.room("C")->providerIDs.empty());
    EXPECT_EQ(ConfigStore::load(container / "config.json"), after);
    // The prefix search finds the nested storage's item too, so a list with just that name means
    // that both items of the removed storage are gone.
    EXPECT_EQ(itemsOf(id), std::vector<std::string>{nested + ".password"});
    EXPECT_EQ(keychain.secret(nested + ".password"), "q");
    EXPECT_FALSE(remembered(id));

    // Removing an unknown id is neither an error nor a change.
    EXPECT_NO_THROW(model->removeStorageEntry("no-such-storage"));
    EXPECT_EQ(model->config(), after);
}

} // namespace

namespace {

// A folder whose files a real engine uploaded to "disk" and then freed, so that its record
// says the files are only there.
class StorageOfFreedFiles : public StorageEntries {
protected:
    // Runs a real engine through upload and free, then stops it. The tests start from the files it
    // leaves behind.
    void SetUp() override {
        VORNHALE_REQUIRE_PEER(fs::exists(VORNHALE_ROOM_RUNNER), std::string("the room runner at ") + VORNHALE_ROOM_RUNNER);
        StorageEntries::SetUp();
        // A skip or fatal failure in the base class returns from that function alone, so it has to
        // be looked at here before going on.
        if (IsSkipped() || HasFatalFailure()) return;
        keep({folder("R1", "Docs", MountKind::fileProvider, {"disk", "disk"})});
        const fs::path tree = layout("R1").tree();
        fs::create_directories(tree);
        // Three files of 700'000 bytes, each filled with a different letter so that no two have
        // the same contents, and all dated two hours back.
        for (int i = 0; i < 3; ++i) {
            writeText(tree / ("f" + std::to_string(i)), std::string(700'000, static_cast<char>('a' + i)));
            fs::last_write_time(tree / ("f" + std::to_string(i)), fs::file_time_type::clock::now() - std::chrono::hours(2));
        }
        RoomRunnerProcess runner(RoomRunnerProcess::Options{.container = container,
                                                            .room = "R1",
                                                            .log = dir / "runner.log",
                                                            .program = VORNHALE_ROOM_RUNNER,
                                                            .extraArguments = {"--tend-interval", "0.2"}});
        // Reads the file anew at each call. Until the engine has written a readable status there
        // is no value, and the conditions below count that as not yet.
        const auto statusNow = [&] { return RoomStatus::load(layout("R1").status()); };
        // The upload has to be complete before the free is sent, because the files may leave this
        // computer only once the storage has them.
        ASSERT_TRUE(eventually([&] { auto s = statusNow(); return s && s->totals.syncedFiles == 3; }, 90s))
            << runner.output();
        ASSERT_TRUE(model->send(RoomCommand(RoomCommand::Operation::free, "", std::string(RoomCommand::allDetail)), "R1"))
            << model->lastError().value_or("");
        ASSERT_TRUE(eventually([&] { auto s = statusNow(); return s && s->totals.freedFiles == 3; }, 90s))
            << runner.output();
        freed = statusNow()->totals.freedBytes;
        // The engine must have ended before a test removes or rewrites status.json, or it could
        // write its own status over the change. Exit code 0 shows that it stopped in an orderly
        // way.
        ASSERT_EQ(runner.stop(SIGTERM), 0) << runner.output();
    }
    // The bytes the engine reported as freed, kept because the tests go on to remove or falsify
    // the status they came from.
    std::int64_t freed = 0;

    // Shared by the tests below, whatever their status says. The message must name the real freed
    // amount even where the status is missing or says zero, so the model has to get it from the
    // folder's record.
    void expectRefused() {
        const AppConfig before = model->config();
        const std::string saved = configText();
        try {
            model->removeStorageEntry("disk");
            ADD_FAILURE() << "a storage holding the folder's only copies was removed";
        } catch (const ModelError& e) {
            EXPECT_EQ(e.kind(), ModelError::Kind::storageInUse);
            EXPECT_EQ(std::string(e.what()),
                      "Disk holds " + ByteCount::text(freed) +
                          " of files that are not on this computer. Bring them back or remove the "
                          "folders that use it first.");
        }
        EXPECT_EQ(model->config(), before);
        EXPECT_EQ(configText(), saved);
    }
};

TEST_F(StorageOfFreedFiles, AFolderWithoutAStatusKeepsTheStorageOfItsFreedFiles) {
    // Three files of 700'000 bytes each; the folder lists "disk" twice, yet a file is counted
    // once.
    ASSERT_EQ(freed, 2'100'000);
    struct Case {
        const char* what;
        std::optional<std::string> statusText;
    };
    const Case cases[] = {{"status.json missing", std::nullopt}, {"status.json unreadable", "{ not a status"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new model has no status in memory from an earlier refresh, so it depends on what the
        // case leaves on disk.
        model = std::make_unique<AppModel>(AppModel::Options{.clock = [this] { return clockNow(); }});
        model->loadConfig();
        fs::remove(layout("R1").status());
        if (c.statusText) writeText(layout("R1").status(), *c.statusText);
        model->refresh();
        ASSERT_EQ(model->statuses().count("R1"), 0u);
        // The totals come from the statuses and are zero here, so the refusal that follows cannot
        // rest on them.
        EXPECT_EQ(model->storageTotals("disk"), (std::pair<std::int64_t, std::int64_t>{0, 0}));
        expectRefused();
    }
}

// A status is written a second or more after the record: one made before the free says
// nothing is freed, and the record still keeps the storage.
TEST_F(StorageOfFreedFiles, AStatusThatHasNotCountedTheFreeYetStillKeepsTheStorage) {
    // Starts from the engine's last real status and changes only the freed counts and the time, so
    // the file still reads as a valid and recent status of this folder.
    RoomStatus lagging = RoomStatus::load(layout("R1").status()).value();
    lagging.providers["disk"].freedBytes = 0;
    lagging.totals.freedBytes = 0;
    lagging.totals.freedFiles = 0;
    lagging.updatedAt = dateNow();
    writeText(layout("R1").status(), lagging.encode());
    model->refresh();
    ASSERT_EQ(model->statuses().count("R1"), 1u);
    EXPECT_EQ(model->storageTotals("disk").second, 0);
    expectRefused();
}

// The ordinary case, in which status and record agree: the amount in the refusal equals the
// storage's total.
TEST_F(StorageOfFreedFiles, AFolderWithAStatusIsCountedFromItsStatus) {
    model->refresh();
    ASSERT_EQ(model->statuses().count("R1"), 1u);
    EXPECT_EQ(model->storageTotals("disk").second, freed);
    expectRefused();
}

} // namespace
