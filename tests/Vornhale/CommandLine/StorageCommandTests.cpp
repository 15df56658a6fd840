// The storage commands run as the built program over real containers, local-folder storages
// on real folders (one a small tmpfs) and the session's real keyring.
#include "CommandLineProcess.hpp"

#include <sys/mount.h>

#include <regex>
#include <thread>

#include "Vornhale/CommandLine/StorageCommand.hpp"
#include "core/config/KeychainSecretStore.hpp"
#include "core/config/RoomLayout.hpp"
#include "core/engine/RoomStatus.hpp"
#include "platform/Uuid.hpp"
#include "support/ApacheServer.hpp"
#include "support/ManualClock.hpp"
#include "support/OwnKeyPairItems.hpp"
#include "support/S3Server.hpp"
#include "storage-sftp/SFTPStorage.hpp"
#include "storage-sftp/SSHKeyPair.hpp"
#include "Vornhale/Model/StorageKeys.hpp"

namespace vornhale::testing {
namespace {

class StorageCommand : public CommandLineProcess {
protected:
    KeychainSecretStore keychain;
    // Ids of this run alone: other runs keep their items in the same keyring.
    std::string id = "S" + std::to_string(::getpid()) + "-" + Uuid::random().lowerText().substr(0, 8);
    bool keyring = std::getenv("VORNHALE_TEST_KEYRING") != nullptr;

    void TearDown() override {
        if (!keyring) return;
        for (const auto& name : keychain.names()) {
            if (name.starts_with(id)) keychain.setSecret(std::nullopt, name);
        }
    }

    // The child reaches the session's keyring through the same bus.
    RunOptions withBus(RunOptions options = {}) const {
        if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) options.env["DBUS_SESSION_BUS_ADDRESS"] = bus;
        return options;
    }
    Ran runWithBus(const std::vector<std::string>& words, RunOptions options = {}) {
        return run(words, withBus(std::move(options)));
    }

    ProviderEntry entryOf(const std::string& storage, ProviderKind kind, const std::string& name,
                          std::map<std::string, std::string> settings) const {
        ProviderConfig config;
        config.id = storage;
        config.kind = kind;
        config.name = name;
        config.settings = std::move(settings);
        return ProviderEntry(config, ProviderBilling::included);
    }

    void writeStatus(const std::string& room, const std::string& storage, std::int64_t stored, std::int64_t freed) {
        RoomStatus status;
        status.roomID = room;
        status.updatedAt = dateNow();
        status.pid = ::getpid();
        ProviderStatus held;
        held.storedBytes = stored;
        held.freedBytes = freed;
        status.providers[storage] = held;
        fs::create_directories(container / "Rooms" / room);
        std::ofstream(RoomLayout(container / "Rooms" / room).status()) << status.encode();
    }

    std::string configBytes() const { return readText(container / "config.json"); }
    // What a measuring of a WebDAV storage on a loopback port nobody listens on fails with.
    const std::string unreachable = "Could not connect to 127.0.0.1 port 1.";
    std::vector<std::string> itemsOf(const std::string& storage) const {
        std::vector<std::string> found;
        for (const auto& name : keychain.names()) {
            if (name.starts_with(storage + ".")) found.push_back(name);
        }
        return found;
    }
};

TEST_F(StorageCommand, ListingAndShowingSayWhatEachStorageIsAndHolds) {
    EXPECT_EQ(run({"storage"}).out, "No storage yet. Add some with: vornhale storage add <kind> <name> key=value\u2026\n");
    AppConfig config;
    config.providers.push_back(folderStorage("never", "Never", dir / "a")); // never measured
    ProviderEntry off = folderStorage("off", "Off", dir / "b");
    off.enabled = false;
    off.reserve = 10'000'000'000;
    off.probe = ProviderProbe({}, {}, 2'000'000, 4'500'000.7, 0.0129, dateNow() - std::chrono::hours(3));
    config.providers.push_back(off);
    ProviderEntry used = folderStorage("used", "Used", dir / "c");
    ProviderQuota quota;
    quota.total = 20'000'000;
    quota.free = 5'000'000;
    used.probe = ProviderProbe(quota, {}, 1'000'000, 3'000'000, 0.002, dateNow());
    config.providers.push_back(used);
    config.rooms.emplace_back("room-1", "Photos", MountKind::fskit, (home / "Photos").string(),
                              std::vector<std::string>{"used", "off"});
    config.rooms.emplace_back("room-2", "Music", MountKind::fskit, (home / "Music").string(),
                              std::vector<std::string>{"used"});
    writeConfig(config);
    writeStatus("room-1", "used", 7'000'000, 2'500'000);

    Ran ran = run({"storage"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out, "STORAGE  HOLDS  FREE      UP      DOWN  KIND\n"
                       "Never        \u2013     \u2013       \u2013         \u2013  Folder or disk\n"
                       "Off          \u2013     \u2013  2 MB/s  4.5 MB/s  Folder or disk\n"
                       "  Not in use: nothing new is sent here\n"
                       "Used      7 MB  5 MB  1 MB/s    3 MB/s  Folder or disk\n");
    ran = run({"storage", "show", "Never"});
    EXPECT_EQ(ran.out, "Never  Folder or disk\n"
                       "  use           on\n"
                       "  holds         0 bytes\n"
                       "  reserve       none\n"
                       "  path          " + (dir / "a").string() + "\n"
                       "  folders       none\n"
                       "  id            never\n");
    ran = run({"storage", "show", "off"});
    EXPECT_EQ(ran.out, "Off  Folder or disk\n"
                       "  use           off: nothing new is sent here\n"
                       "  holds         0 bytes\n"
                       "  speed         \u2191 2 MB/s \u2193 4.5 MB/s, 12 ms, measured 3 hr. ago\n"
                       "  reserve       10 GB Vornhale never fills\n"
                       "  path          " + (dir / "b").string() + "\n"
                       "  folders       Photos\n"
                       "  id            off\n");
    ran = run({"storage", "show", "Used"});
    EXPECT_EQ(ran.out, "Used  Folder or disk\n"
                       "  use           on\n"
                       "  holds         7 MB  \u00b7  2.5 MB of files are there and not on this computer\n"
                       "  room          5 MB free of 20 MB\n"
                       "  speed         \u2191 1 MB/s \u2193 3 MB/s, 2 ms, measured Just now\n"
                       "  reserve       none\n"
                       "  path          " + (dir / "c").string() + "\n"
                       "  folders       Photos, Music\n"
                       "  id            used\n");

    struct Case {
        std::vector<std::string> words;
        int code;
        std::string message;
    };
    for (const auto& c : std::vector<Case>{
             {{"storage", "list"}, 64, "Usage: vornhale storage [show|add|set|signin|key|test|rm]"},
             {{"providers", "show"}, 64, "Name a storage."},
             {{"storage", "show", "Used", "Off"}, 64, "Usage: vornhale storage show <storage>"},
             {{"storage", "show", "Nope"}, 1, "There is no storage named Nope."},
             {{"storage", "test", "a", "b"}, 64, "Usage: vornhale storage test <storage>"},
             {{"storage", "rm", "a", "b"}, 64, "Usage: vornhale storage rm <storage>"},
             {{"storage", "key", "x"}, 64, "Usage: vornhale storage key"},
             {{"storage", "signin", "a", "b"}, 64, "Usage: vornhale storage signin <storage>"},
             {{"storage", "signin", "Used"}, 1,
              "Used is not signed in to through the browser; change how it is reached with vornhale storage set."},
             {{"storage", "rm", "Used"}, 1,
              "Used holds 2.5 MB of files that are not on this computer. Bring them back or remove the folders that "
              "use it first."},
         }) {
        ran = run(c.words);
        EXPECT_EQ(ran.code, c.code) << c.message;
        EXPECT_EQ(ran.err, "vornhale: " + c.message + "\n");
    }
}

TEST_F(StorageCommand, AddMeasuresAFolderAndStoresARelativePathAbsolute) {
    // A small disk of its own, so that the room the test measures is known.
    const auto disk = dir / "disk";
    fs::create_directories(disk);
    ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=20m"), 0) << std::strerror(errno);
    fs::create_directories(disk / "backup");
    Ran ran = run({"storage", "add", "folder", "Backup", "path=backup"}, {.cwd = disk});
    const AppConfig config = readConfig();
    EXPECT_EQ(::umount(disk.c_str()), 0);
    ASSERT_EQ(ran.code, 0) << ran.err;
    EXPECT_TRUE(std::regex_match(ran.out, std::regex("Testing Backup\u2026\nAdded Backup\\. \u2191 [0-9.]+ [KMG]?B/s "
                                                     "\u2193 [0-9.]+ [KMG]?B/s  \u00b7  21 MB free\n")))
        << ran.out;
    ASSERT_EQ(config.providers.size(), 1u);
    const ProviderEntry& entry = config.providers[0];
    EXPECT_EQ(entry.config.kind, ProviderKind::localFolder);
    EXPECT_EQ(entry.config.settings.at("path"), (disk / "backup").string());
    EXPECT_TRUE(entry.enabled);
    EXPECT_EQ(entry.billing, ProviderBilling::included);
    ASSERT_TRUE(entry.probe);
    EXPECT_EQ(entry.probe->quota.total, 20 * 1024 * 1024);
    EXPECT_GT(entry.probe->uploadSpeed, 0);
    EXPECT_LT(std::chrono::abs(entry.addedAt - dateNow()), std::chrono::minutes(1));
    EXPECT_TRUE(Uuid::parse(entry.config.id));

    ran = run({"storage", "add", "folder", "Backup", "path=" + (dir / "other").string()});
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.err, "vornhale: There is a storage named Backup already.\n");
    EXPECT_EQ(readConfig().providers.size(), 1u);
}

TEST_F(StorageCommand, AddMeasuresAnS3BucketAndAWebDAVFolderOnTheirServersAndKeepsTheirSecretsInTheKeyring) {
    VORNHALE_REQUIRE_PEER(keyring, "a gnome-keyring in the D-Bus session (run under scripts/with-services)");
    const S3Server* s3 = S3Server::get();
    VORNHALE_REQUIRE_S3(s3);
    const ApacheServer* apache = ApacheServer::get();
    VORNHALE_REQUIRE_APACHE(apache);
    writeConfig(AppConfig{});
    const auto added = [this](const std::string& name) -> std::optional<ProviderEntry> {
        for (const auto& entry : readConfig().providers)
            if (entry.config.name == name) return entry;
        return std::nullopt;
    };
    std::vector<std::string> created;

    std::vector<std::string> words = {"storage", "add", "s3", "Bucket"};
    // Another endpoint than AWS's is reached path style without being told.
    for (const auto& [key, value] : s3->pathStyleSettings(S3Server::uniquePrefix("command")))
        if (key != "pathStyle") words.push_back(key + "=" + value);
    words.push_back("accessKeyID=" + s3->accessKey);
    words.push_back("secretAccessKey=-");
    Ran ran = runWithBus(words, {.input = s3->secretKey + "\n"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out.rfind("Testing Bucket\u2026\nAdded Bucket. \u2191 ", 0), 0u) << ran.out;
    const auto bucket = added("Bucket");
    ASSERT_TRUE(bucket);
    created.push_back(bucket->config.id);
    EXPECT_EQ(bucket->config.kind, ProviderKind::s3);
    EXPECT_TRUE(bucket->probe);
    EXPECT_EQ(keychain.secret(bucket->config.id + ".secretAccessKey"), s3->secretKey);
    EXPECT_EQ(configBytes().find(s3->secretKey), std::string::npos) << "the secret stays out of config.json";

    const std::string folder = apache->url + ApacheServer::uniqueFolder("/basic/");
    const std::vector<std::string> dav = {"storage", "add", "webdav", "Dav", "url=" + folder,
                                          "username=" + apache->user, "password=-"};
    // A wrong password is the server's refusal, and nothing is added.
    const std::string before = configBytes();
    ran = runWithBus(dav, {.input = std::string("not-the-password\n")});
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.err.find("not-the-password"), std::string::npos) << ran.err;
    EXPECT_EQ(configBytes(), before);
    ran = runWithBus(dav, {.input = apache->password + "\n"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out.rfind("Testing Dav\u2026\nAdded Dav. \u2191 ", 0), 0u) << ran.out;
    const auto davEntry = added("Dav");
    ASSERT_TRUE(davEntry);
    created.push_back(davEntry->config.id);
    EXPECT_EQ(davEntry->config.kind, ProviderKind::webdav);
    EXPECT_TRUE(davEntry->probe);
    EXPECT_EQ(keychain.secret(davEntry->config.id + ".password"), apache->password);

    ran = runWithBus({"storage", "test", "Dav"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    for (const auto& storage : created)
        for (const auto& name : itemsOf(storage)) keychain.setSecret(std::nullopt, name);
}

TEST_F(StorageCommand, TestMeasuresAgainAndAFailedTestKeepsTheProbe) {
    AppConfig config;
    config.providers.push_back(folderStorage("disk", "Disk", dir / "disk"));
    writeConfig(config);
    Ran ran = run({"storage", "test", "Disk"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out.rfind("Testing Disk\u2026\n\u2191 ", 0), 0u) << ran.out;
    const auto probe = readConfig().providers.at(0).probe;
    ASSERT_TRUE(probe);
    fs::remove_all(dir / "disk");
    ran = run({"storage", "test", "Disk"});
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.out, "Testing Disk\u2026\n");
    EXPECT_EQ(ran.err.rfind("vornhale: ", 0), 0u);
    EXPECT_EQ(readConfig().providers.at(0).probe, probe);
}

TEST_F(StorageCommand, UsageFailuresOfTheOtherKindsWordForWord) {
    const std::string usage =
        "Usage: vornhale storage add <kind> <name> key=value\u2026   or: vornhale storage add google|onedrive";
    struct Case {
        std::vector<std::string> words;
        std::string message;
        std::optional<std::string> input{};
    };
    const std::vector<Case> cases = {
        {{}, usage},
        {{"s3"}, usage},
        {{"s3", "A", "B"}, usage},
        {{"ftp", "A"}, "Kinds are: s3, webdav, sftp, folder, google, onedrive."},
        {{"s3", "A"}, "S3-compatible needs bucket, accessKeyID, secretAccessKey."},
        {{"s3", "A", "secretAccessKey=x", "region=eu"}, "S3-compatible needs bucket, accessKeyID."},
        {{"webdav", "A", "host=x"}, "WebDAV has no setting host; its keys are: url username password"},
        {{"sftp", "A"}, "SSH server needs host."},
        {{"s3", "A", "accessKeyID=-", "secretAccessKey=-"}, "Only one secret can come from standard input.",
         std::string("one\ntwo\n")},
        {{"s3", "A", "bucket=b", "--vornhale-key"}, "--vornhale-key is for SSH servers."},
        {{"sftp", "A", "host=h", "password=pw", "--vornhale-key"},
         "--vornhale-key signs in with Vornhale's key, not a password or a key of yours."},
        {{"google", "Me"}, "A drive takes no name or settings: it is named after the account you sign in with."},
        {{"onedrive", "x=y"}, "A drive takes no name or settings: it is named after the account you sign in with."},
        {{"s3", "A", "bucket=b", "accessKeyID=@/nonexistent/file", "secretAccessKey=s"},
         "Could not read /nonexistent/file for accessKeyID: No such file or directory. Vornhale's sandbox keeps it "
         "out of most places; give it as - instead."},
    };
    writeConfig(AppConfig{});
    const std::string before = configBytes();
    for (const auto& c : cases) {
        std::vector<std::string> words = {"storage", "add"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        const Ran ran = runWithBus(words, {.input = c.input});
        EXPECT_EQ(ran.code, c.message.rfind("Could not read", 0) == 0 ? 1 : 64) << c.message;
        EXPECT_EQ(ran.err, "vornhale: " + c.message + "\n");
        EXPECT_EQ(ran.out, "");
        EXPECT_EQ(configBytes(), before);
    }
}

TEST_F(StorageCommand, AMeasuringThatFailsLeavesConfigurationAndKeyringAsTheyWere) {
    VORNHALE_REQUIRE_PEER(keyring, "a gnome-keyring in the D-Bus session (run under scripts/with-services)");
    writeConfig(AppConfig{});
    const std::string before = configBytes();
    Ran ran = runWithBus({"storage", "add", "webdav", "Dav", "url=https://me:hunter2@127.0.0.1:1/files",
                          "password=-"},
                         {.input = std::string("typed-secret\n")});
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.out, "Testing Dav\u2026\n");
    EXPECT_EQ(ran.err.rfind("vornhale: " + unreachable, 0), 0u) << ran.err;
    EXPECT_EQ(ran.err.find("hunter2"), std::string::npos) << "the URL's password is never shown";
    EXPECT_EQ(configBytes(), before);
    // Other tests keep items of their own in the keyring meanwhile: none holds this secret.
    for (const auto& name : keychain.names()) {
        if (name.ends_with(".password")) {
            EXPECT_NE(keychain.secret(name), "typed-secret") << name;
        }
    }

    // Paused: the measuring refuses before the storage is reached.
    AppConfig paused;
    paused.paused = true;
    writeConfig(paused);
    const std::string pausedBytes = configBytes();
    ran = runWithBus({"storage", "add", "folder", "Disk", "path=" + (dir / "disk").string()});
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.err, "vornhale: Vornhale\u2019s network operations are paused. Resume them in Vornhale and try again.\n");
    EXPECT_EQ(configBytes(), pausedBytes);
}

TEST_F(StorageCommand, ShowReadsSecretsOnlyToSayTheyAreKeptAndNeverShowsAPasswordInAURL) {
    VORNHALE_REQUIRE_PEER(keyring, "a gnome-keyring in the D-Bus session (run under scripts/with-services)");
    AppConfig config;
    config.providers.push_back(entryOf(id, ProviderKind::webdav, "Dav",
                                       {{"url", "https://me:hunter2@dav.example/files"}, {"username", ""}}));
    config.providers.push_back(entryOf(id + "-s3", ProviderKind::s3, "Bucket", {{"bucket", "b"}, {"region", "eu"}}));
    writeConfig(config);
    keychain.setSecret("kept-password", id + ".password");
    keychain.setSecret("AKIA", id + "-s3.accessKeyID");
    Ran ran = runWithBus({"storage", "show", "Dav"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_NE(ran.out.find("  url           https://me@dav.example/files\n"), std::string::npos) << ran.out;
    EXPECT_NE(ran.out.find("  password      (kept in the keyring)\n"), std::string::npos);
    EXPECT_EQ(ran.out.find("username"), std::string::npos);
    EXPECT_EQ(ran.out.find("hunter2"), std::string::npos);
    ran = runWithBus({"storage", "show", "Bucket"});
    EXPECT_EQ(ran.out, "Bucket  S3-compatible\n"
                       "  use           on\n"
                       "  holds         0 bytes\n"
                       "  reserve       none\n"
                       "  region        eu\n"
                       "  bucket        b\n"
                       "  accessKeyID   (kept in the keyring)\n"
                       "  folders       none\n"
                       "  id            " + id + "-s3\n");
    // Without the keyring the secret's line is left out.
    ran = run({"storage", "show", "Bucket"}, {.unset = {"DBUS_SESSION_BUS_ADDRESS"}});
    EXPECT_EQ(ran.out.find("accessKeyID"), std::string::npos);
}

TEST_F(StorageCommand, SetChangesUseNameAndReserveAndRefusesWhatItCannot) {
    VORNHALE_REQUIRE_PEER(keyring, "a gnome-keyring in the D-Bus session (run under scripts/with-services)");
    AppConfig config;
    config.providers.push_back(folderStorage("disk", "Disk", dir / "disk"));
    config.providers.push_back(folderStorage("other", "Other", dir / "other"));
    config.providers.push_back(entryOf(id, ProviderKind::webdav, "Dav", {{"url", "https://127.0.0.1:1"}}));
    config.providers.push_back(entryOf("drive", ProviderKind::googleDrive, "me@example.com", {}));
    config.rooms.emplace_back("room-1", "Photos", MountKind::fskit, (home / "Photos").string(),
                              std::vector<std::string>{"disk"});
    writeConfig(config);
    keychain.setSecret("kept", id + ".password");

    Ran ran = runWithBus({"storage", "set", "Disk", "use=off", "reserve=10GB"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out.rfind("Disk  Folder or disk\n  use           off: nothing new is sent here\n", 0), 0u) << ran.out;
    EXPECT_NE(ran.out.find("  reserve       10 GB Vornhale never fills\n"), std::string::npos);
    ProviderEntry disk = *readConfig().provider("disk");
    EXPECT_FALSE(disk.enabled);
    EXPECT_EQ(disk.reserve, 10'000'000'000);
    const std::string once = configBytes();
    ran = runWithBus({"storage", "set", "Disk", "use=off", "reserve=10 GB"});
    EXPECT_EQ(ran.out, "Nothing changed.\n");
    EXPECT_EQ(configBytes(), once);
    ran = runWithBus({"storage", "set", "Disk", "name=\t Archive "});
    EXPECT_EQ(ran.code, 0);
    EXPECT_EQ(readConfig().provider("disk")->config.name, "Archive");

    // A changed path is measured before it is saved.
    ran = runWithBus({"storage", "set", "Archive", "path=moved"}, {.cwd = dir.path()});
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.out, "Testing Archive\u2026\n");
    EXPECT_EQ(readConfig().provider("disk")->config.settings.at("path"), (dir / "disk").string());
    fs::create_directories(dir / "moved");
    ran = runWithBus({"storage", "set", "Archive", "path=moved"}, {.cwd = dir.path()});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out.rfind("Testing Archive\u2026\nSaved. \u2191 ", 0), 0u) << ran.out;
    disk = *readConfig().provider("disk");
    EXPECT_EQ(disk.config.settings.at("path"), (dir / "moved").string());
    EXPECT_TRUE(disk.probe);
    EXPECT_EQ(disk.reserve, 10'000'000'000);

    struct Case {
        std::vector<std::string> words;
        int code;
        std::string message;
        bool opening = false; // the error only opens with the message (curl adds its timing)
    };
    const std::string usage =
        "Usage: vornhale storage set <storage> key=value\u2026  (keys: name use reserve, and the keys of its kind)";
    const std::string before = configBytes();
    for (const auto& c : std::vector<Case>{
             {{"Archive"}, 64, usage},
             {{"Archive", "Other", "use=on"}, 64, usage},
             {{"Archive", "name=  "}, 64, "A storage needs a name."},
             {{"Archive", "name=Other"}, 1, "There is a storage named Other already."},
             {{"Archive", "use=sometimes"}, 64, "use is on or off, not sometimes."},
             {{"Archive", "reserve=10GiB"}, 64, "reserve is a size such as 50GB, not 10GiB."},
             {{"Archive", "colour=red"}, 64, "Folder or disk has no setting colour; its keys are: path"},
             {{"Archive", "--vornhale-key"}, 64, "--vornhale-key is for SSH servers."},
             {{"me@example.com", "use=off", "folder=x"}, 64,
              "Google Drive is reached through its sign-in: vornhale storage signin \"me@example.com\""},
             {{"Dav", "password="}, 1, unreachable, true},
         }) {
        std::vector<std::string> words = {"storage", "set"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        ran = runWithBus(words);
        EXPECT_EQ(ran.code, c.code) << c.message;
        if (c.opening)
            EXPECT_EQ(ran.err.rfind("vornhale: " + c.message, 0), 0u) << ran.err;
        else
            EXPECT_EQ(ran.err, "vornhale: " + c.message + "\n");
        EXPECT_EQ(configBytes(), before) << c.message;
    }
    // The secret to delete stays while the measuring failed.
    EXPECT_EQ(keychain.secret(id + ".password"), "kept");
}

TEST_F(StorageCommand, RemovingTakesTheStorageOutOfEveryFolderAndTheKeyring) {
    VORNHALE_REQUIRE_PEER(keyring, "a gnome-keyring in the D-Bus session (run under scripts/with-services)");
    AppConfig config;
    config.providers.push_back(folderStorage(id, "Disk", dir / "disk"));
    config.providers.push_back(folderStorage("kept", "Kept", dir / "kept"));
    config.rooms.emplace_back("room-1", "Photos", MountKind::fskit, (home / "Photos").string(),
                              std::vector<std::string>{id, "kept"});
    config.rooms.emplace_back("room-2", "Music", MountKind::fskit, (home / "Music").string(),
                              std::vector<std::string>{id});
    writeConfig(config);
    keychain.setSecret("token", id + ".token");
    writeStatus("room-1", id, 4'000'000, 1'000'000);
    Ran ran = runWithBus({"storage", "rm", "Disk"});
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.err,
              "vornhale: Disk holds 1 MB of files that are not on this computer. Bring them back or remove the "
              "folders that use it first.\n");
    EXPECT_EQ(readConfig().providers.size(), 2u);
    EXPECT_EQ(itemsOf(id).size(), 1u);

    writeStatus("room-1", id, 5'000'000, 0);
    ran = runWithBus({"storage", "remove", id});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out, "Removed Disk.\n");
    const AppConfig after = readConfig();
    ASSERT_EQ(after.providers.size(), 1u);
    EXPECT_EQ(after.providers[0].config.id, "kept");
    EXPECT_EQ(after.room("room-1")->providerIDs, std::vector<std::string>{"kept"});
    EXPECT_TRUE(after.room("room-2")->providerIDs.empty());
    EXPECT_TRUE(itemsOf(id).empty());
}

TEST_F(StorageCommand, ASecretAtATerminalIsReadWithoutEchoAndTheTerminalIsLeftAsItWas) {
    writeConfig(AppConfig{});
    const std::string before = configBytes();
    const std::vector<std::string> words = {"storage", "add", "webdav", "Dav", "url=https://127.0.0.1:1/files",
                                            "password=-"};
    Ran ran = runWithBus(words, {.terminal = true, .typed = "typed-secret\n", .typeAfter = "password: "});
    EXPECT_EQ(ran.code, 1);
    EXPECT_NE(ran.out.find("password: "), std::string::npos) << ran.out;
    EXPECT_EQ(ran.out.find("typed-secret"), std::string::npos) << ran.out;
    EXPECT_NE(ran.out.find("Testing Dav\u2026"), std::string::npos) << ran.out;
    EXPECT_EQ(ran.err.rfind("vornhale: " + unreachable, 0), 0u) << ran.err;
    EXPECT_TRUE(ran.echoing);

    // Ended while it waits for the secret, the program still gives the terminal its echo back.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        ran = runWithBus(words, {.terminal = true, .typeAfter = "password: ", .signal = signal});
        EXPECT_EQ(ran.code, 128 + signal) << signal;
        EXPECT_TRUE(ran.echoing) << signal;
    }
    EXPECT_EQ(configBytes(), before);
}

TEST_F(StorageCommand, ASecretTypedInlineLeavesTheProcessListWhileAnotherIsAwaited) {
    writeConfig(AppConfig{});
    const std::string inline_ = "AKIA-INLINE-" + id;
    int input[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    const std::string path = program();
    std::vector<std::string> words = {path,      "storage",           "add", "s3", "Bucket", "bucket=b",
                                      "accessKeyID=" + inline_, "secretAccessKey=-"};
    const pid_t child =
        spawnQuietly(words, {"VORNHALE_CONTAINER=" + container.string(), "HOME=" + home.string()}, input[0]);
    ::close(input[0]);
    const auto commandLine = [&] {
        std::ifstream in("/proc/" + std::to_string(child) + "/cmdline", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // The program reads standard input for the second secret, which has not come: by then
    // the first is gone from its arguments.
    const bool hidden = eventually([&] {
        const std::string text = commandLine();
        return text.find("secretAccessKey=-") != std::string::npos && text.find(inline_) == std::string::npos;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string waiting = commandLine();
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the program did not wait for standard input";
    [[maybe_unused]] const auto wrote = ::write(input[1], "secret\n", 7);
    ::close(input[1]);
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(hidden) << waiting;
    EXPECT_EQ(waiting.find(inline_), std::string::npos);
    EXPECT_NE(waiting.find("accessKeyID="), std::string::npos);
    EXPECT_EQ(WEXITSTATUS(status), 1); // this build cannot use S3 storage
}

// A key made by ssh-keygen, with the fingerprint ssh-keygen -l gives for it.
const std::string sshKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBviUhrgWVkNo4Kxnx7Yc9BxlUGGL0qC7srhxy5lB1i+ bench";
const std::string sshFingerprint = "SHA256:gJ34BXQh/17LTl2ZSOffE4LcGPIExlCqaWnBMUXqYvQ";

TEST_F(StorageCommand, AnSSHServerShowsItsPinnedKeyAndHowItSignsIn) {
    AppConfig config;
    config.providers.push_back(entryOf(id, ProviderKind::sftp, "Server",
                                       {{"host", "files.example"}, {"hostKey", sshKey}, {"publicKey", sshKey + "\n"}}));
    config.providers.push_back(entryOf(id + "-limitless", ProviderKind::sftp, "Open",
                                       {{"host", "h"}, {"hostKey", "ssh-ed25519 notbase64"}, {"publicKey", sshKey},
                                        {"keyLimited", "false"}}));
    writeConfig(config);
    if (keyring) keychain.setSecret("-----BEGIN-----", id + ".privateKey");
    Ran ran = runWithBus({"storage", "show", "Server"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_NE(ran.out.find("  host          files.example\n"), std::string::npos) << ran.out;
    EXPECT_EQ(ran.out.find("privateKey"), std::string::npos) << ran.out;
    EXPECT_NE(ran.out.find("  server key    " + sshFingerprint + "\n"), std::string::npos) << ran.out;
    EXPECT_NE(ran.out.find("  signs in      with Vornhale's key " + sshFingerprint + "\n"
                           "                restrict,command=\"internal-sftp\" " + sshKey + "\n"),
              std::string::npos)
        << ran.out;
    ran = runWithBus({"storage", "show", "Open"});
    EXPECT_EQ(ran.out.find("server key"), std::string::npos) << ran.out;
    EXPECT_NE(ran.out.find("                " + sshKey + "\n"), std::string::npos) << ran.out;
}

TEST_F(StorageCommand, AKeyringThatCannotBeReachedIsTheKeyCommandsErrorAndChangesNothing) {
    AppConfig config;
    config.providers.push_back(entryOf("drive", ProviderKind::oneDrive, "me@example.com", {{"account", "me"}}));
    writeConfig(config);
    const std::string before = configBytes();
    const RunOptions noBus{.env = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()}}};
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"storage", "key"},
          std::vector<std::string>{"storage", "add", "sftp", "Server", "host=127.0.0.1", "--vornhale-key"}}) {
        const Ran ran = run(words, noBus);
        EXPECT_EQ(ran.code, 1) << ran.err;
        EXPECT_TRUE(ran.err.starts_with("vornhale: ")) << ran.err;
        EXPECT_EQ(ran.out, "");
    }
    EXPECT_EQ(configBytes(), before);
    EXPECT_NE(run({"storage", "show", "drive"}).out.find("  account       me\n"), std::string::npos);
    const Ran extra = run({"storage", "key", "more"});
    EXPECT_EQ(extra.code, 64);
    EXPECT_EQ(extra.err, "vornhale: Usage: vornhale storage key\n");
}

// The application's own key through the program, in the keyring that the test holds alone.
class OwnKeyCommand : public StorageCommand {
protected:
    void SetUp() override {
        VORNHALE_REQUIRE_PEER(keyring, "a gnome-keyring in the D-Bus session (run under scripts/with-services)");
        StorageCommand::SetUp();
        items.emplace();
    }
    void TearDown() override {
        items.reset();
        StorageCommand::TearDown();
    }
    std::string fingerprintOf(const std::string& publicLine) {
        writeText(dir / "key.pub", publicLine + "\n");
        std::istringstream listed(tool("ssh-keygen -l -E sha256 -f " + shellQuote((dir / "key.pub").string())));
        std::string bits, fingerprint;
        listed >> bits >> fingerprint;
        return fingerprint;
    }
    std::optional<OwnKeyPairItems> items;
};

TEST_F(OwnKeyCommand, KeyMakesThePairOnFirstUseAndPrintsTheSameKeyOnEveryRun) {
    items->clear();
    const Ran first = runWithBus({"storage", "key"});
    ASSERT_EQ(first.code, 0) << first.err;
    const auto privateKey = items->privateKey();
    const auto publicKey = items->publicKey();
    ASSERT_TRUE(privateKey && publicKey) << "the program stored no pair";
    EXPECT_TRUE(publicKey->starts_with("ssh-ed25519 ")) << *publicKey;
    EXPECT_TRUE(publicKey->ends_with(" " + sshKeyComment())) << *publicKey;
    EXPECT_TRUE(SSHKeyPair::isUsable(*privateKey));
    const std::string line = "restrict,command=\"internal-sftp\" " + *publicKey;
    const std::string install = "mkdir -p ~/.ssh && chmod 700 ~/.ssh && printf '\\n%s\\n' '" + line +
                                "' >> ~/.ssh/authorized_keys && chmod 600 ~/.ssh/authorized_keys";
    EXPECT_EQ(first.out, "Vornhale's SSH key on this computer " + fingerprintOf(*publicKey) +
                             "\nAdd this line to ~/.ssh/authorized_keys on the server (it allows file transfer only):\n\n" +
                             line + "\n\nor run this on the server:\n\n" + install +
                             "\n\nThen: vornhale storage add sftp <name> host=\u2026 --vornhale-key\n");
    EXPECT_EQ(first.err, "");

    const Ran again = runWithBus({"storage", "key"});
    EXPECT_EQ(again.out, first.out) << "a later run finds the same pair";
    EXPECT_EQ(items->privateKey(), privateKey);

    // The printed command, run by a shell in a home of its own, installs the printed line.
    const fs::path serverHome = dir / "server-home";
    fs::create_directories(serverHome);
    const auto installed = vornhale::testing::run("HOME=" + shellQuote(serverHome.string()) + " sh -c " + shellQuote(install));
    EXPECT_EQ(installed.exitCode, 0) << installed.output;
    EXPECT_EQ(readText(serverHome / ".ssh/authorized_keys"), "\n" + line + "\n");
    EXPECT_EQ(fs::status(serverHome / ".ssh/authorized_keys").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(OwnKeyCommand, AnSSHServerAddedWithVornhalesKeySignsInWithItAndPinsTheServersKey) {
    VORNHALE_REQUIRE_SSHD();
    SFTPStorage server;
    const Ran key = runWithBus({"storage", "key"});
    ASSERT_EQ(key.code, 0) << key.err;
    const std::string publicKey = items->publicKey().value_or("");
    const std::string privateKey = items->privateKey().value_or("");
    server.sshd().authorizeKey(server.sshd().keyUser(), SSHKeyPair::authorizedKeysLine(publicKey, true));
    writeConfig(AppConfig{});
    const std::string port = std::to_string(server.sshd().port());
    const std::vector<std::string> add = {"storage",   "add", "sftp", "Server", "host=127.0.0.1", "port=" + port,
                                          "username=" + server.sshd().keyUser(), "path=" + server.folder().string()};

    std::vector<std::string> withPassword = add;
    withPassword.insert(withPassword.end(), {"password=pw", "--vornhale-key"});
    Ran ran = runWithBus(withPassword);
    EXPECT_EQ(ran.code, 64);
    EXPECT_EQ(ran.err, "vornhale: --vornhale-key signs in with Vornhale's key, not a password or a key of yours.\n");
    EXPECT_TRUE(readConfig().providers.empty());

    std::vector<std::string> withOwnKey = add;
    withOwnKey.push_back("--vornhale-key");
    const auto from = server.sshd().log().size();
    ran = runWithBus(withOwnKey);
    ASSERT_EQ(ran.code, 0) << ran.err;
    const AppConfig saved = readConfig();
    ASSERT_EQ(saved.providers.size(), 1u);
    const ProviderConfig& config = saved.providers.front().config;
    id = config.id; // the keyring items go with the test
    EXPECT_EQ(config.settings.at("publicKey"), publicKey);
    EXPECT_EQ(keychain.secret(config.secretName("privateKey")), privateKey);
    EXPECT_EQ(itemsOf(config.id), std::vector<std::string>{config.id + ".privateKey"});
    EXPECT_EQ(configBytes().find("PRIVATE KEY"), std::string::npos);
    const std::string hostKey = config.settings.at("hostKey");
    const std::string type = hostKey.substr(0, hostKey.find(' '));
    const auto scanned = tool("ssh-keyscan -t " + type + " -p " + port + " 127.0.0.1 2>/dev/null");
    EXPECT_NE(scanned.find(" " + hostKey), std::string::npos) << scanned;
    const std::string pinned = fingerprintOf(hostKey);
    const std::string head = "Testing Server\u2026\nServer key pinned: " + pinned + "\nAdded Server. \u2191 ";
    EXPECT_TRUE(ran.out.starts_with(head) && ran.out.find(" \u2193 ", head.size()) != std::string::npos &&
                ran.out.ends_with("\n") && std::count(ran.out.begin(), ran.out.end(), '\n') == 3)
        << ran.out;
    EXPECT_NE(server.sshd().log().find("Accepted publickey for " + server.sshd().keyUser(), from), std::string::npos);

    ran = runWithBus({"storage", "show", "Server"});
    EXPECT_NE(ran.out.find("  server key    " + pinned + "\n"), std::string::npos) << ran.out;
    EXPECT_NE(ran.out.find("  signs in      with Vornhale's key " + fingerprintOf(publicKey) + "\n"
                           "                restrict,command=\"internal-sftp\" " + publicKey + "\n"),
              std::string::npos)
        << ran.out;
    EXPECT_EQ(ran.out.find("privateKey"), std::string::npos) << ran.out;

    // Changed to Vornhale's key again: measured with the pinned key, nothing else changes.
    ran = runWithBus({"storage", "set", "Server", "--vornhale-key"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_NE(ran.out.find("Saved. "), std::string::npos) << ran.out;
    EXPECT_NE(ran.out.find("Server key: " + pinned + "\n"), std::string::npos) << ran.out;
    EXPECT_EQ(readConfig().providers.front().config.settings, config.settings);
    ran = runWithBus({"storage", "set", "Server", "privateKey=x", "--vornhale-key"});
    EXPECT_EQ(ran.code, 64);
    EXPECT_EQ(ran.err, "vornhale: --vornhale-key signs in with Vornhale's key, not a password or a key of yours.\n");

    // Another port setting is another server to the pin: its key is asked for once and saved.
    const auto beforeMove = server.sshd().log().size();
    ran = runWithBus({"storage", "set", "Server", "port=+" + port});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_NE(ran.out.find("Server key: " + pinned + "\n"), std::string::npos) << ran.out;
    const std::string log = server.sshd().log().substr(beforeMove);
    const auto count = [&](const std::string& what) {
        std::size_t n = 0;
        for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("Connection from ") - count("Accepted publickey for "), 1u) << log;
    const ProviderConfig moved = readConfig().providers.front().config;
    EXPECT_EQ(moved.settings.at("port"), "+" + port);
    EXPECT_EQ(moved.settings.at("hostKey"), hostKey);
}

TEST_F(OwnKeyCommand, SwitchingBetweenVornhalesKeyAndTheUsersDropsTheOldSecretsOnlyOnceTheServerTookTheNew) {
    VORNHALE_REQUIRE_SSHD();
    SFTPStorage server;
    AppConfig config;
    ProviderConfig stored = server.config(server.folder().string());
    stored.id = id;
    stored.name = "Server";
    config.providers.emplace_back(stored, ProviderBilling::included);
    writeConfig(config);
    keychain.setSecret("an-old-password", stored.secretName("password"));
    keychain.setSecret("an-old-passphrase", stored.secretName("passphrase"));
    const std::vector<std::string> before = itemsOf(id);
    const std::string configBefore = configBytes();

    // Vornhale's key is not on the server yet: the measuring fails and nothing changes.
    const Ran refused = runWithBus({"storage", "set", "Server", "--vornhale-key"});
    EXPECT_EQ(refused.code, 1) << refused.out;
    EXPECT_EQ(refused.out, "Testing Server\u2026\n");
    EXPECT_EQ(configBytes(), configBefore);
    EXPECT_EQ(itemsOf(id), before);
    EXPECT_EQ(keychain.secret(stored.secretName("password")), "an-old-password");

    const std::string publicKey = items->publicKey().value_or("");
    ASSERT_FALSE(publicKey.empty()) << "the failed run made no pair";
    server.sshd().authorizeKey(server.sshd().keyUser(), SSHKeyPair::authorizedKeysLine(publicKey, true));
    Ran ran = runWithBus({"storage", "set", "Server", "--vornhale-key"});
    ASSERT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(itemsOf(id), std::vector<std::string>{id + ".privateKey"});
    EXPECT_EQ(keychain.secret(stored.secretName("privateKey")), items->privateKey());
    StorageSettings expected = stored.settings;
    expected["publicKey"] = publicKey;
    EXPECT_EQ(readConfig().providers.front().config.settings, expected);

    // Back to the user's own key: Vornhale's line leaves the settings, its key the keyring.
    writeText(dir / "mine", server.privateKey());
    ran = runWithBus({"storage", "set", "Server", "privateKey=@" + (dir / "mine").string()});
    ASSERT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(readConfig().providers.front().config.settings, stored.settings);
    EXPECT_EQ(keychain.secret(stored.secretName("privateKey")), server.privateKey());
    ran = runWithBus({"storage", "show", "Server"});
    EXPECT_EQ(ran.out.find("signs in"), std::string::npos) << ran.out;
    EXPECT_NE(ran.out.find("  privateKey    (kept in the keyring)\n"), std::string::npos) << ran.out;
}

TEST(StorageSettings, SecretsFromFilesKeepOrLoseTheirLineBreaksByField) {
    TempDir dir("vornhale-settings");
    writeText(dir / "password", "pw with space\n");
    writeText(dir / "key", "-----BEGIN KEY-----\nabc\n-----END KEY-----\n");
    writeText(dir / "bare", "no newline");
    const auto read = CommandLineInterface::readSettings(
        {{"host", "  example.org \n"},
         {"password", "@" + (dir / "password").string()},
         {"privateKey", "@" + (dir / "key").string()},
         {"passphrase", "@" + (dir / "bare").string()},
         {"port", "22"},
         {"port", "2222"}},
        ProviderKindInfo::info(ProviderKind::sftp));
    EXPECT_EQ(read.settings, (std::map<std::string, std::string>{{"host", "example.org"}, {"port", "2222"}}));
    EXPECT_EQ(read.secrets, (std::map<std::string, std::string>{
                                {"password", "pw with space"},
                                {"privateKey", "-----BEGIN KEY-----\nabc\n-----END KEY-----\n"},
                                {"passphrase", "no newline"}}));
}

TEST(StorageSettings, APasswordInAURLIsDropped) {
    struct Case {
        std::string given, kept;
    };
    for (const auto& c : std::vector<Case>{
             {"https://me:hunter2@dav.example/files", "https://me@dav.example/files"},
             {"https://:pw@dav.example", "https://@dav.example"},
             {"https://me@dav.example/a:b@c", "https://me@dav.example/a:b@c"},
             {"https://dav.example:8443/x", "https://dav.example:8443/x"},
             {"https://me:p%40ss@host:8443/", "https://me@host:8443/"},
             {"dav.example", "dav.example"},
         })
        EXPECT_EQ(CommandLineInterface::withoutURLPassword(c.given), c.kept) << c.given;
    const auto read = CommandLineInterface::readSettings({{"url", "https://u:secret@h/"}},
                                                         ProviderKindInfo::info(ProviderKind::webdav));
    EXPECT_EQ(read.settings.at("url"), "https://u@h/");
}

} // namespace
} // namespace vornhale::testing
