/*
 * Exercises the file rows of a RoomStore: how they are saved and read, how they move between local
 * and synced, and how they are selected and listed. Attaching content makes a file synced, and
 * detaching makes it local again while it keeps its content; content is released when another
 * replaces it or its last file is removed. The tests follow that release through the unused time
 * in the blobs table. The listing tests also fix order, limits and the treatment of hard links, so
 * a query that returns the right rows in another order fails.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/record/RoomStore.hpp"
#include "support/TestSupport.hpp"

using namespace vornhale;
using vornhale::testing::TempDir;

namespace {

constexpr std::int64_t T = 1'700'000'000;
// The shift is done in int and still fits. A constant of 1 << 31 or more needs a 64-bit left
// operand.
constexpr std::int64_t GiB = 1 << 30;
constexpr std::int64_t MiB = 1 << 20;

// The offsets tell the fields apart: a new local row takes its behind from changed, T - 10, and
// with due at T + 60 it is no upload candidate at T yet. mtime is built in a finer unit than the
// other times, as T times 1'000'000'000.
FileRecord record(std::uint64_t id, std::string path, FileState state = FileState::local) {
    FileRecord r;
    r.id = id;
    r.path = std::move(path);
    r.size = 100;
    r.mtime = T * 1'000'000'000 + 5;
    r.state = state;
    r.used = T;
    r.changed = T - 10;
    r.due = T + 60;
    return r;
}

// The key follows from the hash, so two contents never share an object unless a test changes the
// key.
BlobRecord content(const std::string& hash) {
    BlobRecord b;
    b.hash = hash;
    b.size = 100;
    b.provider = "s3-main";
    b.key = "docs/" + hash;
    b.ref = "v1";
    return b;
}

class RoomStoreFilesTest : public ::testing::Test {
protected:
    TempDir dir{"vornhale-files"};
    RoomStore store{dir / "Rooms" / "one" / "state.sqlite", false};

    // A missing row and a NULL both give std::nullopt, so read that as "in use" only for content
    // that was saved.
    std::optional<std::int64_t> unusedSince(const std::string& hash) {
        const auto rows = store.db()->query("SELECT unused_since FROM blobs WHERE hash = ?", hash);
        return rows.empty() ? std::nullopt : rows.front().front().integer();
    }
    // Keeps the order of the records, so comparing the result checks the order as well.
    static std::vector<std::string> paths(const std::vector<FileRecord>& records) {
        std::vector<std::string> out;
        for (const auto& r : records) out.push_back(r.path);
        return out;
    }
};

TEST_F(RoomStoreFilesTest, SavedRecordReadsBackWholeByIdAndPathAcrossConnections) {
    auto r = record(7, "Projects/report.pdf", FileState::evicted);
    r.blob = "ab12";
    r.fileClass = FileClass::media;
    // The zero byte and 0xff would show a value that was cut off or converted as text on its way
    // through the database.
    r.present = Bytes{0x01, 0x00, 0xff};
    r.ctime = T * 1'000'000'000 + 9;
    r.uploaded = T - 5;
    r.due = neverDue;
    store.save(r);

    // Compares whole records, so a column forgotten in saving or in reading fails here. The
    // assertion ends the test, as the checks below would only repeat the failure.
    ASSERT_EQ(store.file(7), r);
    EXPECT_EQ(store.file("Projects/report.pdf"), r);
    EXPECT_EQ(store.file(8), std::nullopt);
    EXPECT_EQ(store.file("Projects/other.pdf"), std::nullopt);

    // A reader in its own connection, as the application and the command line open it.
    RoomStore reader(store.url(), true);
    EXPECT_EQ(reader.file(7), r);
}

TEST_F(RoomStoreFilesTest, IdsAboveTheSignedRangeKeepTheirSixtyFourBits) {
    // The top bit is set, so the signed 64-bit column holds this id as -1152921504606846975.
    // Converting it back must give the same bits.
    const std::uint64_t id = 0xF000'0000'0000'0001ULL;
    store.save(record(id, "big-id.txt"));
    EXPECT_EQ(store.file(id)->path, "big-id.txt");
    EXPECT_EQ(store.allFileIDs(), std::set<std::uint64_t>{id});
    EXPECT_EQ(store.db()->scalar("SELECT id FROM files WHERE path = ?", "big-id.txt"), static_cast<std::int64_t>(id));
}

TEST_F(RoomStoreFilesTest, BehindOfANewRowFollowsItsStateAndAnExistingRowKeepsUploadedAndBehind) {
    store.save(record(1, "new-local.txt"));
    EXPECT_EQ(store.file(1)->behind, T - 10) << "a new local row is behind since its change";

    auto synced = record(2, "synced.txt", FileState::synced);
    // Ignored when saving: a row that is not local is stored without a behind time, whatever the
    // record says. uploaded, in contrast, is taken over for a new row.
    synced.behind = T - 99;
    synced.uploaded = T - 1;
    store.save(synced);
    EXPECT_EQ(store.file(2)->behind, std::nullopt) << "only local rows are behind";
    EXPECT_EQ(store.file(2)->uploaded, T - 1);

    // Id 1 exists already, so this save updates it. Path and size are replaced, while uploaded and
    // behind in the record are ignored and keep their stored values, nothing and T - 10.
    auto again = record(1, "renamed.txt");
    again.uploaded = T + 500;
    again.behind = T + 500;
    again.size = 7;
    store.save(again);
    const auto stored = store.file(1);
    EXPECT_EQ(stored->path, "renamed.txt");
    EXPECT_EQ(stored->size, 7);
    EXPECT_EQ(stored->uploaded, std::nullopt);
    EXPECT_EQ(stored->behind, T - 10);
}

TEST_F(RoomStoreFilesTest, ValuesOfUnexpectedTypesReadAsDefaults) {
    // SQLite lets these columns hold values of other types, so reading has to cope with them. Text
    // in a number column reads as 0, 2.9 as 2, the unknown codes 7 and 42 fall back to local and
    // document, and a blob or present of the wrong type reads as absent.
    store.db()->execute("INSERT INTO files (id, path, size, mtime, state, blob, used, changed, class, due, present) "
                        "VALUES (3, 'odd', 'big', 1.5, 7, x'00', 'x', 2.9, 42, 'soon', 'text')");
    const auto r = store.file(3);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->state, FileState::local);
    EXPECT_EQ(r->fileClass, FileClass::document);
    EXPECT_EQ(r->size, 0);
    EXPECT_EQ(r->mtime, 1) << "a float reads truncated";
    EXPECT_EQ(r->blob, std::nullopt);
    EXPECT_EQ(r->used, 0);
    EXPECT_EQ(r->changed, 2);
    EXPECT_EQ(r->due, 0);
    EXPECT_EQ(r->present, std::nullopt);
}

TEST_F(RoomStoreFilesTest, UploadCandidatesComeEarliestFirstAndNextDueIgnoresNever) {
    EXPECT_EQ(store.nextDue(), std::nullopt);
    auto never = record(1, "never.bin");
    never.due = neverDue;
    store.save(never);
    EXPECT_EQ(store.nextDue(), std::nullopt) << "a file never to upload has no due time";

    // Two files share the due time T and are inserted with b.txt first, so their order in the
    // result must come from the path. The values -1 and 0 lie before any real time and come first,
    // and T + 100 is not due at T.
    const std::vector<std::pair<std::string, std::int64_t>> due = {
        {"b.txt", T}, {"a.txt", T}, {"forward.txt", -1}, {"later.txt", T + 100}, {"now.txt", 0}};
    std::uint64_t id = 10;
    for (const auto& [path, when] : due) {
        auto r = record(id++, path);
        r.due = when;
        store.save(r);
    }
    auto synced = record(30, "synced-due.txt", FileState::synced);
    // This would sort near the front, but a synced file is no candidate for upload.
    synced.due = 0;
    store.save(synced);

    EXPECT_EQ(paths(store.uploadCandidates(T, 10)),
              (std::vector<std::string>{"forward.txt", "now.txt", "a.txt", "b.txt"}));
    EXPECT_EQ(paths(store.uploadCandidates(T, 2)), (std::vector<std::string>{"forward.txt", "now.txt"}));
    // The smallest due time among the local files, that of forward.txt. never.bin is still
    // recorded and does not count.
    EXPECT_EQ(store.nextDue(), -1);
}

TEST_F(RoomStoreFilesTest, FreeCandidatesAreSyncedNonEmptyAndLeastRecentlyUsedFirst) {
    // The rows left out fail one condition each: 3 is empty, 4 was used after the limit, 5 is
    // local and 6 is evicted already. Row 7 was used exactly at T - 100 and is included.
    const struct {
        std::uint64_t id;
        const char* path;
        FileState state;
        std::int64_t size, used;
    } rows[] = {
        {1, "old.mov", FileState::synced, 10, T - 300},  {2, "older.mov", FileState::synced, 10, T - 900},
        {3, "empty.mov", FileState::synced, 0, T - 999}, {4, "recent.mov", FileState::synced, 10, T},
        {5, "local.mov", FileState::local, 10, T - 999}, {6, "freed.mov", FileState::evicted, 10, T - 999},
        {7, "edge.mov", FileState::synced, 10, T - 100},
    };
    for (const auto& row : rows) {
        auto r = record(row.id, row.path, row.state);
        r.size = row.size;
        r.used = row.used;
        store.save(r);
    }
    EXPECT_EQ(paths(store.freeCandidates(T - 100, 10)), (std::vector<std::string>{"older.mov", "old.mov", "edge.mov"}));
    EXPECT_EQ(paths(store.freeCandidates(T - 100, 1)), (std::vector<std::string>{"older.mov"}));
    EXPECT_EQ(store.files(FileState::evicted).size(), 1u);
    // Selecting by state alone has no further conditions, so the empty and the recently used file
    // count here too.
    EXPECT_EQ(store.files(FileState::synced).size(), 5u);
}

TEST_F(RoomStoreFilesTest, AttachRecordsTheUploadAndReleasesOnlyAReplacedContent) {
    store.save(content("old"), T - 50);
    store.save(content("new"), T - 50);
    auto r = record(1, "a.txt");
    // present and ctime are filled in so that clearing them can be seen later.
    r.present = Bytes{1};
    r.ctime = 5;
    store.save(r);
    // After the hash come the size, the mtime and the time of the upload.
    store.attach(1, "old", 100, 111, T - 40);
    EXPECT_EQ(unusedSince("old"), std::nullopt);

    // The file keeps old as its content while it is local, so old is not released here but by the
    // next attach, at T.
    store.detach(1, T - 30);
    store.attach(1, "new", 200, 222, T);
    const auto a = store.file(1);
    EXPECT_EQ(a->state, FileState::synced);
    EXPECT_EQ(a->blob, "new");
    EXPECT_EQ(a->size, 200);
    EXPECT_EQ(a->mtime, 222);
    // The due time T + 60 set by record() is gone: a synced file waits for no upload.
    EXPECT_EQ(a->due, 0);
    EXPECT_EQ(a->present, std::nullopt);
    EXPECT_EQ(a->uploaded, T);
    EXPECT_EQ(a->behind, std::nullopt);
    EXPECT_EQ(a->ctime, std::nullopt) << "detach cleared it and attach leaves it";
    EXPECT_EQ(unusedSince("new"), std::nullopt);
    EXPECT_EQ(unusedSince("old"), T) << "no file uses the replaced content any more";

    // The same content again releases nothing.
    store.attach(1, "new", 200, 222, T + 10);
    EXPECT_EQ(unusedSince("new"), std::nullopt);
}

TEST_F(RoomStoreFilesTest, ReplacedContentStaysInUseWhileAnotherFileHasIt) {
    store.save(content("shared"), T);
    store.save(content("other"), T);
    store.save(record(1, "a.txt"));
    store.save(record(2, "b.txt"));
    store.attach(1, "shared", 100, 1, T);
    store.attach(2, "shared", 100, 1, T);
    // File 2 still points at shared, so replacing it in file 1 releases nothing. The removal of
    // file 2 does, with the time of that call.
    store.attach(1, "other", 100, 1, T + 5);
    EXPECT_EQ(unusedSince("shared"), std::nullopt);
    store.removeFile(2, T + 9);
    EXPECT_EQ(unusedSince("shared"), T + 9);
}

TEST_F(RoomStoreFilesTest, AttachingManyRecordsEachAsAttachWouldOrNoneOfThem) {
    store.save(content("old"), T - 50);
    store.save(content("x"), T - 50);
    store.save(content("y"), T - 50);
    store.save(record(1, "a.txt"));
    store.save(record(2, "b.txt"));
    store.attach(1, "old", 100, 1, T - 40);
    // File 1 is local again but still holds old, which gives the batch below a content to release.
    store.detach(1, T - 30);

    // A content without a row fails the whole lot: nothing of the others is recorded either.
    const auto a = store.file(1), b = store.file(2);
    // The valid entry stands first on purpose: file 1 must be unchanged even though the failing
    // entry comes after it.
    EXPECT_THROW(store.attachAll({{.id = 1, .blob = "x", .size = 10, .mtime = 11},
                                  {.id = 2, .blob = "missing", .size = 20, .mtime = 22}},
                                 T),
                 RoomStore::ContentGone);
    EXPECT_EQ(store.file(1), a);
    EXPECT_EQ(store.file(2), b);

    store.attachAll({{.id = 1, .blob = "x", .size = 10, .mtime = 11}, {.id = 2, .blob = "y", .size = 20, .mtime = 22}}, T);
    // The first element spells out the pair type, which the braces of the second one need to be
    // understood.
    for (const auto& [id, blob] : {std::pair<std::uint64_t, const char*>{1, "x"}, {2, "y"}}) {
        const auto r = store.file(id);
        EXPECT_EQ(r->state, FileState::synced) << id;
        EXPECT_EQ(r->blob, blob) << id;
        EXPECT_EQ(r->uploaded, T) << id;
        EXPECT_EQ(unusedSince(blob), std::nullopt) << id;
    }
    EXPECT_EQ(store.file(2)->size, 20);
    EXPECT_EQ(unusedSince("old"), T) << "the content file 1 had before is free";
    // Id 99 has no row and is left out without an error.
    EXPECT_EQ(store.files(std::vector<std::uint64_t>{2, 1, 99}).size(), 2u);

    // A file given twice ends as two attaches in turn leave it: the content it held in between
    // is free, not held by nothing for good.
    store.save(content("z"), T);
    // File 2 goes from y to z and back to y. The first entry releases y and the second takes it
    // again and releases z. z was saved at T, so finding T + 5 there proves that it was held and
    // let go, not merely skipped.
    store.attachAll({{.id = 2, .blob = "z", .size = 30, .mtime = 33}, {.id = 2, .blob = "y", .size = 20, .mtime = 22}},
                    T + 5);
    EXPECT_EQ(store.file(2)->blob, "y");
    EXPECT_EQ(unusedSince("y"), std::nullopt);
    EXPECT_EQ(unusedSince("z"), T + 5);
}

TEST_F(RoomStoreFilesTest, AttachOfUnrecordedContentChangesNothing) {
    store.save(content("kept"), T);
    store.save(record(1, "a.txt"));
    store.attach(1, "kept", 100, 1, T);
    store.detach(1, T + 1);
    const auto before = store.file(1);

    // Replacing content releases the previous one, so a failing attach must not get as far as
    // marking kept unused.
    EXPECT_THROW(store.attach(1, "missing", 5, 5, T + 2), RoomStore::ContentGone);
    EXPECT_EQ(store.file(1), before);
    EXPECT_EQ(unusedSince("kept"), std::nullopt);

    // Inside the caller's transaction the failure reaches the caller, whose work rolls back.
    EXPECT_THROW(store.db()->transaction([&] {
        // Changes the row before the failure, so that there is something to roll back. If attach
        // swallowed the error, the transaction would commit and due would stay at 12345.
        store.setDue(1, 12345);
        store.attach(1, "missing", 5, 5, T + 2);
    }),
                 RoomStore::ContentGone);
    EXPECT_EQ(store.file(1), before);
}

TEST_F(RoomStoreFilesTest, DetachKeepsTheFirstBehindAndTheStoredContent) {
    store.save(content("h"), T);
    store.save(record(1, "a.txt"));
    store.attach(1, "h", 100, 1, T);
    // Written directly so that detach finds present and ctime filled in and has something to
    // clear.
    store.db()->run("UPDATE files SET state = 2, present = x'01', ctime = 9 WHERE id = 1");
    store.detach(1, T + 100);
    auto r = store.file(1);
    EXPECT_EQ(r->state, FileState::local);
    EXPECT_EQ(r->present, std::nullopt);
    EXPECT_EQ(r->ctime, std::nullopt);
    EXPECT_EQ(r->behind, T + 100);
    EXPECT_EQ(r->blob, "h");
    EXPECT_EQ(r->uploaded, T);

    // The file is local already, so its behind time stands: it tells since when the stored content
    // is out of date, not when detach was last called.
    store.detach(1, T + 500);
    EXPECT_EQ(store.file(1)->behind, T + 100);
    store.detach(99, T) /* no row: no error */;
}

TEST_F(RoomStoreFilesTest, UsedTimeNeverMovesBackButEveryMatchedUpdateIsCounted) {
    store.save(record(1, "a.txt"));
    EXPECT_EQ(store.usedWrites(), 0);
    store.setUsed(1, T + 50);
    EXPECT_EQ(store.file(1)->used, T + 50);
    // The earlier time matches the row and is counted, but the stored value stays at T + 50. The
    // counter thus tells how many updates met a row, not how many changed it; id 404 meets none,
    // and the count stays at 2.
    store.setUsed(1, T - 1000);
    EXPECT_EQ(store.file(1)->used, T + 50);
    EXPECT_EQ(store.usedWrites(), 2);
    store.setUsed(404, T);
    EXPECT_EQ(store.usedWrites(), 2);
}

TEST_F(RoomStoreFilesTest, SingleColumnUpdates) {
    store.save(record(1, "a.txt"));
    store.setDue(1, 77);
    // Path and class are written together. The class comes from the caller, so a rename that
    // changes the kind of file has to pass the new one.
    store.setPath(1, "moved/a.mp4", FileClass::media);
    store.setPresent(1, Bytes{});
    auto r = store.file(1);
    EXPECT_EQ(r->due, 77);
    EXPECT_EQ(r->path, "moved/a.mp4");
    EXPECT_EQ(r->fileClass, FileClass::media);
    EXPECT_EQ(r->present, Bytes{}) << "an empty chunk map is not the absence of one";
    store.setPresent(1, std::nullopt);
    EXPECT_EQ(store.file(1)->present, std::nullopt);
    // The path was replaced, not added as a second name, so the old one finds nothing.
    EXPECT_EQ(store.file("a.txt"), std::nullopt);
}

TEST_F(RoomStoreFilesTest, HardLinksAreRecordedDistinctlyAndGoWithTheirFile) {
    store.save(content("h"), T);
    store.save(record(1, "a/one.txt"));
    store.save(record(2, "solo.txt"));
    store.attach(1, "h", 100, 1, T);

    // The list holds all names of the file, the main path included, and a repeated name is
    // recorded once.
    store.setLinks(1, {"a/one.txt", "b/two.txt", "b/two.txt"});
    EXPECT_EQ(store.links(1), (std::vector<std::string>{"a/one.txt", "b/two.txt"}));
    EXPECT_EQ(store.linkedFileIDs(), std::set<std::uint64_t>{1});
    EXPECT_EQ(store.allFileIDs(), (std::set<std::uint64_t>{1, 2}));
    EXPECT_EQ(store.file("b/two.txt"), std::nullopt) << "a link name is no main path";

    // A single name is no hard link, so the recorded names are cleared rather than reduced to one.
    store.setLinks(1, {"a/one.txt"});
    EXPECT_TRUE(store.links(1).empty());
    store.setLinks(1, {"a/one.txt", "b/two.txt"});
    store.setLinks(1, {"a/one.txt", "a/one.txt"}); // one name, given twice
    EXPECT_TRUE(store.links(1).empty());
    EXPECT_TRUE(store.linkedFileIDs().empty());
    // Recorded once more so that removing the file has link names to take along.
    store.setLinks(1, {"a/one.txt", "c/three.txt"});

    store.removeFile(1, T + 3);
    EXPECT_EQ(store.file(1), std::nullopt);
    EXPECT_TRUE(store.links(1).empty());
    EXPECT_TRUE(store.linkedFileIDs().empty());
    EXPECT_EQ(unusedSince("h"), T + 3);
    store.removeFile(1, T + 4); // gone already: no error
}

TEST_F(RoomStoreFilesTest, FilesUnderAFolderTakeExactlyItsPathsAndItsLinkNames) {
    std::uint64_t id = 1;
    // The names surround the separator: in byte order '.' comes just before '/' and '0' just after
    // it, so a careless prefix or range would let in a.txt, a0 or ab/c. The folder's own path, a,
    // does not lie under itself.
    for (const char* path : {"a", "a/b", "a/b/c", "ab/c", "a.txt", "a0", "z/far.txt"}) store.save(record(id++, path));
    // A file whose main path is outside the folder and whose second name is inside it.
    store.setLinks(7, {"z/far.txt", "a/near.txt"});

    // File 7 appears under its link name, sorted among the main paths.
    EXPECT_EQ(paths(store.files("a", 100)), (std::vector<std::string>{"a/b", "a/b/c", "a/near.txt"}));
    const auto near = store.files("a", 100).back();
    EXPECT_EQ(near.id, 7u);
    EXPECT_EQ(near.size, 100);
    // The row itself has a behind time of T - 10, as a new local one does. The folder listing
    // leaves the field empty, so do not read it from there.
    EXPECT_EQ(near.behind, std::nullopt);
    // The limit applies to the merged and sorted list of main paths and link names.
    EXPECT_EQ(paths(store.files("a", 2)), (std::vector<std::string>{"a/b", "a/b/c"}));
    EXPECT_EQ(paths(store.files("z", 100)), (std::vector<std::string>{"z/far.txt"})) << "main path listed once";
    // An empty folder name lists all paths. Byte order puts a.txt before a/b and a0 after the
    // whole folder.
    EXPECT_EQ(paths(store.files("", 100)),
              (std::vector<std::string>{"a", "a.txt", "a/b", "a/b/c", "a/near.txt", "a0", "ab/c", "z/far.txt"}));
    EXPECT_EQ(store.files("", 3).size(), 3u);
}

TEST_F(RoomStoreFilesTest, TheListingGivesWhatTheFilesUnderAFolderHold) {
    std::uint64_t id = 1;
    const std::vector<std::pair<const char*, FileState>> rows = {
        {"a", FileState::local},    {"a/b", FileState::synced}, {"a/b/c", FileState::evicted}, {"ab/c", FileState::local},
        {"a.txt", FileState::synced}, {"a0", FileState::local}, {"z/far.txt", FileState::evicted}};
    for (const auto& [path, state] : rows) {
        FileRecord row = record(id, path, state);
        // Sizes and due times vary by id, so a value taken from the wrong row shows up; file 7 has
        // 7000.
        row.size = static_cast<std::int64_t>(id) * 1000;
        row.due = id % 2 == 0 ? neverDue : T + static_cast<std::int64_t>(id);
        store.save(row);
        ++id;
    }
    store.setLinks(7, {"z/far.txt", "a/near.txt"});

    // Covers a limit that cuts the list, a folder reached through a link name, a nested folder and
    // a folder without files.
    for (const auto& [under, limit] : std::vector<std::pair<std::string, std::int64_t>>{
             {"", 100}, {"", 3}, {"a", 100}, {"a", 2}, {"z", 100}, {"a/b", 100}, {"none", 100}}) {
        std::vector<std::tuple<std::string, std::int64_t, FileState, std::int64_t>> listed, recorded;
        store.eachListedFile(under, limit, [&](const RoomStore::ListedFile& file) {
            // The path is copied into a string, so the collected list does not depend on how long
            // the listed file stays valid after the call.
            listed.emplace_back(std::string(file.path), file.size, file.state, file.due);
        });
        // files() serves as the reference: both ways of listing must agree in rows, values and
        // order.
        for (const auto& file : store.files(under, limit)) recorded.emplace_back(file.path, file.size, file.state, file.due);
        EXPECT_EQ(listed, recorded) << "under \"" << under << "\", limit " << limit;
    }
    std::vector<std::string> near;
    store.eachListedFile("a", 100, [&](const RoomStore::ListedFile& file) {
        if (file.path == "a/near.txt") near.emplace_back(std::to_string(file.size));
    });
    EXPECT_EQ(near, std::vector<std::string>{"7000"}) << "a link name carries its file's values";
}

TEST_F(RoomStoreFilesTest, FilesInAPackAreFoundThroughTheirContent) {
    auto member = content("m1");
    member.key = "packs/p.pack.zip";
    member.pack = "p";
    store.save(member, T);
    // The record is reused with another hash and offset. Key and pack stay, so m2 lies in the same
    // archive as m1.
    member.hash = "m2";
    member.offset = 300;
    store.save(member, T);
    store.save(content("alone"), T);
    store.save(record(1, "one.txt"));
    store.save(record(2, "two.txt"));
    store.save(record(3, "three.txt"));
    store.attach(1, "m1", 100, 1, T);
    store.attach(2, "m2", 100, 1, T);
    store.attach(3, "alone", 100, 1, T);
    std::set<std::string> found;
    // Collected in a set because the order of the result is not part of the check.
    for (const auto& r : store.filesWithBlobIn("p")) found.insert(r.path);
    EXPECT_EQ(found, (std::set<std::string>{"one.txt", "two.txt"}));
    EXPECT_TRUE(store.filesWithBlobIn("q").empty());
}

TEST_F(RoomStoreFilesTest, BringDueForwardTouchesOnlyFilesWaitingForTheSpacing) {
    // The due times sit at the edge of the spacing after the upload at T: 7200 for 1 GiB and 1800
    // for 100 MiB. One more, as in gib-later.bin, is a later time set for another reason and
    // stays. A file never uploaded has no upload to keep a distance from.
    const struct {
        const char* path;
        std::int64_t size, due;
        std::optional<std::int64_t> uploaded;
        FileState state;
        std::int64_t expected;
    } cases[] = {
        {"gib-spaced.bin", GiB, T + 7200, T, FileState::local, -1},
        {"gib-later.bin", GiB, T + 7201, T, FileState::local, T + 7201},
        {"small-spaced.bin", 100 * MiB, T + 1800, T, FileState::local, -1},
        {"never-uploaded.bin", 100 * MiB, T + 1800, std::nullopt, FileState::local, T + 1800},
        {"synced.bin", 100 * MiB, T + 1800, T, FileState::synced, T + 1800},
    };
    std::uint64_t id = 1;
    for (const auto& c : cases) {
        auto r = record(id++, c.path, c.state);
        r.size = c.size;
        r.due = c.due;
        r.uploaded = c.uploaded;
        store.save(r);
    }
    // The count covers the two rows that were moved. Their new due time of -1 puts them ahead of
    // the times in uploadCandidates.
    EXPECT_EQ(store.bringDueForward(T + 10), 2);
    id = 1;
    for (const auto& c : cases) EXPECT_EQ(store.file(id++)->due, c.expected) << c.path;

    // Once its spacing time has passed, a file is not waiting for it any more.
    auto late = record(50, "late.bin");
    late.size = 100 * MiB;
    late.uploaded = T;
    late.due = T + 1800;
    store.save(late);
    // The time given equals the due time, so the file counts as due already. It keeps its time,
    // and nothing is counted.
    EXPECT_EQ(store.bringDueForward(T + 1800), 0);
    EXPECT_EQ(store.file(50)->due, T + 1800);
}

} // namespace
