// Graph's records as the OneDrive storage reads them, and the storage errors of Graph's
// failure replies through real answers of the drive fake.

#include <nlohmann/json.hpp>

#include "OneDriveFixture.hpp"
#include "storage-drives/DecodeReply.hpp"

namespace vornhale::drives {
namespace {

// The status passed here has no part in the decoding; it shows up in the error text as "(HTTP
// 200)".
template <typename T> T decoded(const std::string& text) { return decodeReply<T>(Bytes(text.begin(), text.end()), 200); }

// A facet counts by being present and not null: an empty file object makes a file, and "file":null
// does not. A missing name reads as empty text, but a missing id or a value of the wrong type
// fails the whole record.
TEST(GraphRecordsTest, ItemsReadFacetsByPresenceAndFailOnAMissingIdOrAWrongType) {
    const auto file = decoded<DriveItem>(R"({"id":"A","file":{},"size":12,"cTag":"c1","parentReference":{"driveId":"d"}})");
    EXPECT_EQ(file, (DriveItem{"A", "", 12, "c1", true, false, DriveItem::ParentReference{"d", std::nullopt}}));
    const auto folder = decoded<DriveItem>(R"({"id":"B","name":"x","folder":{"childCount":3},"file":null})");
    EXPECT_TRUE(folder.folder);
    EXPECT_FALSE(folder.file);
    for (const std::string bad : {R"({"name":"x"})", R"({"id":"A","size":"12"})", R"({"id":5})",
                                  R"({"id":"A","parentReference":"root"})"}) {
        SCOPED_TRACE(bad);
        EXPECT_STREQ(providerErrorOf([&] { decoded<DriveItem>(bad); }).what(),
                     "The service sent a reply that could not be understood (HTTP 200).");
    }
}

// A page without its value list must fail, since reading it as empty would make a broken reply
// look like an empty folder. One item without an id fails the whole page for the same reason. A
// null upload URL is read as absent and left to the code that opens the session.
TEST(GraphRecordsTest, PagesNeedTheirValueAndSessionsMayLackTheirURL) {
    const auto last = decoded<GraphPage>(R"({"value":[{"id":"A"}]})");
    EXPECT_EQ(last.value.size(), 1u);
    EXPECT_EQ(last.nextLink, std::nullopt);
    EXPECT_EQ(decoded<GraphPage>(R"({"value":[],"@odata.nextLink":"http://x/y"})").nextLink, "http://x/y");
    EXPECT_THROW(decoded<GraphPage>(R"({"@odata.nextLink":"http://x/y"})"), ProviderError);
    EXPECT_THROW(decoded<GraphPage>(R"({"value":[{"name":"no id"}]})"), ProviderError);
    EXPECT_EQ(decoded<UploadSession>(R"({"uploadUrl":null})").uploadUrl, std::nullopt);
}

// Errors are provoked through accountIdentity, which asks for /v1.0/me, so every reply passes
// through the provider's real request path and not just the mapping.
class OneDriveErrorsTest : public OneDriveTest {
protected:
    // The error of the fake's answer to the signed-in user request.
    ProviderError errorFor(int status, const std::string& body, nlohmann::json headers = nlohmann::json::object(),
                           int times = 1) {
        // The cue lasts for the given number of requests. A provider that repeated the request
        // after one cued failure would get the fake's normal answer and throw nothing.
        fake->cue({{"origin", "graph"}, {"path", "/v1.0/me"}, {"status", status}, {"body", body}, {"headers", headers},
                   {"times", times}});
        return providerErrorOf([&] { provider->accountIdentity(); });
    }
};

TEST_F(OneDriveErrorsTest, FailureRepliesBecomeTheirStorageErrors) {
    using Code = ProviderError::Code;
    const auto none = nlohmann::json::object();
    // The inner code decides over the outer accessDenied, which alone would give Code::other.
    const std::string quotaInner =
        R"({"error":{"code":"accessDenied","message":"Denied.","innerError":{"code":"quotaLimitReached"}}})";
    // The walk goes down more than one level, accepts the lower-case field name and compares codes
    // without regard to case.
    const std::string quotaLower =
        R"({"error":{"code":"accessDenied","message":"Denied.","innererror":{"code":"x","innererror":{"code":"QUOTALIMITREACHED"}}}})";
    // A null innerError is present and so ends the walk; the innererror beside it is not tried as
    // a substitute, and the quota code there goes unseen.
    const std::string nullInner =
        R"({"error":{"code":"accessDenied","message":"Denied.","innerError":null,"innererror":{"code":"quotaLimitReached"}}})";
    // Codes in the body can decide over the status, as with the activity limit at 400. A 503 is a
    // rate limit only with Retry-After, and otherwise unavailable. A 507 means full storage even
    // with that header. Negative delays and past dates become 0. Graph's message is used when it
    // has text; an empty one, or a body that is not a JSON object, gives way to the status line.
    const std::vector<ErrorCase> cases = {
        {"quota code under innerError", 403, quotaInner, none, Code::quotaExceeded, "The storage is full."},
        {"quota code deeper, under innererror, in capitals", 403, quotaLower, none, Code::quotaExceeded,
         "The storage is full."},
        {"a null innerError ends the walk", 403, nullInner, none, Code::other, "Denied."},
        {"500 with an empty body", 500, "", none, Code::unavailable, "OneDrive answered with HTTP 500."},
        {"404 with a message", 404, R"({"error":{"code":"itemNotFound","message":"Item not found"}})", none,
         Code::other, "Item not found"},
        {"403 with an empty message", 403, R"({"error":{"code":"accessDenied","message":""}})", none, Code::other,
         "OneDrive answered with HTTP 403."},
        {"activity limit code", 400, R"({"error":{"code":"ActivityLimitReached","message":"Slow."}})", none,
         Code::rateLimited, "The service asked to slow down."},
        {"429 with Retry-After 120", 429, "", {{"Retry-After", "120"}}, Code::rateLimited,
         "The service asked to slow down.", 120.0},
        {"429 with Retry-After -5", 429, "", {{"Retry-After", "-5"}}, Code::rateLimited,
         "The service asked to slow down.", 0.0},
        {"429 with a date in the past", 429, "", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}},
         Code::rateLimited, "The service asked to slow down.", 0.0},
        {"429 without a delay", 429, "", none, Code::rateLimited, "The service asked to slow down."},
        {"503 with Retry-After 30", 503, "", {{"Retry-After", "30"}}, Code::rateLimited,
         "The service asked to slow down.", 30.0},
        {"503 without Retry-After", 503, R"({"error":{"code":"serviceNotAvailable","message":"Try later."}})", none,
         Code::unavailable, "Try later."},
        {"507 whatever comes with it", 507, "<html/>", {{"Retry-After", "9"}}, Code::quotaExceeded,
         "The storage is full."},
        {"423", 423, "", none, Code::unavailable, "OneDrive answered with HTTP 423."},
        {"409", 409, "", none, Code::other, "OneDrive answered with HTTP 409."},
        {"412", 412, "", none, Code::other, "OneDrive answered with HTTP 412."},
        {"a JSON list", 400, "[1,2]", none, Code::other, "OneDrive answered with HTTP 400."},
        {"text that is not JSON", 502, "Bad gateway", none, Code::unavailable, "OneDrive answered with HTTP 502."},
    };
    expectErrors(cases, [&](const ErrorCase& c) { return errorFor(c.status, c.body, c.headers); });
}

// One 401 may only mean an expired access token, so the request is sent once more. The cue covers
// both tries, and the second refusal ends it with the provider's own message instead of Graph's
// "Expired.".
TEST_F(OneDriveErrorsTest, ASecond401RefusesTheSignInWhateverGraphSays) {
    auto e = errorFor(401, R"({"error":{"code":"InvalidAuthenticationToken","message":"Expired."}})",
                      nlohmann::json::object(), 2);
    EXPECT_EQ(e.code(), ProviderError::Code::unauthorized);
    EXPECT_STREQ(e.what(), "OneDrive refuses this sign-in. Sign in to OneDrive again.");
    EXPECT_EQ(world.requests("GET", "/v1.0/me").size(), 2u);
}

} // namespace
} // namespace vornhale::drives
