// Demo mode lives in memory: every demo-aware operation, run over a real model in a container
// of its own beside the real keyring, leaves the container, the keyring and the mounts as
// they were and starts no process.
#include <fcntl.h>
#include <future>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "DemoWaits.hpp"
#include "Vornhale/Model/ModelError.hpp"
#include "Vornhale/Model/MountedVolume.hpp"
#include "Vornhale/Model/VolumeMount.hpp"
#include "core/config/ConfigStore.hpp"
#include "core/config/KeychainSecretStore.hpp"
#include "core/config/RoomLayout.hpp"
#include "core/engine/EngineError.hpp"
#include "core/engine/RoomStatus.hpp"
#include "platform/Files.hpp"
#include "platform/MountInfo.hpp"
#include "support/KeyringItems.hpp"
#include "support/OwnKeyPairItems.hpp"
#include "Vornhale/Model/DemoSSHKey.hpp"
#include "Vornhale/Model/StorageKeys.hpp"

namespace vornhale::testing {
namespace {

using namespace std::chrono_literals;

// Every event on the container's directories, whatever touches them, opening included.
class ContainerWatch {
public:
    // An inotify watch covers one directory and not those below it, so each directory present now
    // gets its own. One created later shows up as an event in its parent.
    explicit ContainerWatch(const fs::path& root) {
        // Listed first: the listing itself opens the directories.
        std::vector<fs::path> directories{root};
        for (const auto& entry : fs::recursive_directory_iterator(root))
            if (entry.is_directory()) directories.push_back(entry.path());
        // Non-blocking, so that take() comes back when the queue is empty instead of waiting for
        // an event that should not come. Close-on-exec keeps the descriptor out of programs
        // started meanwhile.
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        for (const auto& directory : directories) add(directory);
    }
    ~ContainerWatch() { ::close(fd_); }
    // A copy would close the same descriptor a second time.
    ContainerWatch(const ContainerWatch&) = delete;
    ContainerWatch& operator=(const ContainerWatch&) = delete;

    // The names touched since the last call, with their directories.
    std::vector<std::string> take() {
        // Drains the queue, so each call reports only what happened since the one before.
        std::vector<std::string> touched;
        // Aligned because the bytes are read as inotify_event records. There is room for 64 events
        // with the longest possible name; a buffer too small for even one would make read fail.
        alignas(inotify_event) char buffer[64 * (sizeof(inotify_event) + NAME_MAX + 1)];
        ssize_t n;
        while ((n = ::read(fd_, buffer, sizeof buffer)) > 0)
            for (char* p = buffer; p < buffer + n;) {
                // Records vary in length: a fixed header, then len bytes of name with its padding.
                // The step to the next must add both. A len of zero means the event is about the
                // watched directory itself, and no name follows.
                const auto* e = reinterpret_cast<const inotify_event*>(p);
                // Opening config.json in the container, for example, gives the container's path,
                // "/config.json mask 32", as 32 is the bit for an open.
                touched.push_back(directories_[e->wd] + "/" + (e->len > 0 ? e->name : "") + " mask " +
                                  std::to_string(e->mask));
                p += sizeof(inotify_event) + e->len;
            }
        return touched;
    }

private:
    void add(const fs::path& directory) {
        // All events include opening and reading, so an operation that only looks at the container
        // is caught as well as one that writes.
        const int wd = ::inotify_add_watch(fd_, directory.c_str(), IN_ALL_EVENTS);
        if (wd >= 0) directories_[wd] = directory.string();
    }
    int fd_ = -1;
    std::map<int, std::string> directories_;
};

class DemoLeavesNothing : public DemoWaits {
protected:
    KeychainSecretStore keychain; // the model's service and group
    const std::string run = std::to_string(::getpid()) + "-" + Uuid::random().lowerText().substr(0, 8);
    const std::string storageID = "demo-extra-" + run;
    const std::string keptSecret = "kept-" + run;
    const std::string newSecret = "new-" + run;
    fs::path ran = dir / "ran";
    // Empty until SetUp has saved the process-wide setup, so TearDown puts back only what was
    // really taken.
    std::optional<FileSystemSetup> savedSetup;

    void SetUp() override {
        VORNHALE_REQUIRE_PEER(std::getenv("VORNHALE_TEST_KEYRING") != nullptr,
                              "a gnome-keyring in the D-Bus session (run under scripts/with-services)");
        // The base comes first: it makes the container directory and the model used below.
        DemoWaits::SetUp();
        // A container as the application leaves it: its configuration, and folder directories
        // under the demo folders' ids with their status files and inboxes.
        AppConfig saved;
        saved.providers.push_back(ProviderEntry(ProviderConfig{}, ProviderBilling::included));
        saved.providers.back().config.id = "disk";
        saved.providers.back().config.kind = ProviderKind::localFolder;
        saved.providers.back().config.name = "Disk";
        ConfigStore::save(saved, container / "config.json");
        for (const char* id : {"demo-projects", "demo-footage", "demo-archive"}) {
            const RoomLayout layout(container / "Rooms" / id);
            fs::create_directories(layout.root / "inbox");
            RoomStatus s;
            s.roomID = id;
            s.updatedAt = iso8601::wholeSeconds(dateNow());
            files::writeFileAtomic(layout.status(), s.encode());
        }
        // A vornhale-fs that only says it ran.
        savedSetup = FileSystemSetup::current();
        const fs::path program = dir / "vornhale-fs";
        // The trace goes beside the container, not into it, so running the program would not be
        // mistaken for the model touching the container.
        writeText(program, "#!/bin/sh\ntouch '" + ran.string() + "'\nexit 1\n");
        fs::permissions(program, fs::perms::owner_all);
        FileSystemSetup::current().program = program;

        demo.start(Demo::Variant::plain, *model, false);
        // One more storage, of this run alone, with a secret in the keyring.
        AppConfig config = model->config();
        // A copy of a demo storage under an id of its own. The id is set before the secret is
        // stored, because the secret's name is formed from the configuration.
        ProviderEntry extra = *config.provider("demo-nas");
        extra.config.id = storageID;
        config.providers.push_back(extra);
        model->setConfig(config);
        keychain.setSecret(keptSecret, extra.config.secretName("password"));
    }
    void TearDown() override {
        if (savedSetup) FileSystemSetup::current() = *savedSetup;
        if (std::getenv("VORNHALE_TEST_KEYRING")) {
            // The id alone is enough to arrive at the same secret name as in SetUp.
            ProviderConfig extra;
            extra.id = storageID;
            keychain.setSecret(std::nullopt, extra.secretName("password"));
            // Searches by value, not by name, so a new secret is removed under whatever name a
            // failed run left it.
            for (const auto& name : itemsHolding(keychain, newSecret)) keychain.setSecret(std::nullopt, name);
        }
        // Last, as the base lets go of the model and the container override.
        DemoWaits::TearDown();
    }
};

TEST_F(DemoLeavesNothing, EveryDemoOperationLeavesTheContainerTheKeyringAndTheMountsAlone) {
    // Read before the watch begins, since this read would itself be reported as a touch.
    const std::string configText = readText(container / "config.json");
    OwnKeyPairItems ownKey;
    const auto ownPrivate = ownKey.privateKey();
    const auto ownPublic = ownKey.publicKey();
    // Other tests of the machine mount meanwhile: only mounts in this test's places count.
    const auto mountsHere = [&] {
        const auto table = currentMounts();
        return std::count_if(table.begin(), table.end(),
                             [&](const MountEntry& entry) { return entry.mountPoint.starts_with(dir.path().string()); });
    };
    // Starts only after SetUp has written its files, so what it reports comes from the operations
    // below.
    ContainerWatch watch(container);
    // Called after each group of operations; as the watch is drained each time, a failure names
    // the group that caused it.
    const auto touched = [&](const char* what) {
        EXPECT_EQ(watch.take(), std::vector<std::string>{}) << what;
    };
    driveWaits();

    model->mount("demo-footage");
    model->unmount("demo-footage");
    model->remount("demo-footage");
    EXPECT_EQ(model->mounts().at("demo-footage"), MountState::mounted());
    touched("mounting");

    model->setPaused(true);
    // Testing a storage is refused while paused, and the same call goes through once the pause is
    // lifted.
    EXPECT_THROW(model->retestStorage("demo-nas"), EngineError);
    model->setPaused(false);
    model->retestStorage("demo-nas");
    touched("pausing and testing");

    ProviderEntry edited = *model->config().provider(storageID);
    edited.config.name = "Renamed";
    // Both fields get the same new value, so one search at the end finds either of them in the
    // keyring.
    model->saveStorageChanges(edited, {{"password", newSecret}, {"token", newSecret}}, {"password"});
    EXPECT_EQ(model->config().provider(storageID)->config.name, "Renamed");
    // A storage of the demo's own folders is refused, while the extra one, which SetUp put into no
    // folder, can go.
    EXPECT_THROW(model->removeStorage("demo-nas"), ModelError);
    model->removeStorage(storageID);
    EXPECT_FALSE(model->config().provider(storageID));
    touched("changing and removing storages");

    EXPECT_FALSE(model->loadCleanupItems("demo-projects").empty());
    EXPECT_FALSE(demo.ruleUsages("demo-projects").kinds.empty());
    touched("cleanup and rules");

    model->request(FolderRequest::Action::upload, "demo-footage", "");
    model->request(FolderRequest::Action::free, "demo-archive", "", true);
    model->request(FolderRequest::Action::download, "demo-projects", "");
    // Requests end some time after the call. Without the wait, a late touch would be blamed on a
    // later group, or missed.
    ASSERT_TRUE(eventually([&] { return model->requests().empty(); }));
    demo.refreshStatuses(*model);
    EXPECT_TRUE(model->isRunning("demo-footage"));
    touched("requests");

    const std::string shared = demo.keepFolder("Shared", MountKind::fileProvider, "~/Shared", {"demo-r2"}, *model);
    const std::string film = demo.keepFolder("Film", MountKind::fskit, "~/Film", {"demo-nas"}, *model);
    // keepFolder returned the new folder's id, so the calls from here act on folders that exist
    // only in the demo's configuration.
    model->remount(film);
    model->switchOn(*model->config().room(film));
    model->switchOn(*model->config().room(shared));
    EXPECT_NO_THROW(model->checkFileSystemExtension());
    demo.stopKeeping(shared, *model);
    demo.stopKeeping("demo-archive", *model);
    EXPECT_FALSE(model->config().room("demo-archive"));
    model->advanceLeaving();
    touched("keeping and stopping keeping");

    const SSHKeyPair pair = model->sshKeyPair();
    EXPECT_TRUE(pair.publicKey.ends_with(" " + sshKeyComment())) << pair.publicKey;
    EXPECT_TRUE(SSHKeyPair::isUsable(pair.privateKey));
    const SSHKeyPair again = model->sshKeyPair();
    // A second call must give the very same pair: it is made once and then kept in memory, where
    // the next block looks for it.
    EXPECT_EQ(again.privateKey, pair.privateKey);
    EXPECT_EQ(again.publicKey, pair.publicKey);
    {
        // The pair is shared, so it is read under its lock; the block frees the lock before the
        // checks go on.
        std::lock_guard guard(DemoSSHKey::shared().lock);
        ASSERT_TRUE(DemoSSHKey::shared().pair);
        EXPECT_EQ(DemoSSHKey::shared().pair->publicKey, pair.publicKey);
    }
    // The user's own key items are as they were before the demo handed out its pair.
    EXPECT_EQ(ownKey.privateKey(), ownPrivate);
    EXPECT_EQ(ownKey.publicKey(), ownPublic);
    touched("the key pair");

    // Read only after the last look at the watch, because reading the file opens it in the watched
    // directory.
    EXPECT_EQ(readText(container / "config.json"), configText);
    // HOME points at the test's own home, so "~/Shared" and "~/Film" would have appeared here.
    EXPECT_FALSE(fs::exists(home / "Shared"));
    EXPECT_FALSE(fs::exists(home / "Film"));
    EXPECT_FALSE(fs::exists(ran)) << "a file-system process was started";
    EXPECT_EQ(mountsHere(), 0);
    ProviderConfig extra;
    extra.id = storageID;
    // Removing the storage took it out of the configuration only: the secret SetUp stored is still
    // there with its old value, and the new one was not written under any name.
    EXPECT_EQ(keychain.secret(extra.secretName("password")), keptSecret);
    EXPECT_EQ(itemsHolding(keychain, newSecret), std::vector<std::string>{});
}

} // namespace
} // namespace vornhale::testing
