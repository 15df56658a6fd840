/*
 * Checks three plain records: the quota and capabilities of a provider, and an object held in
 * storage. The quota's constructor works out the free space, which reading from JSON does not do.
 * Absent optional numbers are left out of the JSON, while a missing or mistyped required field
 * makes reading throw JsonFormatError.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/JsonFields.hpp"
#include "storage/ProviderCapabilities.hpp"
#include "storage/ProviderQuota.hpp"
#include "storage/RemoteObject.hpp"

namespace vornhale {
namespace {

using nlohmann::json;
using Opt = std::optional<std::int64_t>;

// Three figures as passed in, and the free space expected afterwards. Total and used must come out
// unchanged.
struct QuotaCase {
    Opt total, used, free;
    Opt expectedFree;
};

TEST(ProviderQuotaTest, FreeIsComputedOnlyWhenMissing) {
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    const std::int64_t min = std::numeric_limits<std::int64_t>::min();
    // Free is total minus used when both are known and free is not given: 100 - 30 = 70. It stops
    // at 0 when more is used than there is, and a given figure wins, as 5 does over 70. The last
    // two rows would leave the 64-bit range if simply subtracted, so they end at max and 0.
    const std::vector<QuotaCase> cases = {
        {100, 30, std::nullopt, 70},
        {100, 150, std::nullopt, 0},
        {std::nullopt, 30, std::nullopt, std::nullopt},
        {100, std::nullopt, std::nullopt, std::nullopt},
        {100, 30, 5, 5},
        {std::nullopt, std::nullopt, 7, 7},
        {100, 100, std::nullopt, 0},
        {max, -1, std::nullopt, max}, // nonsense figures do not wrap around
        {min, 1, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        ProviderQuota q(c.total, c.used, c.free);
        EXPECT_EQ(q.total, c.total);
        EXPECT_EQ(q.used, c.used);
        EXPECT_EQ(q.free, c.expectedFree);
    }
    EXPECT_EQ(ProviderQuota(), ProviderQuota(std::nullopt, std::nullopt));
}

TEST(ProviderQuotaTest, JsonKeepsWhatIsWritten) {
    EXPECT_EQ(toJson(ProviderQuota(100, 30)), json::parse(R"({"total":100,"used":30,"free":70})"));
    EXPECT_EQ(toJson(ProviderQuota()), json::object());

    ProviderQuota read = providerQuotaFromJson(json::parse(R"({"total":100,"used":30})"));
    EXPECT_EQ(read.total, 100);
    EXPECT_EQ(read.used, 30);
    EXPECT_FALSE(read.free.has_value()) << "reading computes nothing";

    // Null reads the same as a missing key, although writing leaves the key out.
    read = providerQuotaFromJson(json::parse(R"({"total":null,"free":9})"));
    EXPECT_FALSE(read.total.has_value());
    EXPECT_EQ(read.free, 9);

    EXPECT_THROW(providerQuotaFromJson(json::parse(R"({"total":"100"})")), JsonFormatError);
    EXPECT_THROW(providerQuotaFromJson(json::parse(R"({"used":1.5})")), JsonFormatError);
    // This is the largest unsigned 64-bit number. It does not fit the signed type and would turn
    // into -1 if it were converted without a check.
    EXPECT_THROW(providerQuotaFromJson(json::parse(R"({"free":18446744073709551615})")), JsonFormatError);
}

TEST(ProviderCapabilitiesTest, JsonOmitsAbsentLimitAndRequiresTheRest) {
    ProviderCapabilities unlimited{
        .maxObjectSize = std::nullopt, .reportsQuota = true, .preferredConcurrency = 4, .slowWithManyObjects = false};
    json written = toJson(unlimited);
    EXPECT_FALSE(written.contains("maxObjectSize"));
    EXPECT_EQ(written, json::parse(R"({"reportsQuota":true,"preferredConcurrency":4,"slowWithManyObjects":false})"));
    EXPECT_EQ(providerCapabilitiesFromJson(written), unlimited);

    ProviderCapabilities limited = unlimited;
    // Five times 1024 cubed needs more than 32 bits, so a narrower type on the way to JSON and
    // back would change it.
    limited.maxObjectSize = 5368709120;
    EXPECT_EQ(toJson(limited)["maxObjectSize"], 5368709120);
    EXPECT_EQ(providerCapabilitiesFromJson(toJson(limited)), limited);
    EXPECT_NE(limited, unlimited);

    for (const char* key : {"reportsQuota", "preferredConcurrency", "slowWithManyObjects"}) {
        SCOPED_TRACE(key);
        // Both ways of lacking a value are tried, the key removed and the key set to null. Each
        // starts from a fresh copy, so one field at a time is wrong.
        json missing = written;
        missing.erase(key);
        EXPECT_THROW(providerCapabilitiesFromJson(missing), JsonFormatError);
        json nulled = written;
        nulled[key] = nullptr;
        EXPECT_THROW(providerCapabilitiesFromJson(nulled), JsonFormatError);
    }
    json wrong = written;
    // The number 1 does not pass for true.
    wrong["reportsQuota"] = 1;
    EXPECT_THROW(providerCapabilitiesFromJson(wrong), JsonFormatError);
}

TEST(RemoteObjectTest, EqualOnAllThreeFields) {
    RemoteObject a{.key = "r/a", .size = 3, .ref = std::nullopt};
    EXPECT_EQ(a, (RemoteObject{.key = "r/a", .size = 3, .ref = std::nullopt}));
    // A missing ref differs from a given one even when key and size agree.
    EXPECT_NE(a, (RemoteObject{.key = "r/a", .size = 3, .ref = "v1"}));
    EXPECT_NE(a, (RemoteObject{.key = "r/a", .size = 4, .ref = std::nullopt}));
}

} // namespace
} // namespace vornhale
