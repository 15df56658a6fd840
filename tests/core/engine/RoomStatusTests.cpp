/*
 * Checks the JSON text of a status report and what the loader makes of it. sample() builds one
 * filled-in report; the tests encode it and then either inspect the parsed text key by key, or
 * change it and pass it to loadText(), which writes a file and loads it back. An unset optional
 * value leaves its key out of the text, and a single malformed part makes the whole load return
 * nothing.
 */
#include "core/engine/RoomStatus.hpp"

#include <gtest/gtest.h>

#include "support/TestSupport.hpp"

using namespace vornhale;
using namespace std::chrono;
using nlohmann::json;
using vornhale::testing::TempDir;

namespace {

// Whole seconds only: the written dates carry no fraction, so a finer time could not come back
// equal after a save and a load.
Date at(std::int64_t seconds) { return Date(microseconds(seconds * 1'000'000)); }

// The other tests rest on these values. The two storages differ on purpose: "s3" has every
// optional figure set, "disk" keeps the defaults, and so both written forms appear in one report.
RoomStatus sample() {
    RoomStatus s;
    s.roomID = "R1";
    s.updatedAt = at(1'700'000'000);
    s.totals = RoomTotals{.files = 3,
                          .localBytes = 10,
                          .localFiles = 1,
                          .syncedBytes = 20,
                          .syncedFiles = 1,
                          .freedBytes = 30,
                          .freedFiles = 1,
                          .pendingBytes = 10,
                          .pendingFiles = 1,
                          .firstFreeBytes = 20};
    s.providers["s3"] = ProviderStatus{.state = ProviderStatus::State::waiting,
                                       .message = "The storage is unavailable.",
                                       .storedBytes = 50,
                                       .freedBytes = 30,
                                       .free = 1000,
                                       .uploadSpeed = 1.5e6,
                                       .downloadSpeed = 8e6};
    s.providers["disk"] = ProviderStatus{};
    // The id is given in lower case and expected in upper case in the text, which shows that it is
    // written from the parsed value and not copied.
    s.transfers.push_back(Transfer{.id = *Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f"),
                                   .direction = Transfer::Direction::down,
                                   .name = "docs/a.pdf",
                                   .providerID = "s3",
                                   .total = 100,
                                   .done = 40,
                                   .startedAt = at(1'699'999'990)});
    s.paused = false;
    s.diskFree = 123;
    s.diskTotal = 456;
    s.pid = 4242;
    s.build = "0.1.0-1700000000";
    // Zero is a set value here: it must be written as 0, while an unset one has no key.
    s.downloaded = 0;
    return s;
}

// Overwrites the same file at each call, so many texts can be tried in one folder. A text that
// cannot be read gives nullopt.
std::optional<RoomStatus> loadText(const TempDir& dir, const std::string& text) {
    vornhale::testing::writeText(dir / "status.json", text);
    return RoomStatus::load(dir / "status.json");
}

} // namespace

TEST(RoomStatus, WrittenFormIsCompactWithTheDocumentedKeys) {
    json j = json::parse(sample().encode());
    // The first space of the whole text must be the one after "The" in the storage's message,
    // three characters into it. A space after any earlier colon or comma would be found first.
    EXPECT_EQ(sample().encode().find(' '), sample().encode().find("The storage") + 3); // only inside texts
    EXPECT_EQ(j["updatedAt"], "2023-11-14T22:13:20Z");
    EXPECT_EQ(j["transfers"][0]["id"], "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(j["transfers"][0]["direction"], "down");
    EXPECT_EQ(j["transfers"][0]["startedAt"], "2023-11-14T22:13:10Z");
    // An unset value has no key at all, rather than a null.
    EXPECT_FALSE(j.contains("lastError"));
    EXPECT_EQ(j["build"], "0.1.0-1700000000");
    EXPECT_EQ(j["downloaded"], 0);
    EXPECT_EQ(j["providers"]["s3"]["state"], "waiting");
    EXPECT_EQ(j["providers"]["s3"]["free"], 1000);
    // A storage without a message or free figure has neither key.
    EXPECT_EQ(j["providers"]["disk"],
              json::parse(R"({"state":"ready","storedBytes":0,"freedBytes":0,"uploadSpeed":0.0,"downloadSpeed":0.0})"));
    EXPECT_EQ(j["totals"]["firstFreeBytes"], 20);
    std::set<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.insert(k);
    // Compares the full set of top-level keys, so a key added to the written form fails here until
    // it is listed.
    EXPECT_EQ(keys, (std::set<std::string>{"roomID", "updatedAt", "totals", "providers", "transfers", "paused",
                                           "diskFree", "diskTotal", "pid", "build", "downloaded"}));
}

TEST(RoomStatus, EmptyFolderWritesEmptyProvidersAndTransfers) {
    RoomStatus s;
    s.roomID = "R";
    s.updatedAt = at(0);
    json j = json::parse(s.encode());
    // Empty collections are still written, as {} and [], so a reader can rely on both keys and
    // their types.
    EXPECT_TRUE(j["providers"].is_object() && j["providers"].empty());
    EXPECT_TRUE(j["transfers"].is_array() && j["transfers"].empty());
    EXPECT_FALSE(j["totals"].contains("firstFreeBytes"));
    EXPECT_FALSE(j.contains("build"));
    EXPECT_FALSE(j.contains("downloaded"));
}

TEST(RoomStatus, SavedReportLoadsEqual) {
    TempDir dir;
    EXPECT_EQ(loadText(dir, sample().encode()), sample());
    EXPECT_EQ(RoomStatus::load(dir / "missing.json"), std::nullopt);
}

TEST(RoomStatus, UnreadableReports) {
    TempDir dir;
    const json good = json::parse(sample().encode());
    // Each change is made to a fresh copy of the good report, so a case fails to load for its own
    // single fault and not for an earlier one.
    auto edited = [&](auto change) {
        json j = good;
        change(j);
        return j.dump();
    };
    const std::pair<const char*, std::string> cases[] = {
        {"no pid", edited([](json& j) { j.erase("pid"); })},
        {"unknown state", edited([](json& j) { j["providers"]["s3"]["state"] = "sleeping"; })},
        {"unknown direction", edited([](json& j) { j["transfers"][0]["direction"] = "sideways"; })},
        {"fractional date", edited([](json& j) { j["updatedAt"] = "2023-11-14T22:13:20.5Z"; })},
        {"date without zone", edited([](json& j) { j["updatedAt"] = "2023-11-14T22:13:20"; })},
        {"totals key missing", edited([](json& j) { j["totals"].erase("pendingFiles"); })},
        {"paused as text", edited([](json& j) { j["paused"] = "no"; })},
        {"transfer id not a UUID", edited([](json& j) { j["transfers"][0]["id"] = "42"; })},
        {"providers as array", edited([](json& j) { j["providers"] = json::array(); })},
        {"not json", "{"},
    };
    // One bad value, even deep inside a transfer, discards the whole report; no partly filled
    // status is returned.
    for (const auto& [what, text] : cases) EXPECT_EQ(loadText(dir, text), std::nullopt) << what;
}

TEST(RoomStatus, ExtraKeysAndMissingOptionalKeysLoad) {
    TempDir dir;
    json j = json::parse(sample().encode());
    // Unknown keys are passed over both at the top and inside a storage, so a report with more in
    // it than the loader knows still loads.
    j["somethingNew"] = {1, 2};
    j["providers"]["s3"]["latency"] = 0.2;
    j.erase("build");
    j.erase("downloaded");
    j["totals"].erase("firstFreeBytes");
    auto loaded = loadText(dir, j.dump());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->build, std::nullopt);
    EXPECT_EQ(loaded->downloaded, std::nullopt);
    EXPECT_EQ(loaded->totals.firstFreeBytes, std::nullopt);
    EXPECT_EQ(loaded->providers.at("s3"), sample().providers.at("s3"));
}

TEST(RoomStatus, TextThatIsNotUtf8IsStillWritten) {
    RoomStatus s = sample();
    // The byte 0xFF never occurs in UTF-8, and the JSON library's dump() throws on such text by
    // default. The encoder has to replace the byte, here with the three bytes of U+FFFD, or one
    // odd file name would stop the report.
    s.transfers[0].name = std::string("bad\xff name");
    json j = json::parse(s.encode());
    EXPECT_EQ(j["transfers"][0]["name"], "bad\xEF\xBF\xBD name");
}
