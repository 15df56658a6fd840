/*
 * Exercises the OAuth token request against a fake drive service, then the random texts and
 * challenge used for PKCE. The fixture's helpers script an answer for the token endpoint and send
 * a minimal refresh request through a shared HTTP client. One test inspects the form that was
 * sent; a table-driven test maps each scripted answer to a token, an OAuthFailure or a
 * ProviderError. The PKCE tests need no fake service.
 */
#include "storage-drives/OAuthRequests.hpp"

#include <set>

#include <gtest/gtest.h>

#include "storage-drives/HTTPClient.hpp"
#include "storage/ProviderError.hpp"
#include "DriveTesting.hpp"

namespace vornhale::drives {
namespace {

class TokenRequest : public FakeDrivesTest {
protected:
    void cue(int status, const std::string& body, nlohmann::json headers = nlohmann::json::object()) {
        fake->cue({{"path", "/common/oauth2/v2.0/token"}, {"status", status}, {"body", body}, {"headers", headers}});
    }
    TokenResponse request() { return OAuthRequests::tokenRequest({{"grant_type", "refresh_token"}}, tokenURL, http); }

    HTTPClient http;
};

TEST_F(TokenRequest, PostsTheFormInOrderAndReadsATokenResponse) {
    fake->seed({{"refresh_tokens", {"rt-0"}}});
    auto token = OAuthRequests::tokenRequest(
        {{"grant_type", "refresh_token"}, {"refresh_token", "rt-0"}, {"client_id", "c 1"}, {"client_secret", "s"}},
        tokenURL, http);
    EXPECT_EQ(token.accessToken, "at-1");
    EXPECT_EQ(token.expiresIn, 3600);
    // The answer here carries no new refresh token, so the optional must stay empty rather than
    // hold an empty string.
    EXPECT_FALSE(token.refreshToken);
    auto sent = fake->requestsTo("microsoft_login", "/common/oauth2/v2.0/token");
    ASSERT_EQ(sent.size(), 1u);
    // Fields keep the order they were passed in, and the space in "c 1" is encoded as %20, not as
    // a plus sign.
    EXPECT_EQ(sent[0]["body"], "grant_type=refresh_token&refresh_token=rt-0&client_id=c%201&client_secret=s");
    EXPECT_EQ(sent[0]["headers"]["content-type"], "application/x-www-form-urlencoded");
    EXPECT_EQ(sent[0]["headers"]["accept"], "application/json");
}

TEST_F(TokenRequest, EveryKindOfAnswerHasItsOwnResult) {
    struct Case {
        int status;
        std::string body;
        nlohmann::json headers;
        // One of: a token, an OAuth failure (code, detail), a provider error.
        std::optional<std::string> accessToken;
        // Code first, then detail. Without an error_description the detail repeats the code, as in
        // the invalid_grant case.
        std::optional<std::pair<std::string, std::string>> failure;
        std::optional<ProviderError> error;
    };
    auto none = nlohmann::json::object();
    // A token counts only with status 200 and a well-formed body: 201 with a token, or a
    // fractional expires_in of 3599.5, gives unavailable. A JSON error code wins over the status,
    // so 429 with slow_down is an OAuthFailure despite its Retry-After. A 429 without one is
    // rateLimited, and a delay of "inf" is dropped.
    const std::vector<Case> cases = {
        {200, R"({"access_token":"a","refresh_token":"r","scope":"s"})", none, "a", {}, {}},
        {400, R"({"error":"invalid_grant"})", none, {}, std::make_pair("invalid_grant", "invalid_grant"), {}},
        {400, R"({"error":"invalid_client","error_description":"Bad client."})", none, {},
         std::make_pair("invalid_client", "Bad client."), {}},
        {200, R"({"token_type":"Bearer"})", none, {}, {}, ProviderError::unavailable("The sign-in service answered with HTTP 200.")},
        {200, R"({"access_token":"a","expires_in":3599.5})", none, {}, {},
         ProviderError::unavailable("The sign-in service answered with HTTP 200.")},
        {201, R"({"access_token":"a"})", none, {}, {}, ProviderError::unavailable("The sign-in service answered with HTTP 201.")},
        {429, "<html>slow down</html>", {{"Retry-After", "120"}}, {}, {}, ProviderError::rateLimited(120.0)},
        {429, "<html>slow down</html>", {{"Retry-After", "inf"}}, {}, {}, ProviderError::rateLimited()},
        {429, R"({"error":"slow_down"})", {{"Retry-After", "120"}}, {}, std::make_pair("slow_down", "slow_down"), {}},
        {503, "", none, {}, {}, ProviderError::unavailable("The sign-in service answered with HTTP 503.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        fake->reset();
        cue(c.status, c.body, c.headers);
        try {
            auto token = request();
            // Guards the dereference below, and fails the case if a token arrives where an
            // exception was expected.
            ASSERT_TRUE(c.accessToken);
            EXPECT_EQ(token.accessToken, *c.accessToken);
            // No successful case sends expires_in, so a missing lifetime must stay unset.
            EXPECT_FALSE(token.expiresIn);
        } catch (const OAuthFailure& failure) {
            ASSERT_TRUE(c.failure);
            EXPECT_EQ(failure.code(), c.failure->first);
            EXPECT_EQ(failure.detail(), c.failure->second);
            EXPECT_EQ(failure.status(), c.status);
        } catch (const ProviderError& error) {
            ASSERT_TRUE(c.error);
            EXPECT_EQ(error, *c.error);
        }
    }
}

TEST(PKCE, RandomTextsAreURLSafeAndTheChallengeIsRFC7636s) {
    auto verifier = OAuthRequests::randomURLSafe(32);
    // Unpadded base64 carries 6 bits per character: 32 bytes are 256 bits, giving 43 characters,
    // and 16 bytes are 128 bits, giving 22.
    EXPECT_EQ(verifier.size(), 43u);
    EXPECT_EQ(OAuthRequests::randomURLSafe(16).size(), 22u);
    EXPECT_EQ(verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
    EXPECT_NE(verifier, OAuthRequests::randomURLSafe(32));
    EXPECT_EQ(OAuthRequests::codeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

} // namespace
} // namespace vornhale::drives
