// Outside demo mode the views' demo-aware entries are the model's own operations, shown once
// each with real parts: config.json, the keyring, a storage in a local folder, a folder whose
// files a real engine freed, and real vornhale-fs volumes.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <unistd.h>

#include "ModelFolders.hpp"
#include "Vornhale/Model/ModelError.hpp"
#include "Vornhale/Model/MountedVolume.hpp"
#include "Vornhale/Model/VolumeMount.hpp"
#include "core/config/FileLock.hpp"
#include "core/engine/EngineError.hpp"
#include "platform/ByteCount.hpp"
#include "platform/Uuid.hpp"
#include "storage/FolderAccess.hpp"
#include "support/KeyringItems.hpp"
#include "support/ManualClock.hpp"
#include "support/OwnKeyPairItems.hpp"
#include "support/RoomRunnerProcess.hpp"

namespace vornhale::testing {
namespace {

using namespace std::chrono_literals;

// Each test gets its own home folder and container, but HOME, VORNHALE_CONTAINER, the FolderAccess
// directory and FileSystemSetup::current() belong to the whole process. SetUp points them at this
// test's folders and TearDown turns them back, so two of these tests can't run side by side in one
// process.
class DemoAwareEntries : public ModelFolders {
protected:
    KeychainSecretStore keychain; // the model's service and group
    // The process id and a random part make this value unique to the run. Items are looked up by
    // the value they hold, so the check and the clean-up find this run's items alone in a keyring
    // that other runs use too.
    const std::string secret = "entries-" + std::to_string(::getpid()) + "-" + Uuid::random().lowerText();
    fs::path home = dir / "home";
    std::optional<std::string> oldHome;

    void SetUp() override {
        ModelFolders::SetUp();
        FolderAccess::setDirectory(container / "Access");
        if (const char* value = std::getenv("HOME")) oldHome = value;
        fs::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        // vornhale-fs finds the same container.
        ::setenv("VORNHALE_CONTAINER", container.c_str(), 1);
        FileSystemSetup::current() = FileSystemSetup{.program = fs::path(VORNHALE_FS_PROGRAM),
                                                     .attemptWait = std::chrono::milliseconds(20)};
    }
    // The order matters: volumes are unmounted while the model still lists its rooms and the
    // container still exists, and the environment and the base fixture's folders go last.
    void TearDown() override {
        for (const auto& room : model->config().rooms)
            if (auto at = mountedVolume(room)) run("fusermount3 -u " + shellQuote(at->string()));
        // An unmount can return before the serving process has ended, so each room's fs.lock is
        // awaited until nobody holds it. A lock still held after 60 s does not fail the test; the
        // teardown goes on.
        for (const auto& room : model->config().rooms)
            eventually([&] { return !FileLock::isHeld(layout(room.id).root / "fs.lock"); }, 60s);
        // Runs after a failed assertion as well, so a test that stops halfway leaves no secret
        // behind. Without the test keyring the keychain is not touched at all.
        if (std::getenv("VORNHALE_TEST_KEYRING"))
            for (const auto& name : itemsHolding(keychain, secret)) keychain.setSecret(std::nullopt, name);
        FileSystemSetup::current() = FileSystemSetup{};
        ::unsetenv("VORNHALE_CONTAINER");
        if (oldHome) ::setenv("HOME", oldHome->c_str(), 1);
        FolderAccess::setDirectory(std::nullopt);
        ModelFolders::TearDown();
    }
    // Read afresh from disk at each call: a change that the model made only in memory does not
    // show here.
    AppConfig saved() const { return ConfigStore::load(container / "config.json"); }
};

TEST_F(DemoAwareEntries, SavingStorageChangesSavesThemWithTheirSecretsInTheKeyring) {
    VORNHALE_REQUIRE_PEER(std::getenv("VORNHALE_TEST_KEYRING") != nullptr,
                          "a gnome-keyring in the D-Bus session (run under scripts/with-services)");
    // A storage of this run alone: parallel runs share the keyring.
    const std::string id = "S" + std::to_string(::getpid()) + "-" + Uuid::random().lowerText().substr(0, 8);
    AppConfig config;
    config.providers.push_back(diskEntry(id, storage));
    ConfigStore::save(config, container / "config.json");
    model->loadConfig();
    // A copy, so the model knows nothing of the new name until saveStorageChanges is given the
    // entry.
    ProviderEntry edited = *model->config().provider(id);
    edited.config.name = "Backup disk";
    model->saveStorageChanges(edited, {{"password", secret}});
    EXPECT_EQ(saved().provider(id)->config.name, "Backup disk");
    // Compares the whole list: the secret must be under the entry's own password name and nowhere
    // else, so a second copy under another name fails too.
    EXPECT_EQ(itemsHolding(keychain, secret), std::vector<std::string>{edited.config.secretName("password")});
    EXPECT_TRUE(saved().provider(id)->secretsChangedAt);
}

// The pair is put into the keyring before the model is asked for one. A freshly generated pair
// would differ from it, and the last check shows that asking did not replace the stored public
// key.
TEST_F(DemoAwareEntries, TheStorageFormsKeyPairIsTheOneInTheKeyring) {
    VORNHALE_REQUIRE_PEER(std::getenv("VORNHALE_TEST_KEYRING") != nullptr,
                          "a gnome-keyring in the D-Bus session (run under scripts/with-services)");
    OwnKeyPairItems items;
    const SSHKeyPair stored = SSHKeyPair::generate("stored@elsewhere");
    items.store.setSecret(stored.privateKey, OwnKeyPairItems::privateItem);
    items.store.setSecret(stored.publicKey, OwnKeyPairItems::publicItem);
    const SSHKeyPair found = model->sshKeyPair();
    EXPECT_EQ(found.privateKey, stored.privateKey);
    EXPECT_EQ(found.publicKey, stored.publicKey);
    EXPECT_EQ(items.publicKey(), stored.publicKey);
}

TEST_F(DemoAwareEntries, ARetestMeasuresTheStorageAndSavesItsProbe) {
    keep({});
    ASSERT_FALSE(saved().provider("disk")->probe);
    // Cut to whole seconds because the probe's time is compared after being saved: a probe taken
    // at 10.8 s and kept as 10 s would otherwise seem older than a start at 10.7 s.
    const Date before = iso8601::wholeSeconds(model->now());
    model->retestStorage("disk");
    const auto probe = saved().provider("disk")->probe;
    ASSERT_TRUE(probe);
    EXPECT_GT(probe->uploadSpeed, 0);
    EXPECT_GT(probe->downloadSpeed, 0);
    EXPECT_GE(probe->measuredAt, before);
    // The model in memory and config.json must hold the same probe, not two measurements.
    EXPECT_EQ(model->config().provider("disk")->probe, probe);
    // Nothing the test left stays at the storage.
    EXPECT_TRUE(fs::is_empty(storage) || !fs::exists(storage / "probe") || fs::is_empty(storage / "probe"));

    // While paused, a retest is refused with an exception instead of measuring.
    model->setPaused(true);
    EXPECT_THROW(model->retestStorage("disk"), EngineError);
}

TEST_F(DemoAwareEntries, RemovingAStorageThatHoldsAFoldersFreedFilesIsRefused) {
    VORNHALE_REQUIRE_PEER(fs::exists(VORNHALE_ROOM_RUNNER), std::string("the room runner at ") + VORNHALE_ROOM_RUNNER);
    keep({folder("R1", "Docs", MountKind::fileProvider)});
    const fs::path tree = layout("R1").tree();
    fs::create_directories(tree);
    for (int i = 0; i < 2; ++i) {
        writeText(tree / ("f" + std::to_string(i)), std::string(600'000, static_cast<char>('a' + i)));
        fs::last_write_time(tree / ("f" + std::to_string(i)), fs::file_time_type::clock::now() - std::chrono::hours(2));
    }
    // The engine runs as a process of its own and meets the model only through the container's
    // files: it writes the status that the model reads and takes the command that the model sends.
    RoomRunnerProcess runner(RoomRunnerProcess::Options{.container = container,
                                                        .room = "R1",
                                                        .log = dir / "runner.log",
                                                        .program = VORNHALE_ROOM_RUNNER,
                                                        .extraArguments = {"--tend-interval", "0.2"}});
    const auto statusNow = [&] { return RoomStatus::load(layout("R1").status()); };
    // Both files must be synced before the command to free goes out, since only content that the
    // storage already holds can leave this computer.
    ASSERT_TRUE(eventually([&] { auto s = statusNow(); return s && s->totals.syncedFiles == 2; }, 90s)) << runner.output();
    ASSERT_TRUE(model->send(RoomCommand(RoomCommand::Operation::free, "", std::string(RoomCommand::allDetail)), "R1"))
        << model->lastError().value_or("");
    // Waits on the model's own statuses, renewed by refresh() in each round, until both files are
    // counted as freed: 2 × 600,000 = 1,200,000 bytes. The counts are checked first because at()
    // throws on a missing key.
    ASSERT_TRUE(eventually([&] {
        model->refresh();
        const auto s = model->statuses();
        return s.count("R1") != 0 && s.at("R1").providers.count("disk") != 0 &&
               s.at("R1").providers.at("disk").freedBytes == 1'200'000;
    }, 90s)) << runner.output();

    const std::string configText = readText(container / "config.json");
    const AppConfig before = model->config();
    try {
        model->removeStorage("disk");
        // ADD_FAILURE records the failure without throwing, so the checks below and the runner's
        // stop still take place.
        ADD_FAILURE() << "a storage holding the folder's only copies was removed";
    } catch (const ModelError& e) {
        EXPECT_EQ(e.kind(), ModelError::Kind::storageInUse);
        EXPECT_EQ(std::string(e.what()), "Disk holds " + ByteCount::text(1'200'000) +
                                             " of files that are not on this computer. Bring them back or remove the "
                                             "folders that use it first.");
    }
    EXPECT_EQ(model->config(), before);
    // Compares the text itself, so a refusal that rewrote the file with equal settings in another
    // layout would fail here as well.
    EXPECT_EQ(readText(container / "config.json"), configText);
    EXPECT_EQ(runner.stop(SIGTERM), 0) << runner.output();
}

TEST_F(DemoAwareEntries, MountUnmountAndRemountServeARealVolume) {
    keep({});
    const fs::path place = home / "Work";
    fs::create_directories(place);
    writeText(place / "a.txt", "kept");
    const std::string id = model->keepFolder("Work", MountKind::fskit, place.string(), {"disk"}, true, std::nullopt, {});
    ASSERT_EQ(model->mounts().at(id), MountState::mounted());
    // A copy taken while mounted, used to ask the system about the volume apart from the state the
    // model reports.
    const RoomConfig room = *model->config().room(id);
    // Gives the ids of the processes that have the volume's fs.lock open, as text; empty when
    // there are none.
    const auto serverOf = [&] {
        // Grouped, so that fuser's complaints (the run adds 2>&1) stay out of the pids it prints.
        return run("{ fuser " + shellQuote((layout(id).root / "fs.lock").string()) + " 2>/dev/null; }").output;
    };

    model->unmount(id);
    EXPECT_EQ(model->mounts().at(id), MountState::unmounted());
    EXPECT_FALSE(mountedVolume(room));
    // The file was taken in when the folder was kept, so with the volume down the bare mount point
    // does not show it. Reading it after the next mount proves that it was kept behind the volume.
    EXPECT_FALSE(fs::exists(place / "a.txt"));

    model->mount(id);
    EXPECT_EQ(model->mounts().at(id), MountState::mounted());
    EXPECT_EQ(mountedVolume(room), place);
    EXPECT_EQ(readText(place / "a.txt"), "kept");

    const auto first = serverOf();
    ASSERT_FALSE(first.empty());
    model->remount(id);
    EXPECT_EQ(model->mounts().at(id), MountState::mounted());
    EXPECT_EQ(readText(place / "a.txt"), "kept");
    // Another process id shows that remount started a new server; the mounted state and the
    // readable file would look the same if the old one had simply stayed.
    EXPECT_NE(serverOf(), first);
}

} // namespace
} // namespace vornhale::testing
