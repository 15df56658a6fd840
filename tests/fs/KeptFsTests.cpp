// A kept folder served by the vornhale-fs program, its engine running in that process.

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "core/config/FileLock.hpp"
#include "core/config/KeychainSecretStore.hpp"
#include "fs/VornhaleFileSystem.hpp"
#include "fs/KeptFs.hpp"
#include "support/ApacheServer.hpp"
#include "support/FakeDrives.hpp"
#include "support/S3Server.hpp"
#include "storage-sftp/SFTPStorage.hpp"

namespace vornhale::testing {
namespace {

class KeptFsTest : public ::testing::Test {
protected:
    void SetUp() override { VORNHALE_REQUIRE_FUSE(); }

    KeptFsFolder folder;
};

TEST_F(KeptFsTest, TheRecordFollowsEveryChangeWhileItIsReadBeside) {
    auto process = folder.serve();
    ASSERT_TRUE(isMountedAt(folder.place));
    // Every step is read back from the record by another program, as the application does.
    for (int i = 0; i < 6; ++i) {
        const std::string name = "n" + std::to_string(i) + ".txt";
        folder.write(name, std::string(100 + i, 'a'));
        ASSERT_TRUE(eventually([&] { return folder.count("path = '" + name + "'") == 1; })) << folder.tail();
    }
    fs::create_directories(folder.place / "sub");
    for (int i = 0; i < 6; i += 2)
        fs::rename(folder.place / ("n" + std::to_string(i) + ".txt"), folder.place / "sub" / ("m" + std::to_string(i)));
    ASSERT_TRUE(eventually([&] { return folder.count("path LIKE 'sub/m%'") == 3; })) << folder.tail();
    fs::remove(folder.place / "n1.txt");
    ASSERT_TRUE(eventually([&] { return folder.count("1") == 5; })) << folder.tail();
    writeText(folder.place / "n3.txt", "shorter");
    ASSERT_TRUE(eventually([&] { return folder.query("SELECT size FROM files WHERE path = 'n3.txt'") == "7"; }))
        << folder.tail();

    EXPECT_EQ(process->unmount(), 0) << folder.output();
    EXPECT_EQ(folder.query("SELECT value FROM meta WHERE key = 'clean'"), "1");
    EXPECT_EQ(folder.rows(), "n3.txt|0|7\nn5.txt|0|105\nsub/m0|0|100\nsub/m2|0|102\nsub/m4|0|104");
}

// Whoever takes the folder next (a new server, the give-back) must find the record closed:
// the moment fs.lock is free, the server holds none of the record's files open any more.
TEST_F(KeptFsTest, TheRecordIsClosedBeforeTheFolderIsLetGo) {
    auto process = folder.serve();
    folder.write("a.txt", "first");
    ASSERT_TRUE(eventually([&] { return folder.count("path = 'a.txt'") == 1; })) << folder.tail();

    const pid_t server = process->pid();
    std::vector<std::string> stillOpen;
    bool taken = false;
    std::thread next([&] {
        // Waits on the lock itself, so it wakes the moment the server lets go of it.
        const auto lock = FileLock::acquire(VornhaleFileSystem::lockFile(folder.layout.root), false, true);
        taken = lock != nullptr;
        const fs::path descriptors = "/proc/" + std::to_string(server) + "/fd";
        std::error_code error;
        for (fs::directory_iterator it(descriptors, error), end; !error && it != end; it.increment(error)) {
            std::error_code gone;
            const auto target = fs::read_symlink(it->path(), gone).string();
            if (target.find("state.sqlite") != std::string::npos) stillOpen.push_back(target);
        }
    });
    // Unmounted only once the thread waits on the lock (its wait shows in /proc/locks as a
    // blocked request on the lock file's inode).
    struct stat lockFile {};
    ASSERT_EQ(::stat(VornhaleFileSystem::lockFile(folder.layout.root).c_str(), &lockFile), 0);
    const std::string inode = ":" + std::to_string(lockFile.st_ino) + " ";
    ASSERT_TRUE(eventually([&] {
        std::istringstream locks(readText("/proc/locks"));
        for (std::string line; std::getline(locks, line);)
            if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
        return false;
    }));
    EXPECT_EQ(process->unmount(), 0) << folder.output();
    next.join();
    EXPECT_TRUE(taken);
    EXPECT_EQ(stillOpen, std::vector<std::string>{});
    // What the clean stop recorded reads back, whether or not the log was folded in.
    EXPECT_EQ(folder.query("SELECT value FROM meta WHERE key = 'clean'"), "1");
    EXPECT_EQ(folder.rows(), "a.txt|0|5");
}

TEST_F(KeptFsTest, AKilledServerLosesNothingAtTheNextMount) {
    folder.put("big/one.bin", patterned(9'000'000, 1));
    folder.put("big/two.bin", patterned(5'000'000, 2));
    folder.put("notes/a.txt", patterned(3'000, 3));
    folder.put("notes/b.txt", patterned(20'000, 4));
    {
        auto process = folder.serve();
        ASSERT_TRUE(eventually([&] { return folder.count("state != 0") == folder.allFiles(); })) << folder.tail();
        folder.send(RoomCommand::Operation::free, "", std::string(RoomCommand::allDetail));
        ASSERT_TRUE(eventually([&] { return folder.count("state = 2") == folder.allFiles(); })) << folder.tail();

        // Used through the volume: a freed file changed in place, one read in part, a new one.
        std::string changed = folder.files["big/two.bin"];
        changed.replace(4'000'000, 6, "CHANGE");
        const auto wrote = python("import os\nfd = os.open('" + (folder.place / "big/two.bin").string() +
                                  "', os.O_WRONLY)\nos.pwrite(fd, b'CHANGE', 4000000)\nos.fsync(fd)\nos.close(fd)\n");
        ASSERT_EQ(wrote.exitCode, 0) << wrote.output;
        folder.files["big/two.bin"] = changed;
        const auto read = python("import os\nfd = os.open('" + (folder.place / "big/one.bin").string() +
                                 "', os.O_RDONLY)\nprint(len(os.pread(fd, 65536, 6000000)))\n");
        EXPECT_EQ(read.output, "65536\n");
        folder.write("notes/new.txt", patterned(50'000, 5));
        ASSERT_TRUE(eventually([&] { return folder.count("path = 'notes/new.txt'") == 1; })) << folder.tail();
        process->kill(SIGKILL);
    }
    EXPECT_EQ(folder.query("SELECT value FROM meta WHERE key = 'clean'"), "0");

    auto process = folder.serve();
    // Every file reads back whole through the volume, freed ones fetched as they are read.
    EXPECT_EQ(folder.differingThroughVolume(), "") << folder.tail();
    folder.send(RoomCommand::Operation::fetch);
    EXPECT_TRUE(eventually([&] { return folder.count("state = 2") == 0; })) << folder.tail();
    // The file changed through the volume waits for its upload as a local file.
    EXPECT_EQ(folder.query("SELECT state FROM files WHERE path = 'big/two.bin'"), "0");
    for (const auto& [path, content] : folder.files) EXPECT_EQ(readText(folder.layout.tree() / path), content) << path;
    EXPECT_EQ(process->unmount(), 0) << folder.output();
}

// The one file below `folder` that holds exactly `content`, or none.
// The file in the folder that holds exactly this content. Uploads still under way write
// temporary files beside their targets and rename them, so an entry may be gone when read.
std::optional<fs::path> storedAs(const fs::path& folder, const std::string& content) {
    std::optional<fs::path> found;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::error_code gone;
        if (!it->is_regular_file(gone) || it->file_size(gone) != content.size() || gone) continue;
        try {
            if (readText(it->path()) == content) found = it->path();
        } catch (const std::exception&) {
            // renamed away meanwhile
        }
    }
    return found;
}

ProviderConfig storageConfig(const std::string& id, ProviderKind kind, std::map<std::string, std::string> settings) {
    ProviderConfig config;
    config.id = id;
    config.kind = kind;
    config.name = id;
    config.settings = std::move(settings);
    return config;
}

// Serves a folder kept on the storage whose files upload, free and come back whole;
// `uploaded` looks at the storage once everything is uploaded.
void keepUploadFreeAndFetch(const ProviderConfig& storage, const std::function<void(const KeptFsFolder&)>& uploaded) {
    KeptFsFolder folder(ProviderEntry(storage, ProviderBilling::included));
    folder.put("big/one.bin", patterned(3'000'000, 1));
    folder.put("big/two.bin", patterned(1'000'000, 2));
    folder.put("notes/a.txt", patterned(3'000, 3));
    folder.put("notes/b.txt", patterned(20'000, 4));

    auto process = folder.serve();
    ASSERT_TRUE(eventually([&] { return folder.count("state != 0") == folder.allFiles(); })) << folder.tail();
    uploaded(folder);
    folder.send(RoomCommand::Operation::free, "", std::string(RoomCommand::allDetail));
    ASSERT_TRUE(eventually([&] { return folder.count("state = 2") == folder.allFiles(); })) << folder.tail();

    EXPECT_EQ(folder.differingThroughVolume(), "") << folder.tail();
    folder.send(RoomCommand::Operation::fetch);
    EXPECT_TRUE(eventually([&] { return folder.count("state = 2") == 0; })) << folder.tail();
    for (const auto& [path, content] : folder.files) EXPECT_EQ(readText(folder.layout.tree() / path), content) << path;
    EXPECT_EQ(process->unmount(), 0) << folder.output();
}

TEST(KeptOnHTTPStorageTest, AFolderOnWebDAVUploadsFreesAndFetchesItsFilesBackWhole) {
    VORNHALE_REQUIRE_FUSE();
    const auto* apache = ApacheServer::get();
    VORNHALE_REQUIRE_APACHE(apache);
    const std::string below = ApacheServer::uniqueFolder("/dav/");
    keepUploadFreeAndFetch(storageConfig("dav", ProviderKind::webdav, {{"url", apache->url + below + "kept"}}),
                           [&](const KeptFsFolder& folder) {
                               // The big files lie in Apache's folder as they are.
                               const fs::path onDisk = apache->documentRoot / below.substr(1) / "kept";
                               for (const std::string big : {"big/one.bin", "big/two.bin"})
                                   EXPECT_TRUE(storedAs(onDisk, folder.files.at(big))) << big;
                           });
}

TEST(KeptOnHTTPStorageTest, AFolderOnS3UploadsFreesAndFetchesItsFilesBackWhole) {
    VORNHALE_REQUIRE_FUSE();
    const auto* s3 = S3Server::get();
    VORNHALE_REQUIRE_S3(s3);
    VORNHALE_REQUIRE_PEER(std::getenv("VORNHALE_TEST_KEYRING"), "a gnome-keyring (run under scripts/with-services)");
    // vornhale-fs reads the keys from the keyring, under this test's own storage id.
    const auto storage = storageConfig("s3-kept-" + std::to_string(::getpid()), ProviderKind::s3,
                                       s3->pathStyleSettings(S3Server::uniquePrefix("kept")));
    struct Keys {
        KeychainSecretStore keychain;
        const ProviderConfig& storage;
        ~Keys() {
            for (const char* field : {"accessKeyID", "secretAccessKey"})
                keychain.setSecret(std::nullopt, storage.secretName(field));
        }
    } keys{KeychainSecretStore(), storage};
    keys.keychain.setSecret(s3->accessKey, storage.secretName("accessKeyID"));
    keys.keychain.setSecret(s3->secretKey, storage.secretName("secretAccessKey"));
    keepUploadFreeAndFetch(storage, [&](const KeptFsFolder& folder) {
        // awscli finds each big file's object under its path.
        const auto listed =
            s3->aws("s3 ls --recursive " + shellQuote("s3://" + s3->bucket + "/" + storage.settings.at("prefix")));
        ASSERT_EQ(listed.exitCode, 0) << listed.output;
        for (const std::string big : {"big/one.bin", "big/two.bin"}) {
            EXPECT_NE(listed.output.find(big), std::string::npos) << listed.output;
            EXPECT_NE(listed.output.find(std::to_string(folder.files.at(big).size()) + " "), std::string::npos)
                << listed.output;
        }
    });
}

// A drive storage at the fake, as vornhale-fs finds it: the service's origins in the
// environment the program inherits, the refresh token in the keyring.
struct DriveCase {
    ProviderKind kind;
    const char* originsVariable;
    std::vector<std::string> origins; // authorization, token and API origins of the fake
    const char* tree;                 // the fake's control call listing the drive
};

TEST(KeptOnHTTPStorageTest, AFolderOnEitherDriveUploadsFreesAndFetchesItsFilesBackWhole) {
    VORNHALE_REQUIRE_FUSE();
    auto* fake = FakeDrives::shared();
    VORNHALE_REQUIRE_PEER(fake, "python3 for the drive fake");
    VORNHALE_REQUIRE_PEER(std::getenv("VORNHALE_TEST_KEYRING"), "a gnome-keyring (run under scripts/with-services)");
    const std::vector<DriveCase> cases{
        {ProviderKind::googleDrive, "VORNHALE_GOOGLE_DRIVE_ORIGINS",
         {"google_accounts", "google_accounts", "google_apis"}, "/google/tree"},
        {ProviderKind::oneDrive, "VORNHALE_ONEDRIVE_ORIGINS", {"microsoft_login", "microsoft_login", "graph"},
         "/graph/tree"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.originsVariable);
        fake->reset();
        const std::string refresh = "rt-kept-" + std::to_string(::getpid());
        fake->seed({{"refresh_tokens", {refresh}}});
        std::string origins;
        for (const auto& name : c.origins) origins += (origins.empty() ? "" : " ") + fake->origin(name);
        ::setenv(c.originsVariable, origins.c_str(), 1);
        const auto storage = storageConfig("drive-kept-" + std::to_string(::getpid()), c.kind, {{"clientID", "client-k"}});
        struct Keys {
            KeychainSecretStore keychain;
            const ProviderConfig& storage;
            const char* variable;
            ~Keys() {
                for (const char* field : {"refreshToken", "accessToken"})
                    keychain.setSecret(std::nullopt, storage.secretName(field));
                ::unsetenv(variable);
            }
        } keys{KeychainSecretStore(), storage, c.originsVariable};
        keys.keychain.setSecret(refresh, storage.secretName("refreshToken"));
        keepUploadFreeAndFetch(storage, [&](const KeptFsFolder& folder) {
            // The fake's drive holds each big file's bytes.
            const auto tree = fake->command(c.tree);
            for (const std::string big : {"big/one.bin", "big/two.bin"}) {
                bool held = false;
                for (const auto& entry : tree)
                    if (entry.contains("file") && entry["file"].is_string()) {
                        const fs::path file = entry["file"].get<std::string>();
                        std::error_code error;
                        if (fs::is_regular_file(file, error) && fs::file_size(file) == folder.files.at(big).size() &&
                            readText(file) == folder.files.at(big))
                            held = true;
                    }
                EXPECT_TRUE(held) << big << ": " << tree.dump();
            }
        });
    }
}

// An SFTP storage at sshd, its key and the key's passphrase in the keyring under this test's
// own storage id.
TEST(KeptOnSFTPStorageTest, AFolderOnSFTPUploadsFreesAndFetchesItsFilesBackWhole) {
    VORNHALE_REQUIRE_FUSE();
    VORNHALE_REQUIRE_SSHD();
    VORNHALE_REQUIRE_PEER(std::getenv("VORNHALE_TEST_KEYRING"), "a gnome-keyring (run under scripts/with-services)");
    SFTPStorage server;
    const auto keyFile = server.scratch() / "key";
    writeText(keyFile, server.privateKey());
    ::chmod(keyFile.c_str(), 0600);
    tool("ssh-keygen -q -p -N 'kept words' -f " + shellQuote(keyFile.string()));
    auto storage = server.config(server.folder().string());
    storage.id = "sftp-kept-" + std::to_string(::getpid());
    struct Keys {
        KeychainSecretStore keychain;
        const ProviderConfig& storage;
        ~Keys() {
            for (const char* field : {"privateKey", "passphrase"}) keychain.setSecret(std::nullopt, storage.secretName(field));
        }
    } keys{KeychainSecretStore(), storage};
    keys.keychain.setSecret(readText(keyFile), storage.secretName("privateKey"));
    keys.keychain.setSecret("kept words", storage.secretName("passphrase"));
    keepUploadFreeAndFetch(storage, [&](const KeptFsFolder& folder) {
        // The big files lie in sshd's folder as they are, and no upload leaves a temporary
        // file (the record's copy may still be on its way).
        for (const std::string big : {"big/one.bin", "big/two.bin"})
            EXPECT_TRUE(storedAs(server.folder(), folder.files.at(big))) << big;
        EXPECT_TRUE(eventually([&] {
            std::error_code error;
            for (fs::recursive_directory_iterator it(server.folder(), error), end; it != end; it.increment(error)) {
                if (error) return false;
                if (it->path().filename().string().starts_with(".~")) return false;
            }
            return !error;
        }));
    });
}

} // namespace
} // namespace vornhale::testing
