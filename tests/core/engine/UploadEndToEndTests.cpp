// Uploads from end to end: a running engine over a real tree on disk and a real local-folder
// storage, and the room runner as a real process killed in the middle of an upload.
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "UploadFolder.hpp"
#include "core/config/ConfigStore.hpp"
#include "core/engine/RoomCommand.hpp"
#include "core/engine/RoomStatus.hpp"
#include "core/tree/TreeHost.hpp"
#include "core/config/VornhalePaths.hpp"
#include "platform/Files.hpp"
#include "support/RoomRunnerProcess.hpp"

using namespace vornhale;
using vornhale::testing::eventually;
using vornhale::testing::noise;
using vornhale::testing::RoomRunnerProcess;
using vornhale::testing::UploadFolder;

namespace {

vornhale::testing::CommandResult shell(const std::string& command) { return vornhale::testing::run(command + " 2>&1"); }

// The engine over the folder's tree on disk, its clock an hour past the files' own times so
// that none is in its quiet minute.
class TreeUpload : public UploadFolder {
protected:
    std::shared_ptr<TreeHost> tree;

    void SetUp() override {
        UploadFolder::SetUp();
        clock =
            std::make_shared<vornhale::testing::ManualClock>(1000.0, RoomEngine::Options::systemClock() + 3600 - 1000);
        tree = std::make_shared<TreeHost>(layout.tree());
        served = tree;
    }

    std::uint64_t write(const std::string& path, const std::string& content) {
        vornhale::testing::writeText(layout.tree() / path, content);
        struct stat st {};
        if (::stat((layout.tree() / path).c_str(), &st) != 0) throw std::runtime_error("stat " + path);
        return st.st_ino;
    }
    // Writes the file and records it as the engine would have found it.
    std::uint64_t put(const std::string& path, const std::string& content) {
        const auto id = write(path, content);
        const HostFile facts = *tree->stat(id);
        record(id, path, facts.size, facts.mtime);
        return id;
    }

    std::string sha256sum(const fs::path& file) {
        const auto r = shell("sha256sum " + vornhale::testing::shellQuote(file.string()));
        EXPECT_EQ(r.exitCode, 0) << r.output;
        return r.output.substr(0, 64);
    }
    bool allSynced(std::size_t count) { return engine->store().files(FileState::synced).size() == count; }
};

} // namespace

TEST_F(TreeUpload, ARunningEngineStoresWholeFilesAndPacksOfSmallOnes) {
    const std::string big = noise(524288, 1);   // exactly the threshold: alone
    const std::string below = noise(524287, 2); // one byte less: packed
    write("media/clip.bin", big);
    write("notes/below.bin", below);
    write("notes/a.txt", "first note\n");
    write("notes/sub/b.txt", "second note\n");
    make();
    engine->start();
    ASSERT_TRUE(eventually([&] { return allSynced(4); }));

    const std::string root = room.storageRootName();
    EXPECT_EQ(sha256sum(object(root + "/media/clip.bin")), vornhale::testing::UploadFolder::sha(big));
    std::vector<std::string> packs;
    for (const auto& k : storedKeys())
        if (k.ends_with(".pack.zip")) packs.push_back(k);
    ASSERT_EQ(packs.size(), 1u) << ::testing::PrintToString(storedKeys());
    EXPECT_EQ(storedKeys().size(), 2u);
    const std::string archive = vornhale::testing::shellQuote(object(packs[0]).string());

    const auto unzip = shell("unzip -t " + archive);
    EXPECT_EQ(unzip.exitCode, 0) << unzip.output;
    const auto listed = shell("python3 -c " +
                              vornhale::testing::shellQuote("import sys, zipfile, hashlib\n"
                                                            "z = zipfile.ZipFile(sys.argv[1])\n"
                                                            "for n in sorted(z.namelist()):\n"
                                                            "    print(n, hashlib.sha256(z.read(n)).hexdigest())") +
                              " " + archive);
    ASSERT_EQ(listed.exitCode, 0) << listed.output;
    EXPECT_EQ(listed.output, "notes/a.txt " + sha(std::string("first note\n")) + "\nnotes/below.bin " + sha(below) +
                                 "\nnotes/sub/b.txt " + sha(std::string("second note\n")) + "\n");

    // The same content again, in a later pass, is not stored twice.
    const auto copy = write("backup/clip-copy.bin", big);
    engine->noteChange(copy);
    engine->nudge();
    ASSERT_TRUE(eventually([&] { return engine->store().file(copy).has_value(); }));
    // Recorded as just changed, it waits for its quiet minute.
    EXPECT_EQ(engine->store().file(copy)->state, FileState::local);
    clock->advance(61);
    engine->nudge();
    // The event follows the file's settling.
    const auto alreadyStored = [&] {
        for (const auto& e : events())
            if (e.path == "backup/clip-copy.bin" && e.detail == "Already stored") return true;
        return false;
    };
    ASSERT_TRUE(eventually([&] { return allSynced(5) && alreadyStored(); }));
    EXPECT_EQ(engine->store().file(copy)->blob, sha(big));
    EXPECT_EQ(storedKeys().size(), 2u);
    engine->stop();
    EXPECT_TRUE(fs::is_empty(layout.staging()));
}

// Taking in many small files writes the record's log full many times over; once the folder has
// been quiet for a minute, the log's file is cut back instead of keeping the size it grew to.
TEST_F(TreeUpload, TheRecordsLogIsCutBackOnceTheFolderIsQuietAfterTakingInManyFiles) {
    constexpr int count = 10'000;
    for (int i = 0; i < count; ++i)
        write("d" + std::to_string(i / 1000) + "/f" + std::to_string(i) + ".txt",
              std::string(64 + static_cast<std::size_t>(i * 37 % 4000), static_cast<char>('a' + i % 26)));
    make();
    engine->start();
    const auto synced = [&] { return engine->store().db()->scalar("SELECT count(*) FROM files WHERE state = 1"); };
    ASSERT_TRUE(eventually([&] { return synced() == count; }, std::chrono::minutes(10))) << synced();
    // The take-in is over once the loop waits with nothing to do.
    ASSERT_TRUE(eventually([&] { return !engine->runtimeState().working; }, std::chrono::minutes(2)));

    const fs::path log = layout.database().string() + "-wal";
    const auto logSize = [&] {
        std::error_code missing;
        const auto size = fs::file_size(log, missing);
        return missing ? std::uintmax_t{0} : size;
    };
    clock->advance(engine->options().logQuietInterval + 1);
    // The loop's next turn, whatever wait it is in (or about to begin) as the clock moves.
    engine->nudge();
    EXPECT_TRUE(eventually([&] { return logSize() <= std::uintmax_t{8} << 20; }, std::chrono::minutes(2)))
        << "the log stays at " << logSize() << " bytes beside a record of " << fs::file_size(layout.database());
    // Nothing was lost on the way: every file is still recorded as stored.
    engine->stop();
    EXPECT_EQ(synced(), count);
}

TEST_F(TreeUpload, AFileWrittenWhileItUploadsKeepsWaiting) {
    make();
    const std::string before = noise(800 * 1024, 3);
    const auto id = put("work/draft.bin", before);
    ASSERT_NO_THROW(engine->provider("disk"));
    storage->hold();
    std::thread uploads([&] { engine->uploadDue(); });
    ASSERT_TRUE(storage->awaitInFlight(1));
    write("work/draft.bin", "a new version, written during the upload");
    engine->noteChange(id);
    storage->release();
    uploads.join();

    const auto r = row(id);
    EXPECT_EQ(r.state, FileState::local);
    EXPECT_EQ(r.blob, sha(before));
    EXPECT_TRUE(r.behind);
    EXPECT_GE(r.due, now() + 60);
    // What was sent is the copy taken before the change, whole.
    const auto blob = engine->store().blob(sha(before));
    ASSERT_TRUE(blob);
    EXPECT_EQ(sha256sum(object(blob->key)), sha(before));
    for (const auto& e : events()) EXPECT_NE(e.kind, RoomEvent::Kind::uploaded);
}

TEST_F(TreeUpload, NoMoreThanThreeUploadsRunAtOnce) {
    make();
    for (int i = 0; i < 8; ++i) put("many/file" + std::to_string(i) + ".bin", noise(600 * 1024, 10 + i));
    ASSERT_NO_THROW(engine->provider("disk"));
    storage->hold();
    std::thread uploads([&] { engine->uploadDue(); });
    ASSERT_TRUE(storage->awaitInFlight(3));
    storage->release();
    uploads.join();
    EXPECT_EQ(storage->mostInFlight(), 3);
    EXPECT_EQ(storage->started(), 8);
    EXPECT_TRUE(allSynced(8));
}

TEST_F(TreeUpload, TheInboxIsTendedDuringASlowUpload) {
    write("slow/big.bin", noise(700 * 1024, 5));
    const auto waiting = write("slow/waiting.txt", "stored ten minutes ago");
    make();
    // Stored ten minutes ago and waiting for its spacing: only an upload-now request moves it.
    record(waiting, "slow/waiting.txt", tree->stat(waiting)->size, tree->stat(waiting)->mtime);
    storedTenMinutesAgo(waiting, now() - 3600);
    ASSERT_NO_THROW(engine->provider("disk"));
    storage->hold();
    engine->start();
    ASSERT_TRUE(storage->awaitInFlight(1));

    const fs::path reconcile = RoomCommand(RoomCommand::Operation::reconcile, "").send(layout, room.id);
    const fs::path uploadNow = RoomCommand(RoomCommand::Operation::uploadNow, "").send(layout, room.id);
    // The tender looks every 30 s: move its clock on and it runs the inbox, all but the reconcile.
    ASSERT_TRUE(clock->awaitWaitUntil(clock->now() + 30));
    clock->advance(30);
    ASSERT_TRUE(eventually([&] { return !fs::exists(uploadNow); }));
    EXPECT_EQ(engine->store().file(waiting)->due, -1);
    EXPECT_TRUE(fs::exists(reconcile));
    EXPECT_EQ(storage->inFlight(), 1); // still the same upload

    storage->release();
    // After the step the next full run of the inbox takes the reconcile, and the file asked for goes.
    ASSERT_TRUE(eventually([&] {
        clock->advance(1);
        return !fs::exists(reconcile) && engine->store().file(waiting)->state == FileState::synced;
    }));
    engine->stop();
}

// ---- The room runner as a real process

namespace {

class UploadRunner : public ::testing::Test {
protected:
    vornhale::testing::TempDir container;
    fs::path roomDir = container / "Rooms" / "R1";
    fs::path storageDir = container / "storage";
    fs::path log = container / "runner.log";

    void SetUp() override {
        VornhalePaths::setContainerOverride(container.path());
        ProviderConfig disk;
        disk.id = "disk";
        disk.name = "Disk";
        disk.kind = ProviderKind::localFolder;
        disk.settings = {{"path", storageDir.string()}};
        fs::create_directories(storageDir);
        AppConfig config;
        config.providers.push_back(ProviderEntry(disk, ProviderBilling::included));
        config.rooms.push_back(RoomConfig("R1", "Docs", MountKind::fskit, (container / "Docs").string(), {"disk"}));
        ConfigStore::save(config, container / "config.json");
    }
    void TearDown() override { VornhalePaths::setContainerOverride(std::nullopt); }

    std::string sql(const std::string& statement) {
        const auto r = shell("sqlite3 " + vornhale::testing::shellQuote((roomDir / "state.sqlite").string()) + " " +
                             vornhale::testing::shellQuote(statement));
        EXPECT_EQ(r.exitCode, 0) << r.output;
        std::string text = r.output;
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    // Files the storage holds at any depth, by their paths below it.
    std::vector<std::string> storageFiles() {
        std::vector<std::string> found;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(storageDir, ec), end; !ec && it != end; it.increment(ec))
            if (it->is_regular_file(ec)) found.push_back(it->path().lexically_relative(storageDir).string());
        return found;
    }
    // The storage is still copying an object of the folder (not the note at its top) of `size` bytes.
    bool uploadUnderWay(std::uintmax_t size) {
        for (const auto& f : storageFiles()) {
            if (!f.ends_with(".part") || !fs::path(f).has_parent_path()) continue;
            std::error_code ec;
            const auto copied = fs::file_size(storageDir / f, ec);
            if (!ec && copied < size) return true;
        }
        return false;
    }
    RoomRunnerProcess::Options runnerOptions() const {
        return {.container = container.path(), .room = "R1", .log = log, .program = VORNHALE_ROOM_RUNNER};
    }
    std::string output() { return fs::exists(log) ? vornhale::testing::readText(log) : ""; }
};

} // namespace

// Beside the big file, small files whose pack is stored while the big one still uploads: the
// pack's records wait for the end of the round, so the kill finds the pack at the storage and
// none of its members recorded. The next start uploads them again, and loses nothing.
TEST_F(UploadRunner, AKillDuringABigUploadLeavesNothingBehindAfterTheNextStart) {
    VORNHALE_REQUIRE_PEER(fs::exists(VORNHALE_ROOM_RUNNER), std::string("the room runner at ") + VORNHALE_ROOM_RUNNER);
    VORNHALE_REQUIRE_PEER(shell("sqlite3 -version").exitCode == 0, "sqlite3");
    const std::string content = noise(50 * 1024 * 1024, 9);
    const fs::path file = roomDir / "tree" / "media" / "big.bin";
    vornhale::testing::writeText(file, content);
    std::map<std::string, std::string> small;
    for (int i = 0; i < 20; ++i) small["notes/n" + std::to_string(i) + ".txt"] = "note " + std::to_string(i) + "\n";
    // Written two hours ago: due as soon as the runner finds them.
    for (const auto& [path, text] : small) {
        vornhale::testing::writeText(roomDir / "tree" / path, text);
        fs::last_write_time(roomDir / "tree" / path, fs::file_time_type::clock::now() - std::chrono::hours(2));
    }
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(2));
    const auto packStored = [&] {
        const auto found = storageFiles();
        return std::any_of(found.begin(), found.end(), [](const std::string& f) { return f.ends_with(".pack.zip"); });
    };

    // Uploads wait once their object is written, before the engine hears of them: on a slow
    // machine the pack's records, which wait three seconds at most, were otherwise saved before
    // the big upload was seen under way. The big object may be whole by the time it is seen,
    // held unrecorded as the pack is.
    const fs::path hold = container.path() / "hold-stored";
    vornhale::testing::writeText(hold, "");
    const auto bigStored = [&] {
        for (const auto& f : storageFiles()) {
            std::error_code ec;
            if (!f.ends_with(".part") && !f.ends_with(".pack.zip") && fs::path(f).has_parent_path() &&
                fs::file_size(storageDir / f, ec) == content.size() && !ec)
                return true;
        }
        return false;
    };
    {
        auto options = runnerOptions();
        options.extraArguments.insert(options.extraArguments.end(), {"--hold-stored-uploads-while", hold.string()});
        RoomRunnerProcess first(options);
        // Stopped once the storage holds the pack and is taking the big object, and killed there.
        ASSERT_TRUE(eventually([&] { return packStored() && (uploadUnderWay(content.size()) || bigStored()); },
                               std::chrono::seconds(60)))
            << output();
        ::kill(first.pid(), SIGSTOP);
        // Stopped in the middle: the copy in staging, nothing recorded yet, not even the pack.
        ASSERT_TRUE(packStored());
        ASSERT_FALSE(fs::is_empty(roomDir / "staging"));
        ASSERT_EQ(sql("SELECT COUNT(*) FROM blobs"), "0");
        ASSERT_EQ(sql("SELECT COUNT(*) FROM files WHERE state = 0"), std::to_string(small.size() + 1));
        first.stop(SIGKILL);
        fs::remove(hold);
    }

    {
        RoomRunnerProcess second(runnerOptions());

        // Watched through the status report: the record is the engine's while it runs.
        ASSERT_TRUE(eventually(
            [&] {
                const auto status = RoomStatus::load(roomDir / "status.json");
                return status && status->totals.syncedFiles == static_cast<std::int64_t>(small.size() + 1);
            },
            std::chrono::seconds(60)))
            << output();
        EXPECT_EQ(second.stop(SIGTERM), 0) << output();
    }

    EXPECT_TRUE(fs::is_empty(roomDir / "staging"));
    EXPECT_EQ(sql("SELECT COUNT(*) FROM blobs"), std::to_string(small.size() + 1));
    for (const auto& [path, text] : small)
        EXPECT_EQ(sql("SELECT blob FROM files WHERE state = 1 AND path = '" + path + "'"), hashing::sha256(text)) << path;
    const std::string key = sql("SELECT key FROM blobs WHERE pack IS NULL");
    const std::string packKey = sql("SELECT DISTINCT key FROM blobs WHERE pack IS NOT NULL");
    EXPECT_TRUE(packKey.ends_with(".pack.zip")) << packKey;
    EXPECT_EQ(sql("SELECT hash FROM blobs WHERE pack IS NULL"), hashing::sha256(content));
    const auto summed = shell("sha256sum " + vornhale::testing::shellQuote((storageDir / key).string()));
    EXPECT_EQ(summed.output.substr(0, 64), hashing::sha256(content));
    EXPECT_EQ(fs::file_size(storageDir / key), content.size());
    // Besides the object, the note and the record's copy, only the storage's own temporary file
    // of the cut-short upload may be there, which the daily sweep of abandoned uploads clears.
    for (const auto& f : storageFiles()) {
        const std::string name = fs::path(f).filename().string();
        const bool expected = f == key || f == packKey || f == "README.md" || name == ".vornhale-state.sqlite" ||
                              (name.starts_with(".") && name.ends_with(".part"));
        EXPECT_TRUE(expected) << f;
    }
}
