#include "core/config/KeyPlanner.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "core/engine/EngineError.hpp"
#include "core/engine/RoomEngine.hpp"
#include "platform/Regex.hpp"
#include "platform/Text.hpp"
#include "storage/Hashing.hpp"
#include "storage/LocalFolderProvider.hpp"
#include "storage/MemorySecretStore.hpp"
#include "support/FaultyFileSystem.hpp"
#include "support/ManualClock.hpp"
#include "support/MemoryHost.hpp"
#include "support/TestSupport.hpp"

using namespace vornhale;
using vornhale::testing::ManualClock;
using vornhale::testing::MemoryHost;
using vornhale::testing::TempDir;

namespace {

const std::string hash = "3f2a9c" + std::string(58, '0');
const std::string root = "Projects~ba7816";

KeyPlanner planner(KeyNaming naming = StorageProvider::plainNaming()) { return KeyPlanner{naming, root}; }

const KeyPlanner::TakenTest nothingTaken = [](const std::string&) { return false; };

// A taken test that records every candidate and calls the first `taken` of them taken.
struct Recorder {
    explicit Recorder(std::size_t taken) : taken(taken) {}
    std::size_t taken;
    std::vector<std::string> asked;
    KeyPlanner::TakenTest test() {
        return [this](const std::string& key) {
            asked.push_back(key);
            return asked.size() <= taken;
        };
    }
};

} // namespace

// ---- Planning.

TEST(KeyPlannerTest, FirstCandidates) {
    struct Case {
        std::string path;
        std::string key;
    };
    for (const auto& c : {Case{"docs/report.pdf", root + "/docs/report.pdf"},
                          Case{"/docs//report.pdf", root + "/docs/report.pdf"}, Case{"report", root + "/report"},
                          Case{"a/b/c/.profile", root + "/a/b/c/.profile"}, Case{"", root + "/~3f2a9c"}}) {
        EXPECT_EQ(planner().key(c.path, hash, nothingTaken), c.key) << c.path;
    }
}

TEST(KeyPlannerTest, TakenNamesAreDecoratedWithTheHashThenNumbered) {
    Recorder r(4);
    EXPECT_EQ(planner().key("docs/report.pdf", hash, r.test()), root + "/docs/report~3f2a9c-4.pdf");
    EXPECT_EQ(r.asked, (std::vector<std::string>{root + "/docs/report.pdf", root + "/docs/report~3f2a9c.pdf",
                                                 root + "/docs/report~3f2a9c-2.pdf", root + "/docs/report~3f2a9c-3.pdf",
                                                 root + "/docs/report~3f2a9c-4.pdf"}));
    Recorder notes(1);
    EXPECT_EQ(planner().key("docs/notes", hash, notes.test()), root + "/docs/notes~3f2a9c");
}

TEST(KeyPlannerTest, WhenEverythingIsTakenTheKeyCarriesTheWholeHashAndAUuid) {
    Recorder r(1'000'000);
    const std::string key = planner().key("docs/report.pdf", hash, r.test());
    EXPECT_EQ(r.asked.size(), 10001u);
    EXPECT_EQ(r.asked.back(), root + "/docs/report~3f2a9c-10000.pdf");
    auto form =
        Regex::compile(root + "/~" + hash + "-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    ASSERT_TRUE(form);
    EXPECT_TRUE(form->matches(key)) << key;
}

TEST(KeyPlannerTest, StemsAndExtensions) {
    struct Case {
        std::string name, stem, extension;
    };
    for (const auto& c :
         {Case{".profile", ".profile", ""}, Case{"archive.tar.gz", "archive.tar", ".gz"},
          Case{"photo.raw backup", "photo.raw backup", ""}, Case{"data.averyverylongext", "data.averyverylongext", ""},
          Case{"x.abcdefghijk", "x", ".abcdefghijk"}, Case{"trailing.", "trailing.", ""}, Case{"plain", "plain", ""},
          Case{"caf\u00e9.\u00e9t\u00e9", "caf\u00e9", ".\u00e9t\u00e9"}}) {
        EXPECT_EQ(KeyPlanner::splitName(c.name), std::pair(c.stem, c.extension)) << c.name;
    }
}

TEST(KeyPlannerTest, ReservedAndOverlongFolderSegmentsAreTagged) {
    KeyNaming windows = StorageProvider::plainNaming();
    windows.reservedStems = KeyNaming::windowsDevices();
    EXPECT_EQ(planner(windows).mapSegment("AUX"), "AUX~1898ed");
    const std::string mapped = planner().mapSegment(std::string(300, 'x'));
    EXPECT_EQ(mapped, std::string(248, 'x') + "~0d4e2c");
    EXPECT_EQ(mapped.size(), 255u);
    EXPECT_EQ(planner(windows).key("docs/CON.txt", hash, nothingTaken), root + "/docs/CON~3f2a9c.txt");
}

TEST(KeyPlannerTest, DeepFoldersMoveTheDecoratedNameUpUntilItFits) {
    KeyNaming tight = StorageProvider::plainNaming();
    // The room for a name under root/aaaaaaaaaa/bbbbbbbbbb is 3 bytes, under root/aaaaaaaaaa 14:
    // the 7 bytes of "~3f2a9c" fit only one folder up, with 3 bytes of the stem and the extension.
    tight.maxKeyLength = 41;
    Recorder r(1);
    const std::string key = planner(tight).key("aaaaaaaaaa/bbbbbbbbbb/report.pdf", hash, r.test());
    // A taken candidate is not tried higher up: the next number starts at full depth again.
    EXPECT_EQ(r.asked,
              (std::vector<std::string>{root + "/aaaaaaaaaa/rep~3f2a9c.pdf", root + "/aaaaaaaaaa/r~3f2a9c-2.pdf"}));
    EXPECT_EQ(key, r.asked.back());
    for (const auto& k : r.asked) EXPECT_LE(k.size(), 41u) << k;
}

TEST(KeyPlannerTest, TheExtensionGoesWholeWhenOnlyTheSuffixFits) {
    KeyNaming tight = StorageProvider::plainNaming();
    tight.maxKeyLength = 36; // 9 bytes of room under root/aaaaaaaaaa
    EXPECT_EQ(planner(tight).key("aaaaaaaaaa/bbbbbbbbbb/report.pdf", hash, nothingTaken),
              root + "/aaaaaaaaaa/re~3f2a9c");
}

TEST(KeyPlannerTest, LengthsCountInTheStoragesUnit) {
    KeyNaming utf16 = StorageProvider::plainNaming();
    utf16.unit = KeyNaming::Unit::utf16;
    utf16.maxNameLength = 10;
    // 12 UTF-16 units (20 UTF-8 bytes): too long as a whole.
    const std::string name = "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9.txt";
    // No room for the extension beside the suffix: three characters of the stem and the suffix.
    EXPECT_EQ(planner(utf16).key("d/" + name, hash, nothingTaken), root + "/d/\u00e9\u00e9\u00e9~3f2a9c");
}

TEST(KeyPlannerTest, PackKeysAlwaysCarryTheSuffix) {
    const std::string packHash = "0a1b2c" + std::string(58, 'f');
    EXPECT_EQ(planner().packKey({"Photos", "2019"}, packHash, nothingTaken), root + "/Photos/2019~0a1b2c.pack.zip");
    EXPECT_EQ(planner().packKey({}, packHash, nothingTaken), root + "/~0a1b2c.pack.zip");
    Recorder r(1);
    EXPECT_EQ(planner().packKey({"Photos"}, packHash, r.test()), root + "/Photos~0a1b2c-2.pack.zip");
}

// ---- Reservations by the engine, over a real record and a real local-folder storage.

class KeyReservationTest : public ::testing::Test {
protected:
    TempDir dir;
    RoomLayout layout{dir / "Rooms" / "R1"};
    RoomConfig room{"R1", "Projects", MountKind::fskit, "/home/u/Projects", {"disk"}};
    std::shared_ptr<MemoryHost> host = std::make_shared<MemoryHost>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1000.0);
    std::shared_ptr<RoomEngine> engine;
    std::shared_ptr<LocalFolderProvider> storage;

    void SetUp() override {
        room.storageRoot = root;
        fs::create_directories(dir / "disk");
        engine = makeEngine(layout);
    }

    std::shared_ptr<RoomEngine> makeEngine(const RoomLayout& at) {
        storage = std::make_shared<LocalFolderProvider>(dir / "disk");
        ProviderConfig config;
        config.id = "disk";
        config.kind = ProviderKind::localFolder;
        config.name = "Disk";
        config.settings = {{"path", (dir / "disk").string()}};
        RoomEngine::Options o;
        o.clock = clock->wallClock();
        o.waitClock = clock;
        return RoomEngine::create(at, room, {ProviderEntry(config, ProviderBilling::included)}, false, host,
                                  std::make_shared<MemorySecretStore>(), o);
    }

    RoomEngine::KeyReservation reserve(const std::string& path, std::optional<std::uint64_t> file = std::nullopt,
                                       const std::string& contentHash = hash) {
        return engine->reserveKey(*storage, "disk", file, [&](const KeyPlanner& p, const KeyPlanner::TakenTest& t) {
            return p.key(path, contentHash, t);
        });
    }

    SQLiteDatabase& db() { return *engine->store().db(); }
    // A file row and its content stored under `key`.
    void record(std::uint64_t id, const std::string& path, const std::string& key, FileState state,
                const std::string& blob, bool foldRecorded = true) {
        db().run("INSERT INTO files (id, path, size, mtime, state, blob, used, changed, class) "
                 "VALUES (?, ?, 1, 0, ?, ?, 0, 0, 0)",
                 id, path, static_cast<std::int64_t>(state), blob);
        db().run("INSERT INTO blobs (hash, size, provider, key, stored, fold) VALUES (?, 1, 'disk', ?, 0, ?)", blob,
                 key, foldRecorded ? std::optional<std::string>(text::fold(key)) : std::nullopt);
    }
    void upload(const std::string& key, const std::string& content) {
        const fs::path source = dir / "source";
        vornhale::testing::writeText(source, content);
        storage->upload(key, source, static_cast<std::int64_t>(content.size()), {});
    }
};

TEST_F(KeyReservationTest, AReservationIsHeldUntilReleased) {
    const auto first = reserve("docs/report.pdf");
    EXPECT_EQ(first, (RoomEngine::KeyReservation{"disk", root + "/docs/report.pdf"}));
    EXPECT_EQ(engine->reservedKeys(), (std::set<std::string>{"disk\n" + text::fold(first.key)}));
    // Another letter case and another composition of the same name are the same key.
    const auto second = reserve("DOCS/Report.PDF");
    EXPECT_EQ(second.key, root + "/DOCS/Report~3f2a9c.PDF");
    EXPECT_EQ(engine->releaseKey(first), "disk\n" + text::fold(first.key));
    EXPECT_EQ(engine->releaseKey(first), std::nullopt);
    EXPECT_EQ(reserve("docs/report.pdf").key, first.key);
}

TEST_F(KeyReservationTest, ComposedAndDecomposedNamesFoldTogether) {
    const auto composed = reserve("caf\u00e9.txt");
    const auto decomposed = reserve("CAFE\u0301.txt");
    EXPECT_EQ(composed.key, root + "/caf\u00e9.txt");
    // Names are stored composed.
    EXPECT_EQ(decomposed.key, root + "/CAF\u00c9~3f2a9c.txt");
}

TEST_F(KeyReservationTest, EightThreadsReservingOnePathGetEightKeys) {
    std::vector<std::string> keys(8);
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { keys[i] = reserve("docs/report.pdf").key; });
    }
    std::set<std::string> folded;
    for (const auto& k : keys) folded.insert(text::fold(k));
    EXPECT_EQ(folded.size(), 8u);
    EXPECT_EQ(engine->reservedKeys().size(), 8u);
    EXPECT_TRUE(folded.contains(text::fold(root + "/docs/report.pdf")));
    EXPECT_TRUE(folded.contains(text::fold(root + "/docs/report~3f2a9c-7.pdf")));
}

TEST_F(KeyReservationTest, KeysOfOtherFilesAreTakenAndAFilesOwnStaleKeyIsTakenOver) {
    record(1, "docs/report.pdf", root + "/docs/Report.pdf", FileState::synced, "b1");
    EXPECT_EQ(reserve("docs/report.pdf", 2).key, root + "/docs/report~3f2a9c.pdf");
    // File 3's own earlier content, which nothing else needs: its key is reused, and the old
    // object waits in garbage until it is overwritten.
    record(3, "notes.txt", root + "/notes.txt", FileState::local, "b3");
    EXPECT_EQ(reserve("notes.txt", 3).key, root + "/notes.txt");
    EXPECT_EQ(db().scalar("SELECT COUNT(*) FROM blobs WHERE hash = 'b3'"), 0);
    EXPECT_EQ(db().scalar("SELECT COUNT(*) FROM garbage WHERE key = ?", root + "/notes.txt"), 1);
}

TEST_F(KeyReservationTest, ARenamedFileDoesNotBlockANewFileBelowItsOldKey) {
    // "docs" was a file, uploaded under its name, and was renamed; "docs" is a folder now.
    upload(root + "/docs", "old file");
    record(1, "docs.old", root + "/docs", FileState::synced, "b1");
    const auto reservation = reserve("docs/x.txt", 2);
    EXPECT_FALSE(text::fold(reservation.key).starts_with(text::fold(root + "/docs/"))) << reservation.key;
    upload(reservation.key, "new file"); // a hierarchical storage takes it
    EXPECT_EQ(vornhale::testing::readText(dir / "disk" / reservation.key), "new file");
    EXPECT_EQ(vornhale::testing::readText(dir / "disk" / root / "docs"), "old file");
}

TEST_F(KeyReservationTest, AKeyWithObjectsBelowItIsTaken) {
    upload(root + "/Docs/x.txt", "below");
    record(1, "Docs/x.txt", root + "/Docs/x.txt", FileState::synced, "b1");
    // A file now named like that folder, in another case.
    const auto reservation = reserve("docs", 2);
    EXPECT_EQ(reservation.key, root + "/docs~3f2a9c");
    upload(reservation.key, "file");
    // And running reservations block the same way, both ways round.
    const auto folder = reserve("new/a.txt", 3);
    EXPECT_EQ(folder.key, root + "/new/a.txt");
    EXPECT_EQ(reserve("NEW", 4).key, root + "/NEW~3f2a9c");
    const auto file = reserve("plain", 5);
    EXPECT_EQ(reserve("plain/b.txt", 6).key.rfind(root + "/plain/", 0), std::string::npos);
    engine->releaseKey(file);
}

TEST_F(KeyReservationTest, ThreeConflictsInARowFailWithTheMessage) {
    // Rows whose folded keys were never recorded escape the look-up, but not the claim.
    record(1, "a", root + "/docs/report.pdf", FileState::synced, "b1", false);
    record(2, "b", root + "/docs/report~3f2a9c.pdf", FileState::synced, "b2", false);
    record(3, "c", root + "/docs/report~3f2a9c-2.pdf", FileState::synced, "b3", false);
    try {
        reserve("docs/report.pdf", 9);
        FAIL() << "reserved";
    } catch (const EngineError& e) {
        EXPECT_EQ(e, EngineError::storageUnavailable("No place for the content could be found at the storage."));
    }
    EXPECT_TRUE(engine->reservedKeys().empty());
    // With one conflict fewer, the third attempt plans past the two refused keys.
    db().run("DELETE FROM blobs WHERE hash = 'b3'", SQLArguments{});
    EXPECT_EQ(reserve("docs/report.pdf", 9).key, root + "/docs/report~3f2a9c-2.pdf");
}

TEST_F(KeyReservationTest, ARecordThatCannotBeWrittenOutWithdrawsTheReservation) {
    VORNHALE_REQUIRE_PEER(vornhale::testing::FaultyFileSystem::possible(), "root and /dev/fuse, for a failing disk");
    vornhale::testing::FaultyFileSystem disk(dir / "backing", dir / "volume");
    engine = makeEngine(RoomLayout(disk.path() / "Rooms" / "R1"));
    record(3, "notes.txt", root + "/notes.txt", FileState::local, "b3");
    disk.failFileSyncs(EIO);
    try {
        reserve("notes.txt", 3);
        FAIL() << "reserved";
    } catch (const EngineError& e) {
        EXPECT_EQ(std::string(e.what()), "The folder's record could not be written out.");
    }
    EXPECT_TRUE(engine->reservedKeys().empty());
    disk.failFileSyncs(0);
    engine.reset();
}

TEST_F(KeyReservationTest, PacksAndRecordCopiesReserveWithoutAFile) {
    const auto pack = engine->reserveKey(*storage, "disk", std::nullopt, [](const KeyPlanner& p, const auto& t) {
        return p.packKey({"Photos", "2019"}, "0a1b2c" + std::string(58, '0'), t);
    });
    EXPECT_EQ(pack.key, root + "/Photos/2019~0a1b2c.pack.zip");
    const std::string name = ".vornhale-state.sqlite";
    const auto copy = engine->reserveKey(*storage, "disk", std::nullopt, [&](const KeyPlanner& p, const auto& t) {
        return p.key(name, hashing::sha256(name), t);
    });
    EXPECT_EQ(copy.key, root + "/.vornhale-state.sqlite");
}
