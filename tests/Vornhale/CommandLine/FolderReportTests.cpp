// status, folder show, ls and activity over real state databases and status files.
#include "CommandLineProcess.hpp"

#include "core/config/PolicyEvaluator.hpp"
#include "core/config/RoomLayout.hpp"
#include "core/engine/RoomStatus.hpp"
#include "core/record/RoomStore.hpp"

namespace vornhale::testing {
namespace {

// Runs the command-line program against a home with one configured folder and compares what it
// prints, in most cases byte for byte. The fixture writes the configuration and the folder's own
// directory; a test then puts records into the folder's database or writes its status file, and
// run() gives back the exit code and both output streams. The ls and activity tests draw on the
// database, the status and folder show tests on the status file and the configuration. Records
// have to be stored before run() is called, as the command finds them on disk. Output taken on a
// terminal passes through unterminal() first, so that expected text can use plain newlines.
std::string unterminal(std::string text) {
    // The terminal writes a line end as CR LF.
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Just the return in front of a newline goes; a lone one, or one at the very end, stays
        // and would show up in a comparison. "a\r\nb\r" becomes "a\nb\r".
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

// Gives each test one folder, "Photos" with the id room-1, stored on "Disk" with the id disk-1.
// Tests add other ids, such as "gone" or "old-1", to stand for storages the configuration does not
// have.
class FolderReport : public CommandLineProcess {
protected:
    // Initialised while the fixture is constructed, after the base's members and before SetUp
    // runs, so it is built from the value home has at that point.
    fs::path photos = home / "Photos";

    void SetUp() override {
        CommandLineProcess::SetUp();
        fs::create_directories(photos);
        AppConfig config;
        config.providers.push_back(folderStorage("disk-1", "Disk", dir / "storage"));
        config.rooms.emplace_back("room-1", "Photos", MountKind::fskit, photos.string(), std::vector<std::string>{"disk-1"});
        writeConfig(config);
        // Makes the directory but no database and no status file in it. Tests that add nothing
        // rely on this to see what the commands print for a folder that has neither.
        fs::create_directories(container / "Rooms" / "room-1");
    }

    RoomLayout layout() const { return RoomLayout(container / "Rooms" / "room-1"); }

    // Opens the store anew for each record and lets it go on return, so no handle of the test is
    // left open when the command runs. The caller picks the id, and uses a different one for each
    // file of a test.
    void addFile(std::uint64_t id, const std::string& path, std::int64_t size, FileState state,
                 std::int64_t due = 0) {
        RoomStore store(layout().database(), false);
        FileRecord record;
        record.id = id;
        record.path = path;
        record.size = size;
        record.state = state;
        record.due = due;
        store.save(record);
    }

    // The time is in seconds since 1970, and expected output shows it as UTC: 1'700'000'000 prints
    // as 2023-11-14 22:13:20. The database gets events in the order of the calls, which is what
    // settles the order for events of the same second.
    void logEvent(RoomEvent::Kind kind, const std::string& path, const std::string& detail, std::int64_t bytes,
                  std::int64_t seconds) {
        RoomStore store(layout().database(), false);
        RoomEvent event;
        event.kind = kind;
        event.path = path;
        event.detail = detail;
        event.bytes = bytes;
        event.time = Date(std::chrono::seconds(seconds));
        store.log(event);
    }

    // Takes its own copy and fills in the identity, so tests set just the figures they care about.
    // The pid is the test's own, which belongs to a live process for as long as the command runs.
    // The stream is a temporary, so the file is flushed and closed before the function returns.
    void writeStatus(RoomStatus status) {
        status.roomID = "room-1";
        status.updatedAt = dateNow();
        status.pid = ::getpid();
        std::ofstream(layout().status()) << status.encode();
    }
};

TEST_F(FolderReport, ListingWithoutADatabaseAndActivityWithoutEvents) {
    EXPECT_EQ(run({"ls", "Photos"}).out, "No files here.\n");
    const Ran ran = run({"activity", "Photos"});
    EXPECT_EQ(ran.code, 0);
    EXPECT_EQ(ran.out, "Nothing yet.\n");
    // Without a folder name the command covers the configured folders, here just the one.
    EXPECT_EQ(run({"activity"}).out, "Nothing yet.\n");
}

TEST_F(FolderReport, ListingShowsWhereEachFileIs) {
    // Stored out of path order on purpose of the check: trip.jpg goes in before deep/raw.cr3, yet
    // the listing is sorted by path. Sizes are decimal and rounded, so 1'200 bytes show as 1 KB.
    addFile(1, "2024/trip.jpg", 2'500'000, FileState::synced);
    addFile(2, "2024/deep/raw.cr3", 40'000'000, FileState::evicted);
    addFile(3, "notes.txt", 1'200, FileState::local);
    // Has the same state as notes.txt, but with neverDue as its due time it is listed as "local
    // only" instead of "to upload". Its size of zero prints as a dash.
    addFile(4, "secret.env", 0, FileState::local, neverDue);
    Ran ran = run({"ls", "Photos"});
    EXPECT_EQ(ran.code, 0);
    EXPECT_EQ(ran.out, "CONTENT          SIZE  PATH\n"
                       "cloud           40 MB  2024/deep/raw.cr3\n"
                       "local + cloud  2.5 MB  2024/trip.jpg\n"
                       "to upload        1 KB  notes.txt\n"
                       "local only          \u2013  secret.env\n");
}

// A record that fails its check lists no files, though its rows still read; its activity is read
// as it stands, and shows nothing only once its events cannot be read.
TEST_F(FolderReport, ARecordThatFailsItsCheckListsNoFilesAndShowsTheEventsThatStillRead) {
    addFile(1, "notes.txt", 1'200, FileState::local);
    logEvent(RoomEvent::Kind::freed, "notes.txt", "", 1'200, 1'700'000'000);
    // The page's header goes, so that reading the page fails rather than misreads it.
    const auto scribble = [&](std::int64_t page) {
        // Opening for both reading and writing keeps the rest of the file; opening for writing
        // alone would empty it.
        std::fstream file(layout().database(), std::ios::in | std::ios::out | std::ios::binary);
        // SQLite counts pages from 1, so page 3 starts at byte 8192. The sum relies on pages of
        // 4096 bytes, as does the page count below.
        file.seekp(static_cast<std::streamoff>((page - 1) * 4096));
        file.write(std::string(64, '\xff').data(), 64);
        // A failed ASSERT inside a lambda leaves just the lambda; the test itself would run on.
        ASSERT_TRUE(file.good());
    };
    // Declared outside the block so that the page number outlives the connection, which has to be
    // gone before the file is overwritten by hand.
    std::int64_t events = 0;
    {
        SQLiteDatabase db(layout().database(), false);
        // The recursion counts from 1 to 2000 and stores each number padded with zeros to 100
        // characters. That is over 200'000 bytes, or some fifty pages, added after the tables that
        // hold the file and the event.
        db.execute("CREATE TABLE padding(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                   "2000) INSERT INTO padding SELECT printf('%0100d', i) FROM n;");
        // dbstat has a row for each page of a table; with a single short event the table fits on
        // one page, so one number is enough.
        events = db.scalar("SELECT pageno FROM dbstat WHERE name = 'events'");
    }
    // A page of the padding, after the files' and the events' own.
    const auto pages = fs::file_size(layout().database()) / 4096;
    ASSERT_GT(pages, 10u);
    // The last page but one: with 60 pages this is page 59, at byte 237'568.
    scribble(static_cast<std::int64_t>(pages) - 1);
    {
        // Proves the set-up before the command is tried: the file's row can still be read, while
        // SQLite's check, stopped at the first problem, no longer answers "ok". If either failed,
        // an empty listing would say nothing about the check.
        RoomStore store(layout().database(), true);
        ASSERT_EQ(store.files("", 10).size(), 1u) << "the rows themselves still read";
        ASSERT_NE(store.db()->query("PRAGMA quick_check(1)").front().front().text(), std::optional<std::string>("ok"));
    }
    // Naming the file itself gives the same answer as listing the whole folder, and neither counts
    // as a failure.
    for (const auto& words : std::vector<std::vector<std::string>>{{"ls", "Photos"}, {"ls", "Photos", "notes.txt"}}) {
        const Ran ran = run(words);
        EXPECT_EQ(ran.code, 0) << words.back();
        EXPECT_EQ(ran.out, "No files here.\n") << words.back();
    }
    const std::string shown = "TIME                 FOLDER  WHAT   SIZE  PATH\n"
                              "2023-11-14 22:13:20  Photos  freed  1 KB  notes.txt\n";
    EXPECT_EQ(run({"activity", "Photos"}).out, shown);
    EXPECT_EQ(run({"activity"}).out, shown);

    // Page 1 holds the database header and the schema. Overwriting that would spoil the whole file
    // rather than the events alone.
    ASSERT_GT(events, 1);
    scribble(events);
    // Shows that reading the events now throws, so the "Nothing yet." below comes from a failed
    // read and not from an empty table.
    EXPECT_THROW(RoomStore(layout().database(), true).events(10), std::exception);
    EXPECT_EQ(run({"activity", "Photos"}).out, "Nothing yet.\n");
    EXPECT_EQ(run({"activity"}).out, "Nothing yet.\n");
}

TEST_F(FolderReport, ListingOfADirectoryAFileAndPathsOutsideTheFolder) {
    addFile(1, "2024/trip.jpg", 2'500'000, FileState::synced);
    addFile(2, "2024/deep/raw.cr3", 40'000'000, FileState::evicted);
    addFile(3, "notes.txt", 1'200, FileState::local);
    EXPECT_EQ(run({"ls", "Photos", "2024/trip.jpg"}).out,
              "CONTENT          SIZE  PATH\nlocal + cloud  2.5 MB  2024/trip.jpg\n");
    // Three spellings of one directory: relative, with redundant dots and slashes, and absolute.
    // Each has to reach nested files and leave out those beside the directory.
    for (const std::string& word : {std::string("2024"), std::string("./2024//"), (photos / "2024").string()}) {
        const Ran ran = run({"ls", "Photos", word});
        EXPECT_EQ(ran.code, 0) << word;
        EXPECT_NE(ran.out.find("2024/deep/raw.cr3"), std::string::npos) << word;
        EXPECT_EQ(ran.out.find("notes.txt"), std::string::npos) << word;
    }
    EXPECT_NE(run({"ls", "Photos", photos.string()}).out.find("notes.txt"), std::string::npos);
    // "2024/../../etc" starts inside and climbs out. The path ending in "Photos2/x" begins with
    // the same text as the folder's own path but is a neighbour, so comparing plain prefixes would
    // wrongly let it in.
    for (const std::string& word : {std::string("../x"), std::string("2024/../../etc"), std::string(".."),
                                    photos.string() + "2/x", photos.string() + "/../Other"}) {
        const Ran ran = run({"ls", "Photos", word});
        EXPECT_EQ(ran.code, 1) << word;
        // The message repeats the path as it was typed, not in its resolved form.
        EXPECT_EQ(ran.err, "vornhale: " + word + " is not inside Photos.\n");
        EXPECT_EQ(ran.out, "");
    }
}

TEST_F(FolderReport, OnATerminalControlsInNamesShowAsQuestionMarks) {
    // The escape and bell characters would make a terminal change its window title. Each turns
    // into one question mark, and the printable characters between them stay.
    addFile(1, "bad\x1b]0;owned\x07name.txt", 5, FileState::local);
    addFile(2, "\xe6\x97\xa5\xe6\x9c\xac.txt", 5, FileState::local);   // two CJK characters
    addFile(3, "cafe\xcc\x81.txt", 5, FileState::local);               // e and a combining accent
    addFile(4, "\xf0\x9f\x93\xb7.jpg", 5, FileState::local);           // an emoji
    // NO_COLOR keeps styling out of the output, so any escape sequence left in it would have come
    // from a file name.
    const std::string out = unterminal(run({"ls", "Photos"}, {.terminal = true, .env = {{"NO_COLOR", "1"}}}).out);
    EXPECT_EQ(out, "CONTENT       SIZE  PATH\n"
                   "to upload  5 bytes  bad?]0;owned?name.txt\n"
                   "to upload  5 bytes  cafe\xcc\x81.txt\n"
                   "to upload  5 bytes  \xe6\x97\xa5\xe6\x9c\xac.txt\n"
                   "to upload  5 bytes  \xf0\x9f\x93\xb7.jpg\n");
    // Redirected, the name is passed on as it is.
    EXPECT_NE(run({"ls", "Photos"}).out.find("bad\x1b]0;owned\x07name.txt"), std::string::npos);
}

TEST_F(FolderReport, ActivityShowsTheOldestFirstWithinTheLimit) {
    logEvent(RoomEvent::Kind::uploaded, "a.jpg", "disk-1", 2'000'000, 1'700'000'000);
    // No storage with the id "gone" is configured, so the line says "uploaded" without naming one.
    logEvent(RoomEvent::Kind::uploaded, "b.jpg", "gone", 1'000, 1'700'000'060);
    logEvent(RoomEvent::Kind::freed, "a.jpg", "", 0, 1'700'000'120);
    logEvent(RoomEvent::Kind::failed, "c.jpg", "", 0, 1'700'000'180);
    logEvent(RoomEvent::Kind::notice, "", "", 0, 1'700'000'240);
    logEvent(RoomEvent::Kind::cleaned, "node_modules", "npm", 5'000, 1'700'000'300);
    logEvent(RoomEvent::Kind::fetched, "a.jpg", "", 2'000'000, 1'700'000'360);
    // Seven events against a limit of six: the first upload drops out, and the newest six print
    // from oldest to newest. "log" is accepted in place of "activity", and "+6" reads as 6. Events
    // of zero bytes leave the size blank.
    const Ran ran = run({"log", "--limit", "+6"});
    EXPECT_EQ(ran.code, 0);
    EXPECT_EQ(ran.out, "TIME                 FOLDER  WHAT              SIZE  PATH\n"
                       "2023-11-14 22:14:20  Photos  uploaded          1 KB  b.jpg\n"
                       "2023-11-14 22:15:20  Photos  freed                   a.jpg\n"
                       "2023-11-14 22:16:20  Photos  failed                  c.jpg\n"
                       "2023-11-14 22:17:20  Photos  note                    \n"
                       "2023-11-14 22:18:20  Photos  cleaned up (npm)  5 KB  node_modules\n"
                       "2023-11-14 22:19:20  Photos  brought back      2 MB  a.jpg\n");
    // A limit of seven reaches the first event again, whose storage id is looked up and shown by
    // its name, Disk.
    EXPECT_NE(run({"activity", "Photos", "--limit", "7"}).out.find("uploaded to Disk"), std::string::npos);
}

// Events of one second, uploads to a storage that is kept and to one that is gone in turns, and
// controls in a detail and a path: redirected as they are, on a terminal as "?" and styled.
TEST_F(FolderReport, ActivityOfOneSecondAcrossStoragesKeptAndGone) {
    logEvent(RoomEvent::Kind::uploaded, "a.jpg", "disk-1", 1'000, 1'700'000'000);
    logEvent(RoomEvent::Kind::uploaded, "b\x1b[2J.jpg", "gone", 1'000, 1'700'000'000);
    logEvent(RoomEvent::Kind::uploaded, "c.jpg", "disk-1", 1'000, 1'700'000'000);
    // The literal is split because a hex escape takes in as many hex digits as follow, and the "a"
    // of "answer" is one. The time is 86'400 seconds after the others, so the same hour on the
    // next day.
    logEvent(RoomEvent::Kind::failed, "d.jpg", "no\x07" "answer", 0, 1'700'086'400);
    EXPECT_EQ(run({"activity"}).out, "TIME                 FOLDER  WHAT               SIZE  PATH\n"
                                     "2023-11-14 22:13:20  Photos  uploaded to Disk   1 KB  a.jpg\n"
                                     "2023-11-14 22:13:20  Photos  uploaded           1 KB  b\x1b[2J.jpg\n"
                                     "2023-11-14 22:13:20  Photos  uploaded to Disk   1 KB  c.jpg\n"
                                     "2023-11-15 22:13:20  Photos  failed: no\x07" "answer        d.jpg\n");
    const std::string dim = "\x1b[2m", bad = "\x1b[31m", plain = "\x1b[0m";
    // Padding stands outside the styled text, and the codes add nothing to the width: "failed:
    // no?answer" takes 17 columns and sets the width of WHAT. The program's own codes get through
    // while those in names and details become question marks.
    EXPECT_EQ(unterminal(run({"activity", "Photos"}, {.terminal = true}).out),
              dim + "TIME" + plain + "                 " + dim + "FOLDER" + plain + "  " + dim + "WHAT" + plain +
                  "               " + dim + "SIZE" + plain + "  " + dim + "PATH" + plain + "\n" +
                  dim + "2023-11-14 22:13:20" + plain + "  Photos  uploaded to Disk   1 KB  a.jpg\n" +
                  dim + "2023-11-14 22:13:20" + plain + "  Photos  uploaded           1 KB  b?[2J.jpg\n" +
                  dim + "2023-11-14 22:13:20" + plain + "  Photos  uploaded to Disk   1 KB  c.jpg\n" +
                  dim + "2023-11-15 22:13:20" + plain + "  Photos  " + bad + "failed: no?answer" + plain +
                  "        d.jpg\n");
}

TEST_F(FolderReport, StatusOfARunningFolderWithTroubleAndTransfers) {
    RoomStatus status;
    status.totals.files = 1234;
    // The three totals do not overlap. What is on this computer is local plus synced, 1 + 2 = 3
    // MB; what is in the cloud is synced plus freed, 2 + 3 = 5 MB.
    status.totals.localBytes = 1'000'000;
    status.totals.syncedBytes = 2'000'000;
    status.totals.freedBytes = 3'000'000;
    ProviderStatus full;
    // Has no message, so the state itself is printed after the storage's name.
    full.state = ProviderStatus::State::full;
    status.providers["disk-1"] = full;
    ProviderStatus waiting;
    waiting.state = ProviderStatus::State::waiting;
    waiting.message = "The folder is gone";
    // This id is not in the configuration, so the id stands in for the name, and the message is
    // printed in place of the state.
    status.providers["old-1"] = waiting;
    // Five transfers are listed and the others counted: f0 to f4 appear, f5 and f6 become "and 2
    // more". The first one goes down, so that both arrows are seen.
    for (int i = 0; i < 7; ++i) {
        Transfer transfer;
        transfer.direction = i == 0 ? Transfer::Direction::down : Transfer::Direction::up;
        transfer.name = "f" + std::to_string(i) + ".jpg";
        transfer.total = 2'000'000;
        transfer.done = 1'000'000;
        status.transfers.push_back(transfer);
    }
    writeStatus(status);
    const Ran ran = run({"status"});
    EXPECT_EQ(ran.code, 0);
    const std::string out = ran.out;
    EXPECT_EQ(out.substr(0, out.find('\n') + 1), "FOLDER  STATE        ON THIS COMPUTER  IN THE CLOUD  FREED\n");
    EXPECT_NE(out.find("Photos  "), std::string::npos);
    EXPECT_NE(out.find("3 MB          5 MB   3 MB\n"), std::string::npos);
    EXPECT_NE(out.find("  Disk: full\n"), std::string::npos);
    EXPECT_NE(out.find("  old-1: The folder is gone\n"), std::string::npos);
    EXPECT_NE(out.find("  \u2193 f0.jpg  1 MB of 2 MB\n"), std::string::npos);
    EXPECT_NE(out.find("  \u2191 f4.jpg  1 MB of 2 MB\n"), std::string::npos);
    EXPECT_EQ(out.find("f5.jpg"), std::string::npos);
    EXPECT_NE(out.find("  and 2 more\n"), std::string::npos);
    EXPECT_NE(out.find("\n\n3 MB freed on this computer\n"), std::string::npos);
}

TEST_F(FolderReport, StatusAndShowOfAFolderWithoutAStatus) {
    Ran ran = run({"status"});
    EXPECT_EQ(ran.code, 0);
    EXPECT_EQ(ran.out, "FOLDER  STATE        ON THIS COMPUTER  IN THE CLOUD  FREED\n"
                       "Photos  Not mounted                 \u2013             \u2013      \u2013\n");
    // The folder is named by its path here; other tests use its name or its id. The 14 days and
    // the cleanup setting are defaults, since SetUp sets neither.
    ran = run({"folder", "show", photos.string()});
    EXPECT_EQ(ran.code, 0);
    EXPECT_EQ(ran.out, "Photos\n"
                       "  place         " + photos.string() + "  (FUSE, not mounted)\n"
                       "  state         Not mounted\n"
                       "\n"
                       "  storage       1. Disk\n"
                       "  free-after    14 days unused\n"
                       "  cleanup       off\n"
                       "  rules         0 of its own, 0 of Vornhale's changed\n"
                       "  id            room-1\n");
    // "folder" with nothing after it prints the same table as "status".
    EXPECT_EQ(run({"folder"}).out, run({"status"}).out);
}

TEST_F(FolderReport, OnATerminalWideAndCombiningNamesKeepTheColumnsInLine) {
    // Adds to the configuration SetUp wrote, so Photos stays as the first row.
    AppConfig config = readConfig();
    config.rooms.emplace_back("room-2", "\xe6\x97\xa5\xe6\x9c\xac", MountKind::fskit, (home / "a").string(),
                              std::vector<std::string>{"disk-1"}); // two CJK characters: four columns
    config.rooms.emplace_back("room-3", "cafe\xcc\x81", MountKind::fskit, (home / "b").string(),
                              std::vector<std::string>{"disk-1"}); // an e and a combining accent: four
    config.rooms.emplace_back("room-4", "\xf0\x9f\x93\xb7!", MountKind::fskit, (home / "c").string(),
                              std::vector<std::string>{"disk-1"}); // an emoji and a mark: three
    config.rooms.emplace_back("room-5", "esc\x1b[2J", MountKind::fskit, (home / "d").string(),
                              std::vector<std::string>{"disk-1"}); // shown as esc?[2J: seven
    writeConfig(config);
    const std::string rest = "  Not mounted                 \u2013             \u2013      \u2013\n";
    // The widest name as shown is "esc?[2J" with seven columns, so the others are padded to seven.
    // The two CJK characters take six bytes but four columns and get three spaces; counting bytes
    // would push the row out of line.
    EXPECT_EQ(unterminal(run({"status"}, {.terminal = true, .env = {{"NO_COLOR", "1"}}}).out),
              "FOLDER   STATE        ON THIS COMPUTER  IN THE CLOUD  FREED\n"
              "Photos " + rest +
              "\xe6\x97\xa5\xe6\x9c\xac   " + rest +
              "cafe\xcc\x81   " + rest +
              "\xf0\x9f\x93\xb7!    " + rest +
              "esc?[2J" + rest);
}

TEST_F(FolderReport, ShowOfAFolderWithAStatus) {
    RoomStatus status;
    status.totals.files = 1234;
    status.totals.localBytes = 1'000'000;
    status.totals.pendingBytes = 1'000'000;
    status.totals.pendingFiles = 1;
    // Indexing creates the entry, with its other fields at their defaults. The amount appears
    // beside the storage, while "in the cloud" still reads 0 bytes because that line comes from
    // the totals.
    status.providers["disk-1"].storedBytes = 7'000;
    writeStatus(status);
    const Ran ran = run({"folder", "show", "room-1"});
    EXPECT_EQ(ran.code, 0);
    // Zero totals print as "0 bytes" once there is a status; without one, the status table shows
    // dashes.
    EXPECT_NE(ran.out.find("  on this computer 1 MB\n  in the cloud  0 bytes\n  freed         0 bytes\n"
                           "  to upload     1 MB in 1 file\n  files         1234\n"),
              std::string::npos)
        << ran.out;
    EXPECT_NE(ran.out.find("  storage       1. Disk, holding 7 KB\n"), std::string::npos);
}

} // namespace
} // namespace vornhale::testing
