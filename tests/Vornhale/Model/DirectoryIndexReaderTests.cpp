// The directory index reader over state databases: ones written by a real engine (the room
// runner over a local-folder storage), checked against sqlite3 running the grouping itself,
// and ones written row by row for what no tree on disk can hold.
#include <signal.h>

#include <set>
#include <sstream>
#include <stop_token>
#include <thread>
#include <tuple>
#include <vector>

#include "ModelFolders.hpp"
#include "support/ManualClock.hpp"
#include "support/RoomRunnerProcess.hpp"
#include "Vornhale/Model/DirectoryIndexReader.hpp"
#include "core/config/Classifier.hpp"
#include "core/config/PolicyEvaluator.hpp"
#include "core/record/RoomStore.hpp"
#include "core/record/SQLiteDatabase.hpp"
#include "storage/StorageProvider.hpp"

namespace vornhale::testing {
namespace {

using Places = IndexedDirectoryEntry::Places;

// Rooms are set up and read through the same layout, a state.sqlite under Rooms/<id> in the
// container. A test writes rows with files(), asks the shared reader for a directory by room id
// and relative path, and compares the answer through names().
class DirectoryIndexReaderTests : public ModelFolders {
protected:
    // Saves the rows through RoomStore, numbering them from 1 in the order given, so a second call
    // for the same room would use the same ids again. The store is local and is gone when the
    // method returns, before the test starts reading.
    void files(const std::string& id, const std::vector<std::tuple<std::string, std::int64_t, FileState, std::int64_t>>& rows) {
        RoomStore store(container / "Rooms" / id / "state.sqlite", false);
        std::uint64_t next = 1;
        for (const auto& [path, size, state, due] : rows) {
            FileRecord record;
            record.id = next++;
            record.path = path;
            record.size = size;
            record.state = state;
            record.due = due;
            store.save(record);
        }
    }
    // Keeps the order of the entries and drops sizes and places, so comparing two results checks
    // the sorting as well as the content.
    std::vector<std::pair<std::string, bool>> names(const std::vector<IndexedDirectoryEntry>& entries) {
        std::vector<std::pair<std::string, bool>> found;
        for (const auto& entry : entries) found.emplace_back(entry.name, entry.isDirectory);
        return found;
    }
};

TEST_F(DirectoryIndexReaderTests, SystemNamesAreHiddenOnlyAtTheTop) {
    files("room", {{".fseventsd/0001", 10, FileState::local, 0},
                   {".Trashes/501/x", 10, FileState::local, 0},
                   {"sub/.Trashes/y", 7, FileState::synced, 0},
                   {"sub/file", 3, FileState::synced, 0}});
    auto& reader = DirectoryIndexReader::shared();
    // Both .fseventsd and .Trashes hold a file here, so they would be listed as directories if
    // names were not filtered at the root.
    EXPECT_EQ(names(reader.directoryEntries("room", "")), (std::vector<std::pair<std::string, bool>>{{"sub", true}}));
    EXPECT_EQ(names(reader.directoryEntries("room", "sub")),
              (std::vector<std::pair<std::string, bool>>{{".Trashes", true}, {"file", false}}));
}

TEST_F(DirectoryIndexReaderTests, OrderIsDirectoriesFirstCaseBlindAndNumeric) {
    // The path same is a file and also the parent of same/inner, which a disk cannot hold but rows
    // can. The reader has to give two entries with one name, told apart by isDirectory.
    files("room", {{"same", 5, FileState::local, 0},
                   {"same/inner", 6, FileState::local, 0},
                   {"Beta", 1, FileState::local, 0},
                   {"alpha", 1, FileState::local, 0},
                   {"file10", 1, FileState::local, 0},
                   {"file9", 1, FileState::local, 0},
                   {"zdir/a", 1, FileState::local, 0}});
    const auto entries = DirectoryIndexReader::shared().directoryEntries("room", "");
    // Byte order would put Beta before alpha, since B is 66 and a is 97, and file10 before file9,
    // since 1 sorts before 9. The expected list has neither, and the directory zdir still comes
    // before the file alpha.
    EXPECT_EQ(names(entries), (std::vector<std::pair<std::string, bool>>{{"same", true},
                                                                         {"zdir", true},
                                                                         {"alpha", false},
                                                                         {"Beta", false},
                                                                         {"file9", false},
                                                                         {"file10", false},
                                                                         {"same", false}}));
}

TEST_F(DirectoryIndexReaderTests, ADirectorysPlacesAndSizeCoverEveryFileBelow) {
    // The three rows cover three places: an evicted file counts as cloud, a local one with a due
    // time as waiting, and a local one with neverDue as macOnly.
    files("room", {{"dir/freed", 100, FileState::evicted, 0},
                   {"dir/deep/waiting", 20, FileState::local, 5},
                   {"never", 1, FileState::local, neverDue}});
    const auto entries = DirectoryIndexReader::shared().directoryEntries("room", "");
    ASSERT_EQ(entries.size(), 2u);
    // 100 from dir/freed plus 20 from dir/deep/waiting, two levels down. The evicted file counts
    // with its full size.
    EXPECT_EQ(entries[0].size, 120);
    EXPECT_EQ(entries[0].places, Places::waiting | Places::cloud);
    EXPECT_EQ(entries[1].places, Places::macOnly);
}

TEST_F(DirectoryIndexReaderTests, ACancelledCallThrowsWithoutOpeningAnything) {
    files("room", {{"a", 1, FileState::local, 0}});
    std::stop_source stop;
    stop.request_stop();
    // One id has a database and would be answered, the other has none and would fail with
    // SQLiteError. OperationCancelled for both shows that the stop token is looked at before the
    // database is opened.
    for (const char* id : {"room", "missing"}) {
        EXPECT_THROW(DirectoryIndexReader::shared().directoryEntries(id, "", stop.get_token()), OperationCancelled) << id;
    }
    EXPECT_FALSE(fs::exists(container / "Rooms" / "missing"));
}

TEST_F(DirectoryIndexReaderTests, AMissingDatabaseGivesTheStoresOpenError) {
    EXPECT_THROW(DirectoryIndexReader::shared().directoryEntries("missing", ""), SQLiteError);
    // A failed read must not leave a new folder behind, as an open that creates what it does not
    // find would.
    EXPECT_FALSE(fs::exists(container / "Rooms" / "missing"));
    // Joined to Rooms, this id would name a folder beside it, so it has to fail as well; the test
    // asks for no more than the general Error.
    EXPECT_THROW(DirectoryIndexReader::shared().directoryEntries("../escape", ""), Error);
}

// The top level of a database as sqlite3 groups it, one "name|directory|size|places" per entry.
std::set<std::string> groupedBySqlite(const fs::path& database) {
    // The name is the path up to its first slash: in dir/deep/new.txt the slash is at 4, so substr
    // takes 3 characters, dir. Grouping by directory too keeps a file and a directory of one name
    // apart. Place values are powers of two, so SUM(DISTINCT) works as a bitwise or: two waiting
    // files give 2, and a waiting one with an evicted one gives 2 + 8 = 10.
    const auto grouped = sqliteReadOnly(
        database,
        "SELECT name, directory, SUM(size), SUM(DISTINCT place) FROM ("
        "  SELECT CASE WHEN instr(path, '/') = 0 THEN path ELSE substr(path, 1, instr(path, '/') - 1) END AS name,"
        "         instr(path, '/') > 0 AS directory, size,"
        "         CASE state WHEN 1 THEN 4 WHEN 2 THEN 8 ELSE CASE WHEN due = 9223372036854775807 THEN 1 ELSE 2 END END"
        "           AS place FROM files) GROUP BY name, directory");
    EXPECT_EQ(grouped.exitCode, 0) << grouped.output;
    // A set, because the rows come in the order of sqlite3's grouping and not in the reader's.
    // Nothing is lost by it, since name and directory together are unique after the GROUP BY.
    std::set<std::string> rows;
    std::istringstream lines(grouped.output);
    for (std::string line; std::getline(lines, line);) rows.insert(line);
    return rows;
}

// Here the rows come from the room runner, a process of its own that works on a real tree in the
// same container. Tests write files with put(), wait for the runner's progress by polling its
// database, and then read that database with the reader.
class EngineIndexTests : public DirectoryIndexReaderTests {
protected:
    RoomConfig docs = folder("R1", "Docs", MountKind::fileProvider);

    void SetUp() override {
        VORNHALE_REQUIRE_PEER(fs::exists(VORNHALE_ROOM_RUNNER), std::string("the room runner at ") + VORNHALE_ROOM_RUNNER);
        DirectoryIndexReaderTests::SetUp();
        // Set before the call to keep, as the braces there copy docs as it stands. Files under
        // never are expected to end up as macOnly.
        docs.policy.rules = {FolderRule("never/**", false, false)};
        keep({docs});
        fs::create_directories(layout("R1").tree());
    }
    // Written two hours ago, so due at once; a fresh file waits.
    void put(const std::string& path, std::size_t size, bool fresh = false) {
        writeText(layout("R1").tree() / path, std::string(size, 'v'));
        // The time is changed after the text is written, because writing sets it to now.
        if (!fresh) fs::last_write_time(layout("R1").tree() / path, fs::file_time_type::clock::now() - std::chrono::hours(2));
    }
    // Refreshes the model before each look at the condition, so the condition may rest on the
    // model's state as well as on the database. The deadline is checked after the condition, which
    // is therefore tried at least once. The result is false after about 90 seconds without
    // success.
    bool refreshUntil(const std::function<bool()>& condition) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (true) {
            model->refresh();
            if (condition()) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // The state comes back as text, such as "2" for an evicted file. A path without a row gives no
    // output, which equals none of the states, so a wait simply goes on.
    std::string stateOf(const std::string& path) {
        return sqliteReadOnly(layout("R1").database(), "SELECT state FROM files WHERE path = '" + path + "'").output;
    }
};

TEST_F(EngineIndexTests, AnEnginesIndexListsAsSqliteGroupsIt) {
    constexpr std::size_t big = 600 * 1024;
    // Two paths lie in system folders at the top and one in a .Trashes further down, which is an
    // ordinary folder to the reader. The other names repeat the sorting cases with real files.
    for (const char* path : {".fseventsd/0001", ".Trashes/501/gone.txt", "sub/.Trashes/kept.txt", "sub/file", "Beta",
                             "alpha", "file10", "file9", "zdir/a"})
        put(path, 10);
    put("dir/old.bin", big);
    put("never/secret.txt", 7);
    put("dir/deep/new.txt", 20, true);
    RoomRunnerProcess runner(RoomRunnerProcess::Options{
        .container = container, .room = "R1", .log = dir / "runner.log", .program = VORNHALE_ROOM_RUNNER});
    // Every file written long ago outside the system's folders is uploaded first.
    ASSERT_TRUE(eventually(
        [&] {
            // The eight are the seven files of 10 bytes that do not start with a dot,
            // sub/.Trashes/kept.txt among them, and dir/old.bin. The file under never and the
            // fresh one stay in state 0.
            return sqliteReadOnly(layout("R1").database(),
                                  "SELECT count(*) FROM files WHERE state = 1 AND path NOT LIKE '.%'")
                       .output == "8";
        },
        std::chrono::seconds(90)))
        << runner.output();
    ASSERT_TRUE(refreshUntil([&] { return model->isRunning("R1"); })) << runner.output();
    // Freeing one file of dir while its fresh file still waits gives that directory two places at
    // once.
    model->request(FolderRequest::Action::free, "R1", "dir/old.bin", true);
    ASSERT_EQ(model->requests().count("R1"), 1u) << model->lastError().value_or("");
    ASSERT_TRUE(refreshUntil([&] { return stateOf("dir/old.bin") == "2"; })) << runner.output();
    ASSERT_EQ(stateOf("dir/deep/new.txt"), "0") << "the fresh file still waits";
    // The runner ends before the comparison, so the reader and sqlite3 look at the same rows.
    ASSERT_EQ(runner.stop(SIGTERM), 0) << runner.output();

    auto& reader = DirectoryIndexReader::shared();
    const auto top = reader.directoryEntries("R1", "");
    EXPECT_EQ(names(top), (std::vector<std::pair<std::string, bool>>{{"dir", true},
                                                                     {"never", true},
                                                                     {"sub", true},
                                                                     {"zdir", true},
                                                                     {"alpha", false},
                                                                     {"Beta", false},
                                                                     {"file9", false},
                                                                     {"file10", false}}));
    // Every entry as sqlite3 groups the same rows; only the system's folders are left out.
    std::set<std::string> listed;
    // Written in the form of the sqlite3 rows, for example dir|1|614420|10: 600 * 1024 + 20 bytes,
    // with waiting 2 and cloud 8.
    for (const auto& entry : top)
        listed.insert(entry.name + "|" + (entry.isDirectory ? "1" : "0") + "|" + std::to_string(entry.size) + "|" +
                      std::to_string(entry.places.rawValue));
    std::set<std::string> reference = groupedBySqlite(layout("R1").database());
    // The text before the first bar is the name. Exactly two rows must go, .fseventsd and
    // .Trashes, which also proves that the engine did index them and that the reader is what
    // leaves them out.
    EXPECT_EQ(std::erase_if(reference,
                            [](const std::string& row) {
                                return Classifier::systemFolders().count(row.substr(0, row.find('|'))) != 0;
                            }),
              2u);
    EXPECT_EQ(listed, reference);
    EXPECT_EQ(top[0].places, Places::waiting | Places::cloud);
    EXPECT_EQ(top[0].size, static_cast<std::int64_t>(big + 20));
    EXPECT_EQ(top[1].places, Places::macOnly);
    EXPECT_EQ(top[4].places, Places::uploaded);
    EXPECT_EQ(names(reader.directoryEntries("R1", "sub")),
              (std::vector<std::pair<std::string, bool>>{{".Trashes", true}, {"file", false}}));
    EXPECT_EQ(names(reader.directoryEntries("R1", "dir")),
              (std::vector<std::pair<std::string, bool>>{{"deep", true}, {"old.bin", false}}));
}

} // namespace
} // namespace vornhale::testing
