// A folder whose tree and state database lie on a disk that loses what was not made durable
// when the power goes: after the cut and a new engine over what is left, every file is whole
// in the tree or freed with its stored content still there, byte for byte.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "FetchFolder.hpp"
#include "LocalFolderStorages.hpp"
#include "core/engine/RoomEngine.hpp"
#include "core/tree/TreeHost.hpp"
#include "platform/Uuid.hpp"
#include "storage/Hashing.hpp"
#include "storage/PackZip.hpp"
#include "storage/MemorySecretStore.hpp"
#include "support/FaultyFileSystem.hpp"
#include "support/FaultyStorage.hpp"
#include "support/ManualClock.hpp"
#include "support/TestSupport.hpp"

using namespace vornhale;
using vornhale::testing::FaultyFileSystem;
using vornhale::testing::FaultyStorage;
using vornhale::testing::ManualClock;
using vornhale::testing::patterned;
using vornhale::testing::TempDir;

namespace {

constexpr std::int64_t second = 1'000'000'000; // ns

class PowerCutTest : public ::testing::Test {
protected:
    TempDir dir;
    std::unique_ptr<FaultyFileSystem> volume;
    std::unique_ptr<RoomLayout> layout;
    RoomConfig room{"R1", "Docs", MountKind::fskit, "/home/u/Docs", {"disk"}};
    std::vector<ProviderEntry> providers;
    std::shared_ptr<ManualClock> waits = std::make_shared<ManualClock>(1000.0);
    std::int64_t now = RoomEngine::Options::systemClock() + 3600;
    std::shared_ptr<RoomEngine> engine;
    std::map<std::string, std::string> contents;
    std::map<std::string, std::uint64_t> ids;

    fs::path storageFolder() const { return dir / "storage"; }

    void SetUp() override {
        VORNHALE_REQUIRE_PEER(FaultyFileSystem::possible(), "root and /dev/fuse, for a disk that loses power");
        volume = std::make_unique<FaultyFileSystem>(dir / "backing", dir / "volume");
        layout = std::make_unique<RoomLayout>(volume->path() / "Rooms" / "R1");
        fs::create_directories(storageFolder());
        providers = {vornhale::testing::localFolderEntry("disk", storageFolder())};
        // Made on whichever engine thread first needs the storage, several at once.
        vornhale::testing::makeLocalFolderStorages([](const ProviderConfig& config) {
            return std::shared_ptr<StorageProvider>(std::make_shared<FaultyStorage>(std::make_shared<LocalFolderProvider>(config)));
        });
    }

    void TearDown() override {
        if (engine) engine->stop();
        engine.reset();
        vornhale::testing::makePlainLocalFolderStorages();
        volume.reset();
    }

    std::shared_ptr<RoomEngine> make() {
        RoomEngine::Options o;
        o.clock = [this] { return now; };
        o.waitClock = waits;
        engine = RoomEngine::create(*layout, room, providers, false, std::make_shared<TreeHost>(layout->tree()),
                                    std::make_shared<MemorySecretStore>(), o);
        return engine;
    }

    // A synced file of the tree whose content lies at the storage as an object of its own.
    void synced(const std::string& path, const std::string& content) {
        const std::string key = "Docs/" + path;
        vornhale::testing::writeText(storageFolder() / key, content);
        recordSynced(path, content, key, 0, std::nullopt);
    }
    // Synced files of the tree whose contents lie at the storage together in one archive.
    void packed(const std::string& pack, const std::map<std::string, std::string>& members) {
        PackZip::Builder builder;
        std::map<std::string, std::int64_t> offsets;
        for (const auto& [path, content] : members)
            offsets[path] = static_cast<std::int64_t>(
                PackZip::archive(builder, path, vornhale::testing::bytesOf(content), std::chrono::system_clock::now()));
        const Bytes archive = PackZip::endOfCentralDirectory(builder);
        const std::string key = "Docs/" + pack.substr(0, 8) + ".pack.zip";
        vornhale::testing::writeText(storageFolder() / key, std::string(archive.begin(), archive.end()));
        for (const auto& [path, content] : members) recordSynced(path, content, key, offsets.at(path), pack);
    }
    void recordSynced(const std::string& path, const std::string& content, const std::string& key, std::int64_t offset,
                      const std::optional<std::string>& pack) {
        const fs::path file = layout->tree() / path;
        vornhale::testing::writeText(file, content);
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        const std::string hash = hashing::sha256(content);
        auto& store = engine->store();
        store.save(BlobRecord{hash, static_cast<std::int64_t>(content.size()), "disk", key, std::nullopt, offset, pack},
                   now);
        FileRecord r;
        r.id = st.st_ino;
        r.path = path;
        r.size = static_cast<std::int64_t>(content.size());
        r.mtime = st.st_mtim.tv_sec * second + st.st_mtim.tv_nsec;
        r.state = FileState::synced;
        r.blob = hash;
        r.used = r.changed = now - 3600;
        r.uploaded = r.used;
        store.save(r);
        contents[path] = content;
        ids[path] = st.st_ino;
    }

    std::vector<FileRecord> records() {
        std::vector<FileRecord> out;
        for (const auto& [path, id] : ids) out.push_back(*engine->store().file(id));
        return out;
    }

    // The power goes with the engine still at work; `meanwhile` lets its work run on against
    // the dead disk. The engine is then let go, as a killed process would be, and the disk
    // comes back with what it had made durable.
    int cutPower(const std::function<void()>& meanwhile = {}) {
        const int reverted = volume->cutPower();
        if (meanwhile) meanwhile();
        engine->stop();
        engine.reset();
        volume->restorePower();
        return reverted;
    }
    // Whether the tree's file holds any data block (a freed file holds none).
    bool holdsData(const std::string& path) const {
        const int fd = ::open((layout->tree() / path).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool data = ::lseek(fd, 0, SEEK_DATA) >= 0;
        ::close(fd);
        return data;
    }
    std::string query(const std::string& statement) const {
        return vornhale::testing::sqliteReadOnly(layout->database(), statement).output;
    }

    // Every file is whole in the tree, or freed with its stored version whole at the storage;
    // either way it reads back as it was, through the engine that serves it.
    void expectNothingLost() {
        for (const auto& [path, content] : contents) {
            SCOPED_TRACE(path);
            const std::uint64_t id = ids.at(path);
            const auto row = engine->store().file(id);
            ASSERT_TRUE(row.has_value());
            if (engine->isFreed(id)) {
                const fs::path fetched = dir / "fetched";
                engine->fetchContent(id, fetched);
                EXPECT_TRUE(vornhale::testing::readText(fetched) == content) << "the stored version differs";
                fs::remove(fetched);
                ASSERT_NO_THROW(engine->beginRead(id, 0, static_cast<std::int64_t>(content.size())));
                engine->endAccess(id, false);
            }
            EXPECT_TRUE(vornhale::testing::readText(layout->tree() / path) == content) << "the tree's file differs";
        }
    }
};

TEST_F(PowerCutTest, TheDiskForgetsWhatWasNotSynced) {
    make();
    vornhale::testing::writeText(layout->root / "kept.txt", "kept");
    vornhale::testing::writeText(layout->root / "changed.txt", "first");
    volume->forgetUnsyncedWrites(true);
    vornhale::testing::writeText(layout->root / "changed.txt", "second, longer");
    {
        const int fd = ::open((layout->root / "synced.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "durable", 7), 7);
        ASSERT_EQ(::fsync(fd), 0);
        ::close(fd);
        const int folder = ::open(layout->root.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_EQ(::fsync(folder), 0);
        ::close(folder);
    }
    // Made after the folder's last sync: its name is not on the disk yet.
    vornhale::testing::writeText(layout->root / "new.txt", "new");
    engine->stop();
    engine.reset();
    EXPECT_GE(volume->cutPower(), 2);
    EXPECT_NE(::access((layout->root / "kept.txt").c_str(), F_OK), 0); // a dead disk answers nothing
    volume->restorePower();
    EXPECT_EQ(vornhale::testing::readText(layout->root / "kept.txt"), "kept");
    EXPECT_EQ(vornhale::testing::readText(layout->root / "changed.txt"), "first");
    EXPECT_FALSE(fs::exists(layout->root / "new.txt"));
    EXPECT_EQ(vornhale::testing::readText(layout->root / "synced.txt"), "durable");
}

TEST_F(PowerCutTest, ACutAfterAFreeLosesNothing) {
    make()->start();
    synced("video/a.bin", patterned(6 << 20, 1));
    synced("video/b.bin", patterned(5 << 20, 2));
    synced("notes/c.txt", patterned(700'000, 3));
    volume->forgetUnsyncedWrites(true);
    EXPECT_GT(engine->free(records()), 0);
    for (const auto& [path, id] : ids) EXPECT_TRUE(engine->isFreed(id)) << path;
    EXPECT_GT(cutPower(), 0);

    make()->start();
    expectNothingLost();
}

// A restore writes the chunks it brings back and records them as present; the chunks reach
// stable storage only when the file is complete. The record may reach it earlier (the next
// free forces it to disk), so a record that says present is no proof of the bytes.
TEST_F(PowerCutTest, ACutDuringARestoreLosesNothing) {
    for (const bool recordDurable : {false, true}) {
        SCOPED_TRACE(recordDurable ? "the record made durable after the chunk" : "the record as it went");
        contents.clear();
        ids.clear();
        make()->start();
        const std::string prefix = recordDurable ? "second/" : "first/";
        synced(prefix + "a.bin", patterned(10 << 20, 4)); // three chunks
        synced(prefix + "c.txt", patterned(700'000, 5));
        ASSERT_GT(engine->free(records()), 0);
        const std::uint64_t id = ids.at(prefix + "a.bin");
        ASSERT_TRUE(engine->isFreed(id));

        // The first chunk comes back and is written and recorded as present; the rest is still
        // a hole when the power goes.
        volume->forgetUnsyncedWrites(true);
        engine->beginRead(id, 0, 1);
        engine->endAccess(id, false);
        const auto row = engine->store().file(id);
        ASSERT_TRUE(row && row->present.has_value());
        ASSERT_TRUE(holdsData(prefix + "a.bin"));
        if (recordDurable) {
            ASSERT_TRUE(engine->store().db()->makeDurable());
        }
        EXPECT_GT(cutPower(), 0);
        // The chunk written back was not on stable storage: the file is a stub again.
        EXPECT_FALSE(holdsData(prefix + "a.bin"));
        EXPECT_EQ(query("SELECT present IS NOT NULL FROM files WHERE id = " + std::to_string(id)),
                  recordDurable ? "1" : "0");
        volume->forgetUnsyncedWrites(false);

        make()->start();
        expectNothingLost();
        engine->stop();
        engine.reset();
    }
}

// Files come back in batches: every file of one is written, made durable at once, and only
// then do their marks go. A read of a pack's member brings back the pack's freed members; a
// fetch of the folder (as giving it back does) brings back its files of their own. Power lost
// once the first mark went, or the last, finds the content of every file on disk; a file whose
// mark the disk kept is fetched again.
TEST_F(PowerCutTest, ACutWhileABatchsMarksGoFindsEveryFileWhole) {
    for (const bool pack : {true, false})
        for (const int cutAt : {1, 4}) {
            const std::string folder = (pack ? "pack" : "fetch") + std::to_string(cutAt);
            const std::string prefix = folder + "/";
            SCOPED_TRACE(prefix + ": the power goes once mark " + std::to_string(cutAt) + " of 4 went");
            contents.clear();
            ids.clear();
            make()->start();
            std::map<std::string, std::string> files;
            for (int i = 0; i < 4; ++i)
                files[prefix + std::string(1, char('a' + i)) + ".txt"] =
                    patterned(3000 + 1000 * i, 20 + i + cutAt + (pack ? 0 : 10));
            if (pack) {
                packed(Uuid::random().lowerText(), files);
            } else {
                for (const auto& [path, content] : files) synced(path, content);
            }
            ASSERT_GT(engine->free(records()), 0);
            for (const auto& [path, id] : ids) {
                ASSERT_TRUE(engine->isFreed(id)) << path;
                ASSERT_FALSE(holdsData(path)) << path;
            }

            volume->forgetUnsyncedWrites(true);
            volume->cutPowerAfterRemovedAttributes(cutAt);
            if (pack) {
                const std::uint64_t read = ids.at(prefix + "a.txt");
                try {
                    engine->beginRead(read, 0, 1);
                    engine->endAccess(read, false);
                } catch (const std::exception&) {
                    // The disk may die under the read itself.
                }
            } else {
                engine->fetchNow(folder, false);
            }
            ASSERT_TRUE(volume->powerCut());
            engine->stop();
            engine.reset();
            volume->restorePower();
            volume->forgetUnsyncedWrites(false);
            for (const auto& [path, content] : contents) {
                EXPECT_TRUE(holdsData(path)) << path << " lost what was restored into it";
                EXPECT_TRUE(vornhale::testing::readText(layout->tree() / path) == content) << path;
            }

            // The clock back to the disk's time: the pack the fetches below cache is dated by the
            // disk, and an hour ahead it would count as stale at once.
            now = RoomEngine::Options::systemClock();
            make()->start();
            expectNothingLost();
            engine->stop();
            engine.reset();
        }
}

} // namespace
