// A kept folder's engine over a real tree on disk, its storage a drive played by the fake:
// its files upload, give up their content and come back whole, and the drive holds the note,
// the record copy and the objects byte for byte.

#include <sys/stat.h>

#include "GoogleDriveFixture.hpp"
#include "OneDriveFixture.hpp"
#include "core/engine/RoomEngine.hpp"
#include "core/tree/TreeHost.hpp"
#include "storage/Hashing.hpp"
#include "core/config/Classifier.hpp"
#include "storage-drives/VornhaleStorageDrives.hpp"
#include "storage/ProviderRegistry.hpp"
#include "support/ManualClock.hpp"

namespace vornhale::drives {
namespace {

// Where each drive keeps the storage's top, as the fake's tree names it.
struct GoogleDriveEngineWorld : GoogleDriveWorld {
    static constexpr ProviderKind kind = ProviderKind::googleDrive;
    static std::string top() { return "Vornhale/"; }
    std::optional<Bytes> stored(const std::string& path) const {
        auto found = at(top() + path);
        // Google Drive lets several files in a folder share a name, so at() gives a list. Two
        // files under one path count as nothing stored, which makes a duplicate upload fail the
        // test.
        if (found.size() != 1) return std::nullopt;
        // The fake names a local file that holds the content, so the bytes are read without going
        // through the provider under test.
        return files::readFile(found[0]["file"].get<std::string>());
    }
    // Uses the world's own secrets and environment, with the default tuning.
    std::shared_ptr<StorageProvider> makeFor(const ProviderConfig& config) const {
        return std::make_shared<GoogleDriveProvider>(config, secrets, environment(), GoogleDriveProvider::Tuning{});
    }
};

struct OneDriveEngineWorld : OneDriveWorld {
    static constexpr ProviderKind kind = ProviderKind::oneDrive;
    static std::string top() { return ""; }
    std::optional<Bytes> stored(const std::string& path) const {
        // A path leads to one item at most here, so no count is needed.
        auto found = at(path);
        if (!found) return std::nullopt;
        return files::readFile((*found)["file"].get<std::string>());
    }
    std::shared_ptr<StorageProvider> makeFor(const ProviderConfig& config) const {
        return std::make_shared<OneDriveProvider>(config, secrets, environment(), OneDriveProvider::Tuning{});
    }
};

template <typename World> class DriveEngineTest : public FakeDrivesTest {
protected:
    void SetUp() override {
        FakeDrivesTest::SetUp();
        // Without the fake nothing below is set up, yet TearDown still runs and so has to cope
        // with an empty engine.
        if (!fake) return;
        world.begin();
        // Copied while the config still has the id it came with, because secretName is asked of
        // that config. The copy goes under the id set on the next line.
        world.secrets->setSecret(world.secrets->secret(world.config.secretName("refreshToken")), "drive.refreshToken");
        // The same id that the room lists as its storage.
        world.config.id = "drive";
        // Replaces the factory in a registry shared by the whole process. The lambda ignores the
        // store that the engine passes, a new and empty one, in favour of the world's secrets. It
        // also holds this, so it must not outlive the fixture.
        ProviderRegistry::shared().registerFactory(
            World::kind, [this](const ProviderConfig& config, std::shared_ptr<SecretStore>) { return world.makeFor(config); });
        std::filesystem::create_directories(layout.tree());
        tree = std::make_shared<TreeHost>(layout.tree());
    }
    void TearDown() override {
        // The engine stops before the factories are put back and before the members it works on
        // are destroyed.
        if (engine) engine->stop();
        engine.reset();
        VornhaleStorageDrives::registerIn(ProviderRegistry::shared()); // the factories of the program again
    }

    void make() {
        RoomEngine::Options options;
        options.clock = clock->wallClock();
        // The engine's waits and its wall time come from the same manual clock.
        options.waitClock = clock;
        engine = RoomEngine::create(layout, room, {ProviderEntry(world.config, ProviderBilling::included)}, false, tree,
                                    std::make_shared<MemorySecretStore>(), options);
    }
    // Writes the file and records it as the engine would have found it, an hour ago.
    void put(const std::string& path, const std::string& content) {
        const auto file = layout.tree() / path;
        std::filesystem::create_directories(file.parent_path());
        files::writeFileAtomic(file, Bytes(content.begin(), content.end()));
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        // The facts are read through the same TreeHost that the engine uses, so size and time
        // agree with what it will see. The file must exist, since the result is dereferenced
        // unchecked.
        const HostFile facts = *tree->stat(st.st_ino);
        FileRecord row;
        // The inode number serves as the record's id.
        row.id = st.st_ino;
        row.path = path;
        row.size = facts.size;
        row.mtime = facts.mtime;
        row.used = clock->wallNow() - 3600;
        row.changed = clock->wallNow() - 3600;
        row.fileClass = Classifier::classify(path, row.size);
        engine->store().save(row);
        contents[path] = content;
    }
    std::size_t inState(FileState state) { return engine->store().files(state).size(); }
    bool allPresentAndEqual() {
        for (const auto& [path, content] : contents) {
            // A file that is missing gives false and not an exception, so this can be polled while
            // content is still coming back.
            const auto bytes = files::readFileIfExists(layout.tree() / path);
            if (!bytes || std::string(bytes->begin(), bytes->end()) != content) return false;
        }
        return true;
    }

    World world;
    testing::TempDir dir{"vornhale-drive-engine"};
    RoomLayout layout{dir.path() / "Rooms" / "R1"};
    RoomConfig room{"R1", "Docs", MountKind::fskit, "/home/u/Docs", {"drive"}};
    std::shared_ptr<TreeHost> tree;
    // The two arguments add up to an hour past the system time: with T as now, 1000 + (T + 3600 -
    // 1000) = T + 3600. That is the hour put() takes off again.
    std::shared_ptr<testing::ManualClock> clock =
        std::make_shared<testing::ManualClock>(1000.0, RoomEngine::Options::systemClock() + 3600 - 1000);
    std::shared_ptr<RoomEngine> engine;
    std::map<std::string, std::string> contents;
};

using Worlds = ::testing::Types<GoogleDriveEngineWorld, OneDriveEngineWorld>;
TYPED_TEST_SUITE(DriveEngineTest, Worlds);

TYPED_TEST(DriveEngineTest, FilesUploadFreeAndComeBackWhole) {
    // The fixture depends on the type parameter, so its members are found only through this->.
    this->make();
    const std::string big = patterned(6'000'000, 1); // alone, through a session on both drives
    this->put("media/clip.bin", big);
    this->put("notes/a.txt", "first note\n");
    this->put("notes/sub/b.txt", "second note\n");
    this->engine->start();
    // Three is the number of files put above, and all of them must be on the drive before any
    // content is given up.
    ASSERT_TRUE(testing::eventually([&] { return this->inState(FileState::synced) == 3; }, std::chrono::seconds(60)));

    const std::string root = this->room.storageRootName() + "/";
    EXPECT_EQ(this->world.stored(root + "media/clip.bin"), Bytes(big.begin(), big.end()));
    // The note lies at the top of the storage, outside the room's own root.
    const auto note = this->world.stored("README.md");
    ASSERT_TRUE(note);
    EXPECT_FALSE(note->empty());
    bool packed = false;
    for (const auto& entry : this->world.tree()) {
        const std::string path = entry["path"];
        // tree() lists full paths, so the top is added here, while stored() adds it by itself. The
        // pack's exact name is not fixed, hence the match on its ending.
        if (path.starts_with(TypeParam::top() + root) && path.ends_with(".pack.zip")) packed = true;
    }
    EXPECT_TRUE(packed);

    EXPECT_GT(this->engine->freeNow("", true), 0);
    ASSERT_TRUE(testing::eventually([&] { return this->inState(FileState::evicted) == 3; }));
    this->engine->fetchNow("", false);
    // Both are asked in the same attempt, as the state alone would not show that the content is
    // right.
    EXPECT_TRUE(testing::eventually([&] { return this->allPresentAndEqual() && this->inState(FileState::synced) == 3; }));

    this->engine->copyRecord();
    const auto copies = this->engine->store().recordCopies();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_TRUE(copies[0].key.starts_with(root));
    const auto copy = this->world.stored(copies[0].key);
    ASSERT_TRUE(copy);
    // Ties the bytes on the drive to the hash in the engine's own record.
    EXPECT_EQ(hashing::sha256(*copy), copies[0].hash);
    // Must hold before the next line reads 15 bytes. A SQLite file starts with a 16-byte header
    // text whose last byte is zero, and that byte is left out of the comparison.
    ASSERT_GE(copy->size(), 16u);
    EXPECT_EQ(std::string(copy->begin(), copy->begin() + 15), "SQLite format 3");
    // TearDown stops the engine once more, so stop has to accept a second call.
    this->engine->stop();
}

} // namespace
} // namespace vornhale::drives
