// Google Drive's records as read from its answers, and the storage errors its failure
// answers become, through real answers of the drive fake.

#include <nlohmann/json.hpp>

#include "GoogleDriveFixture.hpp"
#include "storage-drives/DecodeReply.hpp"

namespace vornhale::drives {
namespace {

// Decodes through the same path as a real answer, and the 200 given here is the status that the
// error text repeats.
DriveFile fileOf(const std::string& text) { return decodeReply<DriveFile>(Bytes(text.begin(), text.end()), 200); }

TEST(DriveFileTest, OptionalMembersMayBeMissingOrNullAndRequiredOnesMustBeThere) {
    auto file = fileOf(R"({"id":"a1","mimeType":null,"size":"12","createdTime":"2026-01-01T00:00:00.000Z"})");
    // A null mimeType reads like a missing one, and a missing name becomes an empty text, while
    // the id has no such fallback.
    EXPECT_EQ(file, (DriveFile{"a1", "", std::nullopt, "12", "2026-01-01T00:00:00.000Z", std::nullopt}));
    // Optional members may be absent but not of another type: a size sent as a number or a trashed
    // flag sent as text refuses the whole record.
    for (const std::string bad : {R"({"name":"x"})", R"({"id":7})", R"({"id":"a","size":12})",
                                  R"({"id":"a","trashed":"no"})", R"([])", "not json"}) {
        SCOPED_TRACE(bad);
        auto e = providerErrorOf([&] { fileOf(bad); });
        EXPECT_STREQ(e.what(), "The service sent a reply that could not be understood (HTTP 200).");
    }
}

TEST(DriveFileTest, SizesReadAsSixtyFourBitDecimalsOrZero) {
    // A size counts only if the whole text is a number that fits. So 12a gives 0 and not 12, a
    // leading space gives 0, and 9223372036854775808, one past the largest value, gives 0 instead
    // of wrapping or stopping at the limit. The smallest 64-bit value still reads as itself.
    const std::vector<std::pair<std::optional<std::string>, std::int64_t>> cases = {
        {"1234", 1234},           {"12345678901", 12345678901}, {"+5", 5},  {"-7", -7},
        {"12a", 0},               {"", 0},                      {"-", 0},   {std::nullopt, 0},
        {"9223372036854775807", 9223372036854775807LL},         {"9223372036854775808", 0},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()}, {" 1", 0}};
    for (const auto& [size, expected] : cases) {
        SCOPED_TRACE(size.value_or("(none)"));
        DriveFile file{"id", "n", std::nullopt, size, std::nullopt, std::nullopt};
        EXPECT_EQ(file.byteCount(), expected);
    }
}

TEST(DriveFileTest, DuplicatesOrderOldestFirstThenByIdWithUndatedOnesFirst) {
    auto file = [](std::string id, std::optional<std::string> created) {
        return DriveFile{std::move(id), "n", std::nullopt, std::nullopt, std::move(created), std::nullopt};
    };
    std::vector<DriveFile> files = {file("b", "2026-01-02T00:00:00.000Z"), file("c", "2026-01-01T00:00:00.000Z"),
                                    file("a", "2026-01-02T00:00:00.000Z"), file("z", std::nullopt)};
    sortOldestFirst(files);
    std::vector<std::string> ids;
    for (const auto& f : files) ids.push_back(f.id);
    // The undated z leads, c follows with the earliest date, and a and b share a date, so their
    // ids decide.
    EXPECT_EQ(ids, (std::vector<std::string>{"z", "c", "a", "b"}));
    // The comparison must be strict, as the standard sorting functions need one under which no
    // element comes before itself.
    EXPECT_FALSE(files[0].precedes(files[0]));
}

TEST(DriveFileTest, APageWithoutFilesAddsNoneAndWithoutATokenIsTheLast) {
    const std::string text = R"({"kind":"drive#fileList"})";
    auto page = decodeReply<DriveFileList>(Bytes(text.begin(), text.end()), 200);
    EXPECT_TRUE(page.files.empty());
    // The missing token is what ends the paging, so it must read as absent and not as an empty
    // text.
    EXPECT_EQ(page.nextPageToken, std::nullopt);
}

// The errors of failure answers, each the fake's answer to the quota request.
class GoogleDriveErrorsTest : public FakeDrivesTest {
protected:
    void SetUp() override {
        FakeDrivesTest::SetUp();
        world.begin();
        provider = world.make();
    }
    // Cues the answer first and then asks for the quota. The times argument says how many requests
    // meet that answer before the fake goes back to its own.
    ProviderError errorFor(int status, const std::string& body, nlohmann::json headers = nlohmann::json::object(),
                           int times = 1) {
        fake->cue({{"origin", "google_apis"}, {"path", "/drive/v3/about"}, {"status", status}, {"body", body},
                   {"headers", headers}, {"times", times}});
        return providerErrorOf([&] { provider->quota(); });
    }
    // Builds the error body in the shape of the Google APIs, with one entry for each reason. The
    // status member is added only when given, so a case can rest on the reasons alone or on the
    // status alone.
    static std::string googleBody(int code, const std::string& message, const std::vector<std::string>& reasons,
                                  const std::string& status = "") {
        nlohmann::json errors = nlohmann::json::array();
        for (const auto& r : reasons) errors.push_back({{"domain", "global"}, {"reason", r}, {"message", message}});
        nlohmann::json error = {{"code", code}, {"message", message}, {"errors", errors}};
        if (!status.empty()) error["status"] = status;
        return nlohmann::json{{"error", error}}.dump();
    }
    GoogleDriveWorld world;
    std::shared_ptr<GoogleDriveProvider> provider;
};

TEST_F(GoogleDriveErrorsTest, FailureAnswersBecomeTheirStorageErrors) {
    using Code = ProviderError::Code;
    const auto none = nlohmann::json::object();
    // The reason in the body outranks the HTTP status: a full drive is quotaExceeded under 403 and
    // 429 alike, even with a Retry-After header, while a 403 becomes rateLimited only for the
    // limit reasons. A delay of 120 is kept as seconds, a date in the past becomes 0, and an
    // unreadable one gives no delay. Where the body has no readable message, the text falls back
    // to the HTTP status.
    const std::vector<ErrorCase> cases = {
        {"full drive under 403", 403, googleBody(403, "The quota is used up.", {"storageQuotaExceeded"}), none,
         Code::quotaExceeded, "The storage is full."},
        {"full drive under 429", 429, googleBody(429, "Full.", {"storageQuotaExceeded"}), {{"Retry-After", "5"}},
         Code::quotaExceeded, "The storage is full."},
        {"user rate limit", 403, googleBody(403, "Slow down.", {"userRateLimitExceeded"}), none, Code::rateLimited,
         "The service asked to slow down."},
        {"daily limit", 403, googleBody(403, "Enough.", {"dailyLimitExceeded"}), none, Code::rateLimited,
         "The service asked to slow down."},
        {"download quota", 403, googleBody(403, "Enough.", {"downloadQuotaExceeded"}), none, Code::rateLimited,
         "The service asked to slow down."},
        {"403 for another reason", 403, googleBody(403, "The user has not granted access.", {"insufficientFilePermissions"}),
         none, Code::other, "The user has not granted access."},
        {"429 with Retry-After 120", 429, "", {{"Retry-After", "120"}}, Code::rateLimited,
         "The service asked to slow down.", 120.0},
        {"429 with a date in the past", 429, "", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}, Code::rateLimited,
         "The service asked to slow down.", 0.0},
        {"429 with an unreadable delay", 429, "", {{"Retry-After", "soon"}}, Code::rateLimited,
         "The service asked to slow down."},
        {"RESOURCE_EXHAUSTED under 400", 400, googleBody(400, "Too much.", {}, "RESOURCE_EXHAUSTED"), none,
         Code::rateLimited, "The service asked to slow down."},
        {"503 with HTML", 503, "<html><body>Unavailable</body></html>", none, Code::unavailable,
         "Google Drive answered with HTTP 503."},
        {"500 with a message", 500, googleBody(500, "Backend Error", {"backendError"}), none, Code::unavailable,
         "Backend Error"},
        {"408", 408, "", none, Code::unavailable, "Google Drive answered with HTTP 408."},
        {"404 without a meaning of its own", 404, googleBody(404, "File not found: x.", {"notFound"}), none,
         Code::other, "File not found: x."},
        {"an error body of the wrong shape", 400, R"({"error":"invalid"})", none, Code::other,
         "Google Drive answered with HTTP 400."},
    };
    // Each failure is cued for a single request, so a provider that quietly sent the request again
    // would get the ordinary answer, and the expected error would not appear.
    expectErrors(cases, [&](const ErrorCase& c) { return errorFor(c.status, c.body, c.headers); });
}

TEST_F(GoogleDriveErrorsTest, ASecond401RefusesTheSignInWhateverTheBodySays) {
    // The answer is cued twice because the first 401 leads to one more try, and only the second
    // refuses the sign-in. With a single cue that second try would meet the fake's own answer.
    auto e = errorFor(401, googleBody(401, "Invalid Credentials", {"authError"}), nlohmann::json::object(), 2);
    EXPECT_EQ(e.code(), ProviderError::Code::unauthorized);
    EXPECT_STREQ(e.what(), "Google Drive refuses this sign-in. Sign in to Google Drive again.");
    // Exactly two requests went out, so the provider does not go on trying after the second
    // refusal.
    EXPECT_EQ(world.requests("GET", "/drive/v3/about").size(), 2u);
}

} // namespace
} // namespace vornhale::drives
