// Uploads seen from outside: the room runner as a real process over a real tree and a
// local-folder storage, its results read with the machine's own tools (sha256sum, unzip,
// python3's zipfile, sqlite3) and through its status report. Uploads can be held at the
// storage by the runner's hold file, so that a test looks at the folder while one is under way.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "RunnerFolder.hpp"
#include "UploadFolder.hpp"
#include "core/config/ConfigStore.hpp"
#include "core/engine/RoomCommand.hpp"
#include "core/config/RoomLayout.hpp"
#include "core/engine/RoomStatus.hpp"
#include "platform/Iso8601.hpp"
#include "storage/Hashing.hpp"
#include "support/ManualClock.hpp"
#include "support/RoomRunnerProcess.hpp"
#include "support/TestSupport.hpp"

using namespace vornhale;
using vornhale::testing::eventually;
using vornhale::testing::localFolderEntry;
using vornhale::testing::noise;
using vornhale::testing::readText;
using vornhale::testing::RoomRunnerProcess;
using vornhale::testing::RunnerFolder;
using vornhale::testing::shellQuote;
using vornhale::testing::writeText;

namespace {

constexpr std::size_t threshold = 524288;

vornhale::testing::CommandResult shell(const std::string& command) { return vornhale::testing::run(command + " 2>&1"); }

class RunnerUpload : public RunnerFolder {
protected:
    fs::path storageDir = container / "storage";
    RoomConfig room{"R1", "Docs", MountKind::fskit, (container / "Docs").string(), {"disk"}};
    // While this file exists the runner's storage holds every upload of the folder's content.
    fs::path holdFile = container / "hold";

    void SetUp() override {
        VORNHALE_REQUIRE_PEER(fs::exists(VORNHALE_ROOM_RUNNER),
                              std::string("the room runner at ") + VORNHALE_ROOM_RUNNER);
        VORNHALE_REQUIRE_PEER(shell("sqlite3 -version").exitCode == 0, "sqlite3");
        RunnerFolder::SetUp();
        fs::create_directories(storageDir);
        AppConfig config;
        config.providers.push_back(localFolderEntry("disk", storageDir));
        config.rooms.push_back(room);
        ConfigStore::save(config, container / "config.json");
    }

    // The runner with the options of these tests: a quick tender and the hold file.
    RoomRunnerProcess::Options runnerOptions() const {
        auto options = RunnerFolder::runnerOptions();
        options.extraArguments = {"--tend-interval", "0.2", "--hold-uploads-while", holdFile.string()};
        return options;
    }

    // Written two hours ago: settled, and due as soon as the runner finds it.
    void put(const std::string& path, const std::string& content) {
        writeText(layout.tree() / path, content);
        fs::last_write_time(layout.tree() / path, fs::file_time_type::clock::now() - std::chrono::hours(2));
    }
    // The engine's clock now, as the runner reads it.
    std::int64_t engineNow() const { return static_cast<std::int64_t>(std::time(nullptr)) + offset; }
    // Files added while the runner serves: found by a reconcile, then asked for at once.
    void findAndUpload(const std::string& path) {
        leap(600); // past the once-a-minute bound on asked-for reconciles
        send(RoomCommand::Operation::reconcile);
        ASSERT_TRUE(eventually([&] { return count("path = '" + path + "'") == 1; }, bound)) << output();
        leap(600);
        send(RoomCommand::Operation::uploadNow);
    }

    std::string rows() { return query("SELECT path, state, blob, due FROM files ORDER BY path"); }

    std::string sha256sum(const fs::path& file) {
        const auto r = shell("sha256sum " + shellQuote(file.string()));
        EXPECT_EQ(r.exitCode, 0) << r.output;
        return r.output.substr(0, 64);
    }
    // The storage's objects of the folder's content: everything but the note, the record copy
    // and temporary upload files.
    std::vector<std::string> objects() {
        std::vector<std::string> found;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(storageDir, ec), end; !ec && it != end; it.increment(ec)) {
            if (!it->is_regular_file(ec)) continue;
            const std::string relative = it->path().lexically_relative(storageDir).string();
            const std::string name = it->path().filename().string();
            if (relative == "README.md" || name == ".vornhale-state.sqlite" || name.ends_with(".part")) continue;
            found.push_back(relative);
        }
        std::sort(found.begin(), found.end());
        return found;
    }
    // The upload transfers the runner reports, by name.
    std::vector<std::string> transfers() {
        std::vector<std::string> names;
        if (const auto status = RoomStatus::load(layout.status()))
            for (const auto& t : status->transfers)
                if (t.direction == Transfer::Direction::up) names.push_back(t.name);
        return names;
    }
    bool transferShown(const std::string& name) {
        const auto names = transfers();
        return std::find(names.begin(), names.end(), name) != names.end();
    }
    std::string key(const std::string& path) { return room.storageRootName() + "/" + path; }

    void killBetweenUploadsAndRecords(const std::map<std::string, std::string>& files, std::size_t archives);
};

} // namespace

TEST_F(RunnerUpload, WholeFilesAndPacksAreStoredAsOtherToolsReadThem) {
    const std::string exact = noise(threshold, 1);     // alone, beside small files of its folder
    const std::string below = noise(threshold - 1, 2); // one byte less: packed
    const std::string big = noise(3 * 1024 * 1024, 3);
    std::string repeated;
    for (int i = 0; i < 2000; ++i) repeated += "line " + std::to_string(i % 10) + " of a long note\n";
    const std::map<std::string, std::string> packed = {{"notes/a.txt", "first note\n"},
                                                       {"notes/below.bin", below},
                                                       {"notes/long.txt", repeated},
                                                       {"notes/sub/b.txt", "second note\n"}};
    put("notes/exact.bin", exact);
    put("media/big.bin", big);
    for (const auto& [path, content] : packed) put(path, content);

    RoomRunnerProcess runner(runnerOptions());
    ASSERT_TRUE(eventually([&] { return count("state = 1") == 6; }, bound)) << output() << rows();

    // Whole files at the keys of their paths, byte for byte.
    EXPECT_EQ(sha256sum(storageDir / key("notes/exact.bin")), hashing::sha256(exact));
    EXPECT_EQ(sha256sum(storageDir / key("media/big.bin")), hashing::sha256(big));
    EXPECT_EQ(fs::file_size(storageDir / key("notes/exact.bin")), threshold);

    // The small ones in one archive that other programs read, its members as they were.
    const std::string packKey = query("SELECT DISTINCT key FROM blobs WHERE pack IS NOT NULL");
    ASSERT_TRUE(packKey.ends_with(".pack.zip")) << packKey << "\n" << query("SELECT hash, key, pack FROM blobs");
    EXPECT_EQ(objects(), (std::vector<std::string>{key("media/big.bin"), key("notes/exact.bin"), packKey}));
    const std::string archive = shellQuote((storageDir / packKey).string());
    const auto tested = shell("unzip -t " + archive);
    EXPECT_EQ(tested.exitCode, 0) << tested.output;
    const auto listed = shell("python3 -c " +
                              shellQuote("import sys, zipfile, hashlib\n"
                                         "z = zipfile.ZipFile(sys.argv[1])\n"
                                         "assert z.testzip() is None\n"
                                         "for i in sorted(z.infolist(), key=lambda i: i.filename):\n"
                                         "    print(i.filename, i.compress_type, hashlib.sha256(z.read(i)).hexdigest())") +
                              " " + archive);
    ASSERT_EQ(listed.exitCode, 0) << listed.output;
    // Noise and lines too short to gain a tenth are stored as they are, the long note deflated.
    std::string expected;
    for (const auto& [path, content] : packed)
        expected += path + (path == "notes/long.txt" ? " 8 " : " 0 ") + hashing::sha256(content) + "\n";
    EXPECT_EQ(listed.output, expected);
    // The members' hashes are what the record keeps.
    for (const auto& [path, content] : packed)
        EXPECT_EQ(query("SELECT blob FROM files WHERE path = '" + path + "'"), hashing::sha256(content)) << path;

    EXPECT_EQ(runner.stop(SIGTERM), 0) << output();
    EXPECT_TRUE(fs::is_empty(layout.staging()));
}

TEST_F(RunnerUpload, ContentAlreadyStoredIsNotStoredAgain) {
    const std::string content = noise(900 * 1024, 4);
    put("media/clip.bin", content);
    RoomRunnerProcess runner(runnerOptions());
    ASSERT_TRUE(eventually([&] { return count("state = 1") == 1; }, bound)) << output() << rows();
    const auto before = objects();
    ASSERT_EQ(before, std::vector<std::string>{key("media/clip.bin")});

    put("backup/clip-copy.bin", content);
    ASSERT_NO_FATAL_FAILURE(findAndUpload("backup/clip-copy.bin"));
    const auto alreadyStored = [&] {
        return query("SELECT count(*) FROM events WHERE kind = 'uploaded' AND path = 'backup/clip-copy.bin' "
                     "AND detail = 'Already stored'") == "1";
    };
    ASSERT_TRUE(eventually([&] { return count("state = 1") == 2 && alreadyStored(); }, bound))
        << output() << rows() << "\n"
        << query("SELECT kind, path, detail FROM events");

    EXPECT_EQ(query("SELECT blob FROM files WHERE path = 'backup/clip-copy.bin'"), hashing::sha256(content));
    EXPECT_EQ(query("SELECT count(*) FROM blobs"), "1");
    // One object at the storage holds the content, the first file's.
    EXPECT_EQ(objects(), before);
    EXPECT_EQ(runner.stop(SIGTERM), 0) << output();
}

TEST_F(RunnerUpload, AFileChangedDuringItsUploadKeepsWaitingAndItsNewContentFollows) {
    const std::string first = noise(800 * 1024, 5);
    const std::string second = "a new version, written during the upload\n";
    put("work/draft.bin", first);
    writeText(holdFile, "");
    RoomRunnerProcess runner(runnerOptions());
    // Copied and hashed, the upload waits at the storage.
    ASSERT_TRUE(eventually([&] { return transferShown("work/draft.bin"); }, bound)) << output() << rows();
    writeText(layout.tree() / "work/draft.bin", second);
    const std::int64_t changedAt = engineNow();
    fs::remove(holdFile);

    // What was sent is the copy taken before the change, recorded as the stored version.
    ASSERT_TRUE(eventually([&] { return query("SELECT count(*) FROM blobs") == "1"; }, bound)) << output() << rows();
    ASSERT_TRUE(eventually([&] { return transfers().empty(); }, bound)) << output();
    const std::string blobKey = query("SELECT key FROM blobs");
    EXPECT_EQ(query("SELECT hash FROM blobs"), hashing::sha256(first));
    EXPECT_EQ(sha256sum(storageDir / blobKey), hashing::sha256(first));
    // The file itself is not synced by that upload: it waits, a minute at least.
    EXPECT_EQ(query("SELECT state, blob, behind IS NOT NULL FROM files WHERE path = 'work/draft.bin'"),
              "0|" + hashing::sha256(first) + "|1");
    EXPECT_GE(std::stoll(query("SELECT due FROM files WHERE path = 'work/draft.bin'")), changedAt + 60);
    EXPECT_EQ(query("SELECT count(*) FROM events WHERE kind = 'uploaded'"), "0");
    EXPECT_EQ(readText(layout.tree() / "work/draft.bin"), second);

    // Past the spacing after its last upload the change is seen, and past its quiet minute
    // from then the new content is stored and the file syncs onto it.
    leap(3600);
    const std::int64_t seenAfter = engineNow();
    send(RoomCommand::Operation::uploadNow);
    ASSERT_TRUE(eventually(
        [&] {
            const std::string changed = query("SELECT changed FROM files WHERE path = 'work/draft.bin'");
            return !changed.empty() && std::stoll(changed) >= seenAfter;
        },
        bound))
        << output() << rows();
    leap(120);
    send(RoomCommand::Operation::uploadNow);
    ASSERT_TRUE(eventually([&] { return count("state = 1") == 1; }, bound)) << output() << rows();
    EXPECT_EQ(query("SELECT blob FROM files WHERE path = 'work/draft.bin'"), hashing::sha256(second));
    const std::string newKey = query("SELECT key FROM blobs WHERE hash = '" + hashing::sha256(second) + "'");
    ASSERT_FALSE(newKey.empty()) << query("SELECT hash, key FROM blobs");
    EXPECT_EQ(sha256sum(storageDir / newKey), hashing::sha256(second));
    EXPECT_EQ(runner.stop(SIGTERM), 0) << output();
}

TEST_F(RunnerUpload, NoMoreThanThreeUploadsRunAtOnce) {
    for (int i = 0; i < 5; ++i) put("many" + std::to_string(i) + "/file.bin", noise(600 * 1024, 10 + i));
    writeText(holdFile, "");
    RoomRunnerProcess runner(runnerOptions());
    ASSERT_TRUE(eventually([&] { return transfers().size() == 3; }, bound)) << output() << rows();
    // Reports written while the three are held still show three: no fourth starts beside them.
    std::set<std::string> reports;
    std::size_t most = 0;
    ASSERT_TRUE(eventually(
        [&] {
            if (const auto status = RoomStatus::load(layout.status())) {
                reports.insert(iso8601::format(status->updatedAt));
                most = std::max(most, status->transfers.size());
            }
            return reports.size() >= 3;
        },
        bound));
    EXPECT_EQ(most, 3u);
    EXPECT_EQ(count("state = 1"), 0);

    fs::remove(holdFile);
    ASSERT_TRUE(eventually(
        [&] {
            most = std::max(most, transfers().size());
            return count("state = 1") == 5;
        },
        bound))
        << output() << rows();
    EXPECT_LE(most, 3u);
    EXPECT_EQ(objects().size(), 5u);
    EXPECT_EQ(runner.stop(SIGTERM), 0) << output();
}

TEST_F(RunnerUpload, TheInboxIsTendedWhileAnUploadIsHeld) {
    put("done/old.bin", noise(700 * 1024, 20));
    RoomRunnerProcess runner(runnerOptions());
    ASSERT_TRUE(eventually([&] { return count("state = 1") == 1; }, bound)) << output() << rows();

    writeText(holdFile, "");
    put("slow/big.bin", noise(2 * 1024 * 1024, 21));
    ASSERT_NO_FATAL_FAILURE(findAndUpload("slow/big.bin"));
    ASSERT_TRUE(eventually([&] { return transferShown("slow/big.bin"); }, bound)) << output() << rows();

    const fs::path reconcile = RoomCommand(RoomCommand::Operation::reconcile, "").send(layout, room.id);
    const fs::path freeDone = RoomCommand(RoomCommand::Operation::free, "done").send(layout, room.id);
    // The tender frees the file asked for while the upload still waits at the storage; the
    // reconcile waits for the next full run of the inbox.
    ASSERT_TRUE(eventually([&] { return !fs::exists(freeDone) && count("state = 2") == 1; }, bound))
        << output() << rows();
    EXPECT_EQ(query("SELECT path FROM files WHERE state = 2"), "done/old.bin");
    EXPECT_TRUE(transferShown("slow/big.bin"));
    EXPECT_TRUE(fs::exists(reconcile));
    EXPECT_EQ(count("path = 'slow/big.bin' AND state = 0"), 1);

    fs::remove(holdFile);
    ASSERT_TRUE(
        eventually([&] { return !fs::exists(reconcile) && count("path = 'slow/big.bin' AND state = 1") == 1; }, bound))
        << output() << rows();
    EXPECT_EQ(runner.stop(SIGTERM), 0) << output();
}

// Killed once `archives` packs are written at the storage and none is recorded; then started
// again: no object at the storage is one the record does not name (each left so is deleted, or
// taken over by the same archive sent again), and every file is synced or waits, whole in the
// tree, and then uploads.
void RunnerUpload::killBetweenUploadsAndRecords(const std::map<std::string, std::string>& files, std::size_t archives) {
    for (const auto& [path, content] : files) put(path, content);
    const fs::path stored = container / "hold-stored";
    writeText(stored, "");
    std::vector<std::string> orphans;
    {
        auto options = runnerOptions();
        options.extraArguments.insert(options.extraArguments.end(), {"--hold-stored-uploads-while", stored.string()});
        RoomRunnerProcess runner(options);
        // The archives are written at the storage; the engine has not heard back from them.
        ASSERT_TRUE(eventually(
            [&] {
                orphans = objects();
                return orphans.size() == archives &&
                       std::all_of(orphans.begin(), orphans.end(), [](const std::string& key) { return key.ends_with(".pack.zip"); });
            },
            bound))
            << output() << rows();
        // Each was listed for deletion before it was sent, and none of their files is synced.
        EXPECT_EQ(query("SELECT count(*) FROM blobs"), "0");
        EXPECT_EQ(count("state = 1"), 0);
        EXPECT_EQ(query("SELECT count(*) FROM garbage"), std::to_string(archives));
        runner.stop(SIGKILL);
    }
    fs::remove(stored);
    // Changed while nothing ran: the first pack the restart sends is another one.
    std::map<std::string, std::string> now = files;
    now.begin()->second = "a new version of " + now.begin()->first + "\n";
    put(now.begin()->first, now.begin()->second);

    RoomRunnerProcess runner(runnerOptions());
    // Every object at the storage is one the record names: those it never learned of are gone.
    const auto named = [&] {
        std::vector<std::string> keys;
        for (const std::string table : {"blobs", "copies"}) {
            const std::string listed = query("SELECT DISTINCT key FROM " + table);
            for (std::size_t start = 0; start < listed.size();) {
                const std::size_t end = std::min(listed.find('\n', start), listed.size());
                if (end > start && !listed.substr(start, end - start).ends_with(".vornhale-state.sqlite"))
                    keys.push_back(listed.substr(start, end - start));
                start = end + 1;
            }
        }
        std::sort(keys.begin(), keys.end());
        return keys;
    };
    // An archive left unnamed is deleted, or taken over by the same archive sent again.
    const auto settled = [&] {
        const auto keys = named();
        return std::all_of(orphans.begin(), orphans.end(),
                           [&](const std::string& key) {
                               return !fs::exists(storageDir / key) || std::find(keys.begin(), keys.end(), key) != keys.end();
                           }) &&
               query("SELECT count(*) FROM garbage") == "0" && objects() == keys;
    };
    const auto told = [&] {
        std::string text = "at the storage:";
        for (const auto& key : objects()) text += " " + key;
        text += "\nnamed:";
        for (const auto& key : named()) text += " " + key;
        return text + "\nin garbage: " + query("SELECT provider, key FROM garbage") + "\n" + output();
    };
    ASSERT_TRUE(eventually(settled, bound)) << told();
    // Every file is synced or waits, whole in the tree.
    EXPECT_EQ(count("state IN (0, 1)"), static_cast<int>(now.size()));
    for (const auto& [path, content] : now) EXPECT_EQ(readText(layout.tree() / path), content) << path;

    // And once they are all uploaded, the storage holds what the record names, as other tools read it.
    leap(600);
    send(RoomCommand::Operation::uploadNow);
    ASSERT_TRUE(eventually([&] { return count("state = 1") == static_cast<int>(now.size()) && settled(); }, bound))
        << told();
    for (const auto& key : objects()) {
        if (!key.ends_with(".pack.zip")) continue;
        const auto tested = shell("unzip -t " + shellQuote((storageDir / key).string()));
        EXPECT_EQ(tested.exitCode, 0) << tested.output;
    }
    const std::string hashes = query("SELECT path || ' ' || blob FROM files ORDER BY path");
    std::string expected;
    for (const auto& [path, content] : now) expected += path + " " + hashing::sha256(content) + "\n";
    EXPECT_EQ(hashes + "\n", expected);
    EXPECT_EQ(runner.stop(SIGTERM), 0) << output();
}

TEST_F(RunnerUpload, APackStoredWhenTheRunnerIsKilledBeforeItsRecordIsDeletedAfterTheRestart) {
    killBetweenUploadsAndRecords(
        {{"notes/a.txt", noise(30'000, 30)}, {"notes/b.txt", noise(20'000, 31)}, {"notes/sub/c.txt", "third note\n"}}, 1);
}

TEST_F(RunnerUpload, PacksOfBatchesSentSideBySideLeaveNothingUnnamedAfterAKillBeforeTheirRecords) {
    // 700 files: the first batch's two packs are stored, then the second batch's one beside them.
    std::map<std::string, std::string> files;
    for (int i = 0; i < 700; ++i)
        files[(i < 300 ? "more/f" : "notes/f") + std::to_string(1000 + i) + ".bin"] = noise(2'000, 100 + i);
    killBetweenUploadsAndRecords(files, 3);
}
