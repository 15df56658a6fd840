/*
 * Pins the JSON form of the configuration: what is read, what is refused, and what may not be
 * written. One sample document feeds the reading, writing and refusal tests, which address its
 * records by index or JSON pointer, so an edit to the sample has to be carried into several tests.
 * The remaining tests mostly build records in memory and check their initial values, their way
 * through encode and decode, lookups by id, and the policy a folder follows while it is leaving. A
 * recurring rule is that the writer refuses what could not be read back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/config/AppConfig.hpp"
#include "core/config/ConfigStore.hpp"
#include "core/config/VornhalePaths.hpp"
#include "support/TestSupport.hpp"

using namespace vornhale;
using Json = nlohmann::json;
using vornhale::testing::TempDir;

namespace {

// A configuration file as the application writes it, with members of a newer version
// ("future...") on every record.
const char* const fullDocument = R"({
  "futureTop": 1,
  "paused": true,
  "providers": [
    {
      "addedAt": "2025-01-02T03:04:05Z",
      "billing": "metered",
      "config": {"id": "P1", "kind": "s3", "name": "Bucket", "settings": {"bucket": "b", "region": "eu"}, "futureConfig": true},
      "enabled": false,
      "futureEntry": "x",
      "probe": {
        "capabilities": {"maxObjectSize": 5000000000, "preferredConcurrency": 4, "reportsQuota": true, "slowWithManyObjects": false},
        "downloadSpeed": 2500000.5,
        "futureProbe": [],
        "latency": 0.125,
        "measuredAt": "2025-01-02T03:05:00Z",
        "quota": {"free": 600, "total": 1000, "used": 400},
        "uploadSpeed": 1000000
      },
      "reserve": 1073741824,
      "secretsChangedAt": "2025-02-01T00:00:00Z"
    },
    {
      "addedAt": "2025-01-03T00:00:00Z",
      "billing": "included",
      "config": {"id": "P2", "kind": "localFolder", "name": "Disk", "settings": {}},
      "enabled": true,
      "reserve": 0
    }
  ],
  "rooms": [
    {
      "bookmark": "AAEC/w==",
      "createdAt": "2025-01-04T10:00:00Z",
      "futureRoom": {"a": 1},
      "id": "9F1C2B3A-0000-4000-8000-00000000000A",
      "kind": "fileProvider",
      "leaving": {"destination": "3q2+7w==", "freedBytes": 123456789, "since": "2025-03-01T08:30:00Z", "futureLeaving": 0},
      "name": "Projects",
      "parentBookmark": "",
      "path": "/home/u/Projects",
      "placement": "inOrder",
      "policy": {"keepRecentDays": 7, "rules": [{"pattern": "**/*.iso", "uploads": true, "frees": false}], "cleansUp": true},
      "providerIDs": ["P2", "P1"],
      "storageRoot": "Projects~a1b2c3"
    },
    {
      "createdAt": "2025-01-05T10:00:00Z",
      "id": "R2",
      "kind": "fskit",
      "leaving": null,
      "name": "Plain",
      "path": "/home/u/Plain",
      "placement": "balanced",
      "policy": {},
      "providerIDs": []
    }
  ]
})";

// Builds expected dates from calendar parts, so the date texts of the sample are checked against
// values that never went through the text parser.
Date utc(std::chrono::sys_days day, std::chrono::seconds time = std::chrono::seconds(0)) { return Date(day + time); }

// Every object's keys in sorted order and no null anywhere, as python3 reads the file.
void expectSortedWithoutNulls(const fs::path& file) {
    // object_pairs_hook receives the members of each object in file order, before they become a
    // dict. Parsing with nlohmann::json could not show that order, because its default object type
    // sorts the keys itself. Nulls are looked for among member values, not among the elements of a
    // list.
    const std::string script = "import json,sys\n"
                               "def hook(pairs):\n"
                               "    keys=[k for k,_ in pairs]\n"
                               "    assert keys==sorted(keys), keys\n"
                               "    assert all(v is not None for _,v in pairs), keys\n"
                               "    return dict(pairs)\n"
                               "json.load(open(sys.argv[1]), object_pairs_hook=hook)\n";
    auto r = vornhale::testing::run("python3 -c " + vornhale::testing::shellQuote(script) + " " +
                                    vornhale::testing::shellQuote(file.string()));
    // Python ends with a non-zero code on a failed assert and on text that is not JSON. The test
    // also needs python3 to be installed.
    EXPECT_EQ(r.exitCode, 0) << r.output;
}

} // namespace

// The sample carries unknown members at the top level and inside the provider, its config, its
// probe, the room and its leaving record, so this passes only if unknown keys are skipped at each
// of those levels.
TEST(AppConfig, ReadsAFullFile) {
    using namespace std::chrono;
    AppConfig config = ConfigStore::decode(fullDocument);
    EXPECT_TRUE(config.paused);
    ASSERT_EQ(config.providers.size(), 2u);
    const ProviderEntry& p1 = config.providers[0];
    EXPECT_EQ(p1.config.id, "P1");
    EXPECT_EQ(p1.config.kind, ProviderKind::s3);
    EXPECT_EQ(p1.config.settings.at("region"), "eu");
    EXPECT_FALSE(p1.enabled);
    EXPECT_EQ(p1.billing, ProviderBilling::metered);
    EXPECT_EQ(p1.reserve, 1073741824);
    EXPECT_EQ(p1.addedAt, utc(2025y / January / 2, hours(3) + minutes(4) + seconds(5)));
    EXPECT_EQ(p1.secretsChangedAt, utc(2025y / February / 1));
    // ASSERT instead of EXPECT, because the lines below dereference the optional; the list sizes
    // are asserted for the same reason before indexing.
    ASSERT_TRUE(p1.probe);
    EXPECT_EQ(p1.probe->quota.total, 1000);
    // 5000000000 is above 4294967295, so this fails if the value passes through a 32-bit integer
    // anywhere.
    EXPECT_EQ(p1.probe->capabilities.maxObjectSize, 5000000000);
    EXPECT_EQ(p1.probe->capabilities.preferredConcurrency, 4);
    EXPECT_DOUBLE_EQ(p1.probe->downloadSpeed, 2500000.5);
    // The sample has this speed as an integer and the download speed with a fraction; a
    // floating-point field has to take both forms.
    EXPECT_DOUBLE_EQ(p1.probe->uploadSpeed, 1000000);
    EXPECT_DOUBLE_EQ(p1.probe->latency, 0.125);
    EXPECT_FALSE(config.providers[1].probe);
    EXPECT_FALSE(config.providers[1].secretsChangedAt);

    ASSERT_EQ(config.rooms.size(), 2u);
    const RoomConfig& r1 = config.rooms[0];
    EXPECT_EQ(r1.kind, MountKind::fileProvider);
    EXPECT_EQ(r1.placement, PlacementStrategy::inOrder);
    EXPECT_EQ(r1.providerIDs, (std::vector<std::string>{"P2", "P1"}));
    EXPECT_EQ(r1.bookmark, (Bytes{0, 1, 2, 255}));
    // An empty text is a present but empty byte list. That differs from the second room, where the
    // key is missing and the optional stays unset.
    EXPECT_EQ(r1.parentBookmark, Bytes{});
    EXPECT_EQ(r1.storageRootName(), "Projects~a1b2c3");
    EXPECT_DOUBLE_EQ(r1.policy.keepRecentDays, 7);
    ASSERT_EQ(r1.policy.rules.size(), 1u);
    EXPECT_TRUE(r1.policy.cleansUp);
    ASSERT_TRUE(r1.leaving);
    EXPECT_EQ(r1.leaving->freedBytes, 123456789);
    EXPECT_EQ(r1.leaving->destination, (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
    EXPECT_EQ(r1.leaving->since, utc(2025y / March / 1, hours(8) + minutes(30)));

    const RoomConfig& r2 = config.rooms[1];
    EXPECT_FALSE(r2.leaving); // null reads as absent
    EXPECT_FALSE(r2.bookmark);
    EXPECT_FALSE(r2.parentBookmark);
    EXPECT_FALSE(r2.storageRoot);
    // With no storageRoot stored, the name falls back to the id of the room.
    EXPECT_EQ(r2.storageRootName(), "R2");
    // An empty policy object is enough: each missing member takes its default. Leaving out the
    // policy key itself is refused.
    EXPECT_EQ(r2.policy, RoomPolicy());
}

TEST(AppConfig, WritesSortedWithoutNullsOrUnknownMembers) {
    TempDir dir;
    // The save announces itself in the container; keep that inside the test's folder.
    struct Container {
        explicit Container(const fs::path& p) { VornhalePaths::setContainerOverride(p); }
        // The destructor lifts the override even when an exception leaves the test. Because
        // container is declared after dir, it is destroyed first, so the override no longer points
        // into the folder when dir's own destructor runs.
        ~Container() { VornhalePaths::setContainerOverride(std::nullopt); }
    } container(dir.path());
    const fs::path file = dir / "config.json";
    const AppConfig config = ConfigStore::decode(fullDocument);
    ConfigStore::save(config, file);
    expectSortedWithoutNulls(file);
    const std::string written = vornhale::testing::readText(file);
    // Members of a newer version are not carried along: they are dropped in decoding and lost on
    // the next save. The plain text search works because no known key or value in the sample
    // contains this word; a room named "future" would break it.
    EXPECT_EQ(written.find("future"), std::string::npos);
    EXPECT_EQ(written.find("null"), std::string::npos);

    Json tree = Json::parse(written);
    // Only paused, providers and rooms remain, without futureTop.
    EXPECT_EQ(tree.size(), 3u);
    const Json& p2 = tree["providers"][1];
    EXPECT_FALSE(p2.contains("probe"));
    EXPECT_FALSE(p2.contains("secretsChangedAt"));
    EXPECT_EQ(tree["providers"][0]["addedAt"], "2025-01-02T03:04:05Z");
    EXPECT_EQ(tree["rooms"][0]["bookmark"], "AAEC/w==");
    EXPECT_EQ(tree["rooms"][0]["leaving"]["destination"], "3q2+7w==");
    const Json& r2 = tree["rooms"][1];
    // leaving was null in the sample and the other three were missing. Both cases end as an unset
    // optional, and an unset optional is written as no key at all.
    for (const char* absent : {"leaving", "bookmark", "parentBookmark", "storageRoot"})
        EXPECT_FALSE(r2.contains(absent)) << absent;
    EXPECT_EQ(r2["policy"], RoomPolicy().toJson());

    // Reading back what was written gives the same value, and writing it again the same bytes.
    const AppConfig back = ConfigStore::load(file);
    // Full equality is possible because the dates in the sample are whole seconds. A date with a
    // fraction would not come back equal.
    EXPECT_EQ(back, config);
    EXPECT_EQ(ConfigStore::encode(back), written);
}

// The empty lists and the false flag must be written out and not dropped as defaults, since a
// document without paused is refused on reading.
TEST(AppConfig, EmptyConfigurationKeepsItsThreeKeys) {
    const AppConfig config = ConfigStore::decode(R"({"paused": false, "providers": [], "rooms": []})");
    EXPECT_EQ(config, AppConfig());
    EXPECT_EQ(Json::parse(ConfigStore::encode(config)), Json::parse(R"({"paused":false,"providers":[],"rooms":[]})"));
}

TEST(AppConfig, RefusesRecordsThatDoNotReadWhole) {
    struct Case {
        const char* what;
        const char* pointer;
        // An unset optional removes the key, while Json(nullptr) puts a null in its place. For
        // paused both are refused, although a null is accepted for leaving.
        std::optional<Json> value; // nothing: the key is removed
    };
    // The index in a pointer has to pick a record that has the member: probe exists only in
    // provider 0, leaving and bookmark only in room 0. The id and storageRoot rows refuse texts
    // that cannot serve as a single folder name, such as an empty one, ".." or one with a slash.
    // The number rows refuse 1.5 for a whole-number field instead of rounding it.
    const Case cases[] = {
        {"no paused", "/paused", std::nullopt},
        {"null paused", "/paused", Json(nullptr)},
        {"paused as text", "/paused", Json("false")},
        {"providers not a list", "/providers", Json::object()},
        {"kind in other case", "/rooms/1/kind", Json("FSKit")},
        {"unknown kind", "/rooms/1/kind", Json("volume")},
        {"unknown billing", "/providers/0/billing", Json("free")},
        {"placement a number", "/rooms/1/placement", Json(1)},
        {"no placement", "/rooms/1/placement", std::nullopt},
        {"no policy", "/rooms/1/policy", std::nullopt},
        {"no createdAt", "/rooms/1/createdAt", std::nullopt},
        {"fractional date", "/rooms/1/createdAt", Json("2025-01-05T10:00:00.250Z")},
        {"date as number", "/rooms/1/createdAt", Json(1736071200)},
        {"no reserve", "/providers/0/reserve", std::nullopt},
        {"reserve with a fraction", "/providers/0/reserve", Json(1.5)},
        {"reserve as text", "/providers/0/reserve", Json("0")},
        {"no addedAt", "/providers/0/addedAt", std::nullopt},
        {"no enabled", "/providers/1/enabled", std::nullopt},
        {"no config", "/providers/1/config", std::nullopt},
        {"probe without latency", "/providers/0/probe/latency", std::nullopt},
        {"speed as text", "/providers/0/probe/uploadSpeed", Json("fast")},
        {"freedBytes with a fraction", "/rooms/0/leaving/freedBytes", Json(2.5)},
        {"bookmark not Base64", "/rooms/0/bookmark", Json("not base64!")},
        {"storage id not text", "/rooms/0/providerIDs/0", Json(7)},
        {"no id", "/rooms/1/id", std::nullopt},
        {"empty id", "/rooms/1/id", Json("")},
        {"dot id", "/rooms/1/id", Json(".")},
        {"parent id", "/rooms/1/id", Json("..")},
        {"id with a slash", "/rooms/1/id", Json("../../etc")},
        {"storage root with a slash", "/rooms/0/storageRoot", Json("a/b")},
        {"parent storage root", "/rooms/0/storageRoot", Json("..")},
        {"empty storage root", "/rooms/0/storageRoot", Json("")},
        {"policy rule without pattern", "/rooms/0/policy/rules/0/pattern", std::nullopt},
    };
    const Json good = Json::parse(fullDocument);
    // The unchanged sample has to read first; otherwise the cases below could pass for a reason
    // unrelated to their own change.
    ASSERT_NO_THROW(AppConfig::fromJson(good));
    for (const auto& c : cases) {
        // Each case starts from a fresh copy, so changes do not add up and a throw belongs to one
        // change alone.
        Json doc = good;
        const Json::json_pointer pointer(c.pointer);
        // For "/rooms/1/id" the parent is "/rooms/1" and the erased key is "id". Assigning through
        // a pointer creates a missing member, so a mistyped name would only add an unknown key,
        // which the reader skips, and the case would fail for want of a throw.
        if (c.value)
            doc[pointer] = *c.value;
        else
            doc[pointer.parent_pointer()].erase(pointer.back());
        EXPECT_THROW(AppConfig::fromJson(doc), DecodingError) << c.what;
    }
    // None of these is exactly one JSON object; the last is a complete document followed by a
    // stray x. The parser's own errors must reach the caller as DecodingError and not as an
    // nlohmann exception.
    for (const char* text : {"", "[]", "{", "not json", R"({"paused":false,"providers":[],"rooms":[]}x)"})
        EXPECT_THROW(ConfigStore::decode(text), DecodingError) << text;
}

TEST(AppConfig, PlacementReadsLeniently) {
    const std::pair<const char*, PlacementStrategy> cases[] = {
        {"inOrder", PlacementStrategy::inOrder},   {"balanced", PlacementStrategy::balanced},
        {"in-order", PlacementStrategy::balanced}, {"", PlacementStrategy::balanced},
        {"InOrder", PlacementStrategy::balanced},
    };
    Json doc = Json::parse(fullDocument);
    // Only an unknown text falls back to balanced. A number or a missing key is still refused, as
    // the refusal cases show.
    for (const auto& [text, expected] : cases) {
        doc["rooms"][1]["placement"] = text;
        EXPECT_EQ(AppConfig::fromJson(doc).rooms[1].placement, expected) << text;
    }
    // The fallback belongs to reading a room. The conversion function itself reports the unknown
    // text as nullopt.
    EXPECT_EQ(placementStrategyFromString("in-order"), std::nullopt);
}

TEST(AppConfig, EnumerationsHaveTheirTexts) {
    // Text and value must convert both ways for each listed enumerator. An enumerator that is
    // missing from its list would not be tested here, so a new one has to be added there too.
    for (auto kind : allMountKinds) EXPECT_EQ(mountKindFromString(toString(kind)), kind);
    for (auto billing : allProviderBillings) EXPECT_EQ(providerBillingFromString(toString(billing)), billing);
    for (auto strategy : allPlacementStrategies) EXPECT_EQ(placementStrategyFromString(toString(strategy)), strategy);
    EXPECT_EQ(toString(MountKind::fileProvider), "fileProvider");
    EXPECT_EQ(toString(ProviderBilling::metered), "metered");
    EXPECT_EQ(toString(PlacementStrategy::inOrder), "inOrder");
    EXPECT_EQ(mountKindFromString("Fskit"), std::nullopt);
    EXPECT_EQ(providerBillingFromString(""), std::nullopt);
}

TEST(AppConfig, ConstructorsGiveTheirInitialValues) {
    // Cut to whole seconds so that the later comparisons hold whether or not a constructor keeps
    // the fraction: at 10.75 this is 10, and neither 10.75 nor 10 lies before it.
    const Date before = iso8601::wholeSeconds(dateNow());
    ProviderEntry entry(ProviderConfig{"P", ProviderKind::webdav, "Dav", {}}, ProviderBilling::included);
    EXPECT_TRUE(entry.enabled);
    EXPECT_EQ(entry.reserve, 0);
    EXPECT_FALSE(entry.secretsChangedAt);
    EXPECT_FALSE(entry.probe);
    EXPECT_GE(entry.addedAt, before);

    RoomConfig room("abc", "Projects", MountKind::fskit, "/home/u/Projects", {"P"});
    EXPECT_EQ(room.placement, PlacementStrategy::balanced);
    EXPECT_EQ(room.policy, RoomPolicy());
    // The root is set once in the constructor, from the name and a suffix after the tilde. The
    // literal pins that derivation, because another result would give new rooms differently named
    // folders at the storages.
    EXPECT_EQ(room.storageRoot, "Projects~ba7816");
    EXPECT_GE(room.createdAt, before);
    EXPECT_FALSE(room.bookmark || room.parentBookmark || room.leaving);
    // Renaming keeps the root, so nothing moves at the storages.
    room.name = "Renamed";
    EXPECT_EQ(room.storageRootName(), "Projects~ba7816");
}

TEST(AppConfig, RoundTripLosesOnlyTheFractionOfCreatedAt) {
    // C3 A9 is é in UTF-8, so the round trip covers a name outside ASCII as well.
    RoomConfig room("R-1", "Caf\xC3\xA9", MountKind::fileProvider, "/p", {"A", "B"});
    room.createdAt += std::chrono::milliseconds(750);
    room.bookmark = Bytes{1, 2, 3};
    AppConfig config;
    config.rooms.push_back(room);
    AppConfig back = ConfigStore::decode(ConfigStore::encode(config));
    ASSERT_EQ(back.rooms.size(), 1u);
    // Dates are written in whole seconds, so the value read back differs from the one in memory.
    // This check shows that there was a fraction to lose; after createdAt is cut the same way, all
    // other members must be equal.
    EXPECT_NE(back.rooms[0], room);
    room.createdAt = iso8601::wholeSeconds(room.createdAt);
    EXPECT_EQ(back.rooms[0], room);
}

TEST(AppConfig, NonFiniteNumbersCannotBeWritten) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    AppConfig base;
    base.providers.emplace_back(ProviderConfig{"P", ProviderKind::s3, "S3", {}}, ProviderBilling::metered,
                                ProviderProbe({}, {}, 1, 2, 3, dateNow()));
    base.rooms.emplace_back("R", "R", MountKind::fskit, "/r", std::vector<std::string>{"P"});
    // The base has to encode, so that each throw below can only come from the one number changed
    // in its copy.
    ASSERT_NO_THROW(ConfigStore::encode(base));
    // JSON has no form for NaN or infinity, and nlohmann::json writes them as null without an
    // error, so encode has to notice them itself. A further field needs its own case here and a
    // higher loop bound, or it is never reached.
    for (int field = 0; field < 4; ++field) {
        AppConfig config = base;
        ProviderProbe& probe = *config.providers[0].probe;
        switch (field) {
        case 0:
            probe.uploadSpeed = nan;
            break;
        case 1:
            probe.downloadSpeed = inf;
            break;
        case 2:
            probe.latency = -inf;
            break;
        case 3:
            config.rooms[0].policy.keepRecentDays = nan;
            break;
        }
        EXPECT_THROW(ConfigStore::encode(config), EncodingError) << field;
    }
}

TEST(AppConfig, UnusableFolderNamesCannotBeWritten) {
    AppConfig config;
    // The id becomes unusable as a folder name while the storage root, derived from the name "x",
    // stays usable. Reading refuses such an id too, so a file written with it could not be loaded
    // again.
    config.rooms.emplace_back("..", "x", MountKind::fskit, "/x", std::vector<std::string>{});
    EXPECT_THROW(ConfigStore::encode(config), EncodingError);
    // The id is made valid first, so the second throw comes from the storage root alone.
    config.rooms[0].id = "ok";
    config.rooms[0].storageRoot = "a/b";
    EXPECT_THROW(ConfigStore::encode(config), EncodingError);
}

TEST(AppConfig, LookupsTakeTheFirstCanonicallyEqualId) {
    AppConfig config;
    RoomConfig first("Caf\xC3\xA9", "first", MountKind::fskit, "/1", {});
    RoomConfig second("Caf\xC3\xA9", "second", MountKind::fskit, "/2", {});
    // Nothing stops two records from sharing an id in memory, so their order decides which one a
    // lookup returns.
    config.rooms = {first, second};
    config.providers.emplace_back(ProviderConfig{"P", ProviderKind::sftp, "one", {}}, ProviderBilling::included);
    config.providers.emplace_back(ProviderConfig{"P", ProviderKind::sftp, "two", {}}, ProviderBilling::included);
    EXPECT_EQ(config.room("Caf\xC3\xA9")->name, "first");
    // CC 81 is the combining acute accent U+0301, and e followed by it is canonically equal to
    // U+00E9. The bytes differ, so a plain string comparison would miss the room. Upper and lower
    // case stay distinct, as the next line shows.
    EXPECT_EQ(config.room("Cafe\xCC\x81")->name, "first"); // decomposed é
    EXPECT_FALSE(config.room("caf\xC3\xA9"));
    EXPECT_FALSE(config.room("nothing"));
    EXPECT_EQ(config.provider("P")->config.name, "one");
    EXPECT_FALSE(config.provider("p"));
}

TEST(AppConfig, LeavingFolderNeitherUploadsNorFrees) {
    RoomConfig room("R", "R", MountKind::fskit, "/r", {});
    room.policy.keepRecentDays = 3;
    room.policy.cleansUp = true;
    room.policy.rules.push_back(FolderRule("**/*.tmp", false, false));
    EXPECT_EQ(room.effectivePolicy(), room.policy);
    // Setting leaving is all it takes; the policy is overridden when it is asked for, not when the
    // folder starts to leave.
    room.leaving = Leaving(dateNow(), 10);
    RoomPolicy effective = room.effectivePolicy();
    EXPECT_FALSE(effective.uploads);
    EXPECT_FALSE(effective.frees);
    EXPECT_TRUE(room.policy.uploads && room.policy.frees); // the stored policy is unchanged
    // With the two flags put back, the result must equal the stored policy. That proves the days,
    // the rule and cleansUp passed through untouched.
    effective.uploads = effective.frees = true;
    EXPECT_EQ(effective, room.policy);
}
