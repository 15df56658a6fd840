/*
 * Logs events into a SQLite store and reads them back, through the store's own calls and through
 * plain SQL on the same database, so that the stored form is checked as well as the returned one.
 * The store assigns identifiers, keeps times in whole seconds and lists the newest first. The last
 * tests cover the JSON form, which is stricter about unknown kinds than the store is.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/record/RoomStore.hpp"
#include "storage/JsonFields.hpp"
#include "support/TestSupport.hpp"

using namespace vornhale;
using namespace std::chrono_literals;
using vornhale::testing::TempDir;
namespace fs = std::filesystem;

namespace {

Date at(std::int64_t seconds) { return Date(std::chrono::seconds(seconds)); }

// The identifier stays 0 because the store gives out its own when the event is logged.
RoomEvent event(std::int64_t seconds, RoomEvent::Kind kind, std::string path, std::string detail = "",
                std::int64_t bytes = 0) {
    return {.id = 0,
            .time = at(seconds),
            .kind = kind,
            .path = std::move(path),
            .detail = std::move(detail),
            .bytes = bytes};
}

std::vector<std::string> pathsOf(const std::vector<RoomEvent>& events) {
    std::vector<std::string> paths;
    for (const auto& e : events) paths.push_back(e.path);
    return paths;
}

// The order of the members matters: the store opens a file inside the temporary folder, so the
// folder must be made first and removed last.
class RoomEventsTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path file = dir / "state.sqlite";
    RoomStore store{file, false};
};

} // namespace

// The caller's 42 is ignored and the first row gets 1. The time 1700000000 plus 1.9 seconds is
// stored as 1700000001, cut off and not rounded.
TEST_F(RoomEventsTest, LoggedEventReadsBackWithItsNewIdAndWholeSeconds) {
    RoomEvent logged = event(1700000000, RoomEvent::Kind::uploaded, "docs/report.pdf", "s3-main", 123456);
    logged.id = 42;
    logged.time += 1900ms;
    store.log(logged);
    const auto events = store.events(10);
    ASSERT_EQ(events.size(), 1u);
    RoomEvent expected = logged;
    expected.id = 1;
    expected.time = at(1700000001);
    EXPECT_EQ(events[0], expected);
    EXPECT_EQ(store.db()->scalar("SELECT time FROM events"), 1700000001);
}

TEST_F(RoomEventsTest, FractionIsDroppedTowardZero) {
    store.log(event(0, RoomEvent::Kind::notice, "at 1970"));
    // This time is -1.5 seconds, which becomes -1. Rounding down would give -2, a difference that
    // shows only before 1970.
    RoomEvent early = event(-2, RoomEvent::Kind::notice, "just before 1970");
    early.time += 500ms;
    store.log(early);
    EXPECT_EQ(store.db()->query("SELECT time FROM events ORDER BY id"),
              (std::vector<SQLRow>{{SQLValue(std::int64_t{0})}, {SQLValue(std::int64_t{-1})}}));
}

TEST_F(RoomEventsTest, IdentifiersAreNeverReused) {
    for (int i = 0; i < 3; ++i) store.log(event(100, RoomEvent::Kind::freed, "f" + std::to_string(i)));
    // The row with the highest identifier is deleted on purpose: SQLite by default continues from
    // the largest one present and would hand out 3 again.
    store.db()->run("DELETE FROM events WHERE id = 3");
    store.log(event(100, RoomEvent::Kind::freed, "after"));
    EXPECT_EQ(store.events(1).at(0).id, 4);
}

// The times are out of order, so sorting by time would put "e2" first. A limit of 0 gives nothing,
// and one above the number of rows gives them all.
TEST_F(RoomEventsTest, NewestFirstByLoggingOrderWhateverTheTimes) {
    const std::int64_t times[] = {500, 100, 900, 300, 200};
    for (int i = 0; i < 5; ++i) store.log(event(times[i], RoomEvent::Kind::fetched, "e" + std::to_string(i)));
    EXPECT_TRUE(store.events(0).empty());
    EXPECT_EQ(pathsOf(store.events(3)), (std::vector<std::string>{"e4", "e3", "e2"}));
    EXPECT_EQ(pathsOf(store.events(99)), (std::vector<std::string>{"e4", "e3", "e2", "e1", "e0"}));
}

// The cutoff itself is kept: of the times t - 1, t and t + 1, only the first is removed.
TEST_F(RoomEventsTest, TrimKeepsTheBoundaryAndRemovesWhatIsOlder) {
    const std::int64_t t = 1700000000;
    store.log(event(t - 1, RoomEvent::Kind::cleaned, "older"));
    store.log(event(t, RoomEvent::Kind::cleaned, "at"));
    store.log(event(t + 1, RoomEvent::Kind::cleaned, "newer"));
    store.trimEvents(t);
    EXPECT_EQ(pathsOf(store.events(10)), (std::vector<std::string>{"newer", "at"}));
}

// The names are part of the stored format, so renaming one would change how existing rows read.
// Matching is case-sensitive, as "Uploaded" shows.
TEST_F(RoomEventsTest, EveryKindIsStoredByItsName) {
    const std::pair<RoomEvent::Kind, std::string> kinds[] = {
        {RoomEvent::Kind::uploaded, "uploaded"}, {RoomEvent::Kind::freed, "freed"},
        {RoomEvent::Kind::fetched, "fetched"},   {RoomEvent::Kind::failed, "failed"},
        {RoomEvent::Kind::cleaned, "cleaned"},   {RoomEvent::Kind::notice, "notice"},
    };
    for (const auto& [kind, name] : kinds) {
        store.log(event(1, kind, name));
        EXPECT_EQ(toString(kind), name);
        EXPECT_EQ(roomEventKindFromString(name), kind);
        EXPECT_EQ(store.db()->query("SELECT kind FROM events ORDER BY id DESC LIMIT 1"),
                  std::vector<SQLRow>{{SQLValue(name)}});
        EXPECT_EQ(store.events(1).at(0).kind, kind);
    }
    EXPECT_EQ(roomEventKindFromString("Uploaded"), std::nullopt);
}

// One bad column must not hide an event or stop the listing. An unknown kind reads as a notice,
// text in place of a number as 0, the blob path as empty and the number 4 as the text "4". The
// first row keeps its good values beside the unknown kind.
TEST_F(RoomEventsTest, RowsWithUnexpectedValuesStillRead) {
    // Written by hand, as a newer or damaged writer might have left them.
    store.db()->execute("INSERT INTO events (time, kind, path, detail, bytes) VALUES (5, 'exploded', 'a', 'd', 7);"
                        "INSERT INTO events (time, kind, path, detail, bytes) VALUES ('soon', 3, x'00', 4, 'many');");
    const auto events = store.events(10);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(
        events[0],
        (RoomEvent{.id = 2, .time = at(0), .kind = RoomEvent::Kind::notice, .path = "", .detail = "4", .bytes = 0}));
    EXPECT_EQ(
        events[1],
        (RoomEvent{.id = 1, .time = at(5), .kind = RoomEvent::Kind::notice, .path = "a", .detail = "d", .bytes = 7}));
}

TEST_F(RoomEventsTest, LoggingAndTrimmingNeverInterruptTheCaller) {
    // Without the table each statement on it fails. Logging and trimming swallow that, as they
    // accompany other work, while listing throws because its caller needs the answer.
    store.db()->execute("DROP TABLE events");
    EXPECT_NO_THROW(store.log(event(1, RoomEvent::Kind::failed, "x", "SQLite 5: database is locked")));
    EXPECT_NO_THROW(store.trimEvents(10));
    try {
        store.events(1);
        FAIL() << "listed";
    } catch (const SQLiteError& e) {
        EXPECT_STREQ(e.what(), "SQLite 1: no such table: events");
    }
}

TEST_F(RoomEventsTest, ReadOnlyStoreListsButStoresNothing) {
    store.log(event(10, RoomEvent::Kind::uploaded, "kept"));
    // A second connection to the same file. Its log and trim calls raise no error and change
    // nothing; a trim at 1000 that took effect would have removed the event at 10.
    RoomStore reader(file, true);
    reader.log(event(20, RoomEvent::Kind::uploaded, "dropped"));
    reader.trimEvents(1000);
    EXPECT_EQ(pathsOf(reader.events(10)), std::vector<std::string>{"kept"});
    // The writer's later events reach the reader once committed.
    store.log(event(30, RoomEvent::Kind::freed, "later"));
    EXPECT_EQ(pathsOf(reader.events(10)), (std::vector<std::string>{"later", "kept"}));
}

// The time is written as UTC text in whole seconds, and a negative byte count passes through
// unchanged.
TEST(RoomEventJson, EncodesEveryFieldAndReadsItBack) {
    const RoomEvent e{.id = 7,
                      .time = at(1740817800),
                      .kind = RoomEvent::Kind::failed,
                      .path = "a/b.txt",
                      .detail = "The storage is full.",
                      .bytes = -1};
    const nlohmann::json encoded = toJson(e);
    EXPECT_EQ(encoded, nlohmann::json::parse(R"({"id": 7, "time": "2025-03-01T08:30:00Z", "kind": "failed",
        "path": "a/b.txt", "detail": "The storage is full.", "bytes": -1})"));
    EXPECT_EQ(roomEventFromJson(encoded), e);
}

// Each key is taken out in turn from a valid object. An empty detail is accepted but an absent one
// is not.
TEST(RoomEventJson, EveryKeyIsRequiredAndKindsMustBeKnown) {
    const nlohmann::json good = toJson(event(0, RoomEvent::Kind::notice, "p"));
    for (const char* key : {"id", "time", "kind", "path", "detail", "bytes"}) {
        nlohmann::json missing = good;
        missing.erase(key);
        EXPECT_THROW(roomEventFromJson(missing), JsonFormatError) << key;
    }
    nlohmann::json unknown = good;
    // The store reads this same kind as a notice, whereas JSON input is refused.
    unknown["kind"] = "exploded";
    EXPECT_THROW(roomEventFromJson(unknown), JsonFormatError);
    EXPECT_THROW(roomEventFromJson(nlohmann::json::array()), JsonFormatError);
}
