/*
 * Drives a token source against a fake sign-in service and checks when it refreshes, what it sends
 * and what it leaves in the secret store. Typically a test seeds the service with the refresh
 * tokens it accepts, puts one under S1.refreshToken and asks for access tokens. The service
 * numbers those at-1, at-2 and so on, so a token's name tells how many refreshes were granted.
 * Counting requests at the token endpoint shows whether an answer came from the network or from
 * what was already held.
 */
#include "storage-drives/TokenSource.hpp"

#include <atomic>
#include <functional>
#include <future>
#include <set>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/config/KeychainSecretStore.hpp"
#include "storage-drives/AuthorizedHTTP.hpp"
#include "storage-drives/HTTPClient.hpp"
#include "storage-drives/OAuthRequests.hpp"
#include "storage/MemorySecretStore.hpp"
#include "DriveTesting.hpp"

namespace vornhale::drives {
namespace {

// A secret store that fails reads or writes of chosen names on cue, counts writes, and
// can run something once right after a name is first read.
class CuedSecretStore : public SecretStore {
public:
    // The inner store is held by reference, so it must outlive this wrapper.
    explicit CuedSecretStore(SecretStore& inner) : inner_(inner) {}
    std::optional<std::string> secret(const std::string& name) const override {
        if (failingReads.count(name)) throw ProviderError::other("The keyring is locked.");
        auto value = inner_.secret(name);
        // The exchange empties the hook before running it, so a read of the same name made inside
        // the hook does not start it again. The value was fetched earlier, so the reader gets the
        // old one even when the hook changes the store.
        if (name == hookName && hook) std::exchange(hook, {})();
        return value;
    }
    void setSecret(const std::optional<std::string>& value, const std::string& name) override {
        // A refused write throws before it is counted or passed on, so the inner store keeps its
        // old value.
        if (failingWrites.count(name)) throw ProviderError::other("The keyring is locked.");
        ++writes[name];
        inner_.setSecret(value, name);
    }
    std::set<std::string> failingReads, failingWrites;
    std::map<std::string, int> writes;
    std::string hookName;
    // Mutable because secret() is const and still has to empty the hook.
    mutable std::function<void()> hook;

private:
    SecretStore& inner_;
};

ProviderConfig oneDriveConfig() { return ProviderConfig{"S1", ProviderKind::oneDrive, "Drive", {{"clientID", "client-1"}}}; }

class TokenSourceTest : public FakeDrivesTest {
protected:
    void SetUp() override {
        FakeDrivesTest::SetUp();
        if (fake) apiURL = fake->origin("graph") + "/v1.0/me";
    }
    // Each call builds a source with an empty memory, so a second source over the same store knows
    // only what the store holds. The store is passed by reference and has to live as long as the
    // source.
    std::unique_ptr<TokenSource> source(SecretStore& secrets, DriveService service = DriveService::oneDrive) {
        return std::make_unique<TokenSource>(service, "client-1", tokenURL, secrets, oneDriveConfig(), http);
    }
    std::size_t tokenRequests() const { return fake->requestsTo("microsoft_login", "/common/oauth2/v2.0/token").size(); }
    std::string apiURL;
    HTTPClient http;
    MemorySecretStore memory;
};

TEST_F(TokenSourceTest, TenCallersAtOnceShareOneRefresh) {
    // The 0.3 second delay keeps the first refresh open long enough for the other callers to join
    // it.
    fake->seed({{"refresh_tokens", {"rt-0"}}, {"token_delay", 0.3}});
    memory.setSecret("rt-0", "S1.refreshToken");
    auto tokens = source(memory);
    std::vector<std::future<std::string>> callers;
    for (int i = 0; i < 10; ++i) callers.push_back(std::async(std::launch::async, [&] { return tokens->accessToken(); }));
    // A set folds equal answers into one entry, so a single caller with a different token would
    // make the comparison fail.
    std::set<std::string> got;
    for (auto& c : callers) got.insert(c.get());
    EXPECT_EQ(got, std::set<std::string>{"at-1"});
    EXPECT_EQ(tokenRequests(), 1u);
    auto form = fake->requestsTo("microsoft_login", "/common/oauth2/v2.0/token")[0]["body"];
    EXPECT_EQ(form, "grant_type=refresh_token&refresh_token=rt-0&client_id=client-1"); // no client secret: three pairs
    // The token must also reach the store, where a source with an empty memory can find it.
    auto stored = StoredAccessToken::fromJsonText(memory.secret("S1.accessToken"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->token, "at-1");
    EXPECT_EQ(tokens->accessToken(), "at-1"); // from memory
    EXPECT_EQ(tokenRequests(), 1u);
}

TEST_F(TokenSourceTest, ALostGrantFailsEveryJoinedCallerAndALaterCallTriesAgain) {
    // With an empty list the service accepts no refresh token, so rt-revoked is refused.
    fake->seed({{"refresh_tokens", nlohmann::json::array()}, {"token_delay", 0.3}});
    memory.setSecret("rt-revoked", "S1.refreshToken");
    auto tokens = source(memory);
    std::vector<std::future<std::string>> callers;
    for (int i = 0; i < 10; ++i) callers.push_back(std::async(std::launch::async, [&] { return tokens->accessToken(); }));
    for (auto& c : callers) {
        // get() rethrows what the caller's thread threw, so all ten must see the same error
        // although one request was made.
        auto error = providerErrorOf([&] { c.get(); });
        EXPECT_EQ(error.code(), ProviderError::Code::unauthorized);
        EXPECT_EQ(error.description(), "OneDrive no longer accepts this sign-in. Sign in to OneDrive again.");
    }
    EXPECT_EQ(tokenRequests(), 1u);
    // The failure is not remembered: a call made after the shared refresh has ended sends a
    // request of its own.
    EXPECT_THROW(tokens->accessToken(), ProviderError);
    EXPECT_EQ(tokenRequests(), 2u);
}

TEST_F(TokenSourceTest, AUsableKeychainTokenIsTakenWithoutARequestAndOneAtTheMarginIsNot) {
    fake->seed({{"refresh_tokens", {"rt-0"}}});
    memory.setSecret("rt-0", "S1.refreshToken");
    // A stored token is usable while more than 60 seconds remain. With 61 left it is taken as it
    // is; the one stored further down has 60 or slightly less by the time it is read, so it is
    // refreshed.
    memory.setSecret(StoredAccessToken{"elsewhere", StoredAccessToken::now() + 61}.jsonText(), "S1.accessToken");
    EXPECT_EQ(source(memory)->accessToken(), "elsewhere");
    EXPECT_EQ(tokenRequests(), 0u);
    memory.setSecret(StoredAccessToken{"elsewhere", StoredAccessToken::now() + 60}.jsonText(), "S1.accessToken");
    // This source is new, so it has to judge the stored token and cannot answer from the memory of
    // the first one.
    EXPECT_EQ(source(memory)->accessToken(), "at-1");
    EXPECT_EQ(tokenRequests(), 1u);
}

TEST_F(TokenSourceTest, ARefusedTokenIsReplacedOnceAndAlreadyReplacedOnesCostNothing) {
    fake->seed({{"refresh_tokens", {"rt-0"}}});
    memory.setSecret("rt-0", "S1.refreshToken");
    auto tokens = source(memory);
    EXPECT_EQ(tokens->accessToken(), "at-1");
    // The argument names the token a caller was refused with. If it is still the current one, a
    // refresh follows; if at-2 has already taken its place, at-2 is returned without a request.
    // Three calls therefore cost two requests.
    EXPECT_EQ(tokens->accessToken("at-1"), "at-2"); // the keychain holds the refused one: refresh
    EXPECT_EQ(tokens->accessToken("at-1"), "at-2"); // already replaced by another caller
    EXPECT_EQ(tokenRequests(), 2u);
}

TEST_F(TokenSourceTest, RefreshTokenRotationIsStoredOnlyWhenItChanges) {
    memory.setSecret("rt-0", "S1.refreshToken");
    CuedSecretStore store(memory);
    struct Case {
        std::string reply;
        int writes;
        std::string stored;
    };
    // An unchanged, absent or empty refresh token in the reply leaves rt-0 alone without a write.
    // The rt-9 case has to stay last, because the memory store is not reset between rounds and the
    // others expect rt-0.
    const std::vector<Case> cases = {
        {R"({"access_token":"a","refresh_token":"rt-0"})", 0, "rt-0"},
        {R"({"access_token":"a"})", 0, "rt-0"},
        {R"({"access_token":"a","refresh_token":""})", 0, "rt-0"},
        {R"({"access_token":"a","refresh_token":"rt-9"})", 1, "rt-9"},
    };
    for (const auto& c : cases) {
        fake->reset();
        fake->cue({{"path", "/common/oauth2/v2.0/token"}, {"body", c.reply}});
        store.writes.clear();
        // Reading the clock before and after the call brackets the expiry, so the check holds
        // however long the request takes.
        double before = StoredAccessToken::now();
        // From the second round on, the store already holds "a" from the round before. Naming it
        // as refused forces a refresh each time, and the same text is accepted again because it
        // comes from a new reply.
        EXPECT_EQ(source(store)->accessToken("a"), "a");
        // Indexing the map gives 0 for a name that was never written, which is what the first
        // three cases expect.
        EXPECT_EQ(store.writes["S1.refreshToken"], c.writes) << c.reply;
        EXPECT_EQ(memory.secret("S1.refreshToken"), c.stored);
        auto stored = StoredAccessToken::fromJsonText(memory.secret("S1.accessToken"));
        ASSERT_TRUE(stored);
        EXPECT_GE(stored->expiresAt, before + 3600); // no "expires_in": an hour
        EXPECT_LE(stored->expiresAt, StoredAccessToken::now() + 3600);
    }
}

TEST_F(TokenSourceTest, TheClientSecretGoesLastAndAnUnreadableOneFailsTheRefresh) {
    fake->seed({{"refresh_tokens", {"rt-0"}}});
    memory.setSecret("rt-0", "S1.refreshToken");
    memory.setSecret("shh", "S1.clientSecret");
    CuedSecretStore store(memory);
    // Only the client secret is unreadable; the refresh token can still be read. The refresh must
    // stop there instead of going out without the secret, so no request is counted.
    store.failingReads.insert("S1.clientSecret");
    auto error = providerErrorOf([&] { source(store)->accessToken(); });
    EXPECT_EQ(error.code(), ProviderError::Code::unavailable);
    EXPECT_EQ(error.description(), "The saved sign-in cannot be read: The keyring is locked.");
    EXPECT_EQ(tokenRequests(), 0u);
    store.failingReads.clear();
    EXPECT_EQ(source(store)->accessToken(), "at-1");
    // Index 0 is the request of the second source, because the failed attempt sent nothing.
    EXPECT_EQ(fake->requestsTo("microsoft_login", "/common/oauth2/v2.0/token")[0]["body"],
              "grant_type=refresh_token&refresh_token=rt-0&client_id=client-1&client_secret=shh");
}

TEST_F(TokenSourceTest, AnUnreadableOrMissingRefreshTokenIsReported) {
    CuedSecretStore store(memory);
    auto missing = providerErrorOf([&] { source(store, DriveService::googleDrive)->accessToken(); });
    EXPECT_EQ(missing, ProviderError::unauthorized("Sign in to Google Drive to use this storage."));
    // An empty stored token counts as a missing one and gives unauthorized. A store that cannot be
    // read gives unavailable instead, since that says nothing about whether the sign-in is still
    // good.
    memory.setSecret("", "S1.refreshToken");
    EXPECT_EQ(providerErrorOf([&] { source(store)->accessToken(); }).code(), ProviderError::Code::unauthorized);
    store.failingReads.insert("S1.refreshToken");
    EXPECT_EQ(providerErrorOf([&] { source(store)->accessToken(); }),
              ProviderError::unavailable("The saved sign-in cannot be read: The keyring is locked."));
    EXPECT_EQ(tokenRequests(), 0u);
}

TEST_F(TokenSourceTest, ARotatedTokenTheStoreRefusesIsKeptUntilItCanBeStored) {
    fake->seed({{"refresh_tokens", {"rt-0"}}, {"rotate", true}});
    memory.setSecret("rt-0", "S1.refreshToken");
    CuedSecretStore store(memory);
    // The store refuses the new refresh token, yet the call must still succeed: the access token
    // is good, and the old refresh token no longer works, so losing the new one would end the
    // sign-in.
    store.failingWrites.insert("S1.refreshToken");
    auto tokens = source(store);
    EXPECT_EQ(tokens->accessToken(), "at-1"); // the service revoked rt-0 for rt-1
    EXPECT_EQ(memory.secret("S1.refreshToken"), "rt-0");
    EXPECT_EQ(tokens->accessToken("at-1"), "at-2"); // refreshed with rt-1 from memory, now rt-2
    store.failingWrites.clear();
    // Writes work again, so the rt-3 that this refresh brings is stored. The store goes straight
    // from rt-0 to rt-3 and never sees the two in between.
    EXPECT_EQ(tokens->accessToken("at-2"), "at-3");
    EXPECT_EQ(memory.secret("S1.refreshToken"), "rt-3");
    auto sent = fake->requestsTo("microsoft_login", "/common/oauth2/v2.0/token");
    ASSERT_EQ(sent.size(), 3u);
    // The closing & ends the match, so rt-1 cannot be mistaken for a longer token such as rt-10.
    EXPECT_NE(sent[1]["body"].get<std::string>().find("refresh_token=rt-1&"), std::string::npos);
    EXPECT_NE(sent[2]["body"].get<std::string>().find("refresh_token=rt-2&"), std::string::npos);
}

TEST_F(TokenSourceTest, ARotatedTokenNotYetStoredIsStoredAtTheNextRefresh) {
    fake->seed({{"refresh_tokens", {"rt-0"}}, {"rotate", true}});
    memory.setSecret("rt-0", "S1.refreshToken");
    CuedSecretStore store(memory);
    store.failingWrites.insert("S1.refreshToken");
    auto tokens = source(store);
    EXPECT_EQ(tokens->accessToken(), "at-1");
    store.failingWrites.clear();
    // With rotation off no new refresh token arrives, so a write at the next refresh can come only
    // from the rt-1 still waiting in memory. The numbering of access tokens goes on across this
    // second seed, hence at-2.
    fake->seed({{"refresh_tokens", {"rt-1"}}, {"rotate", false}});
    EXPECT_EQ(tokens->accessToken("at-1"), "at-2"); // no new token in the reply: rt-1 is stored now
    EXPECT_EQ(memory.secret("S1.refreshToken"), "rt-1");
}

TEST_F(TokenSourceTest, OAuthErrorsBecomeStorageErrors) {
    auto tokens = source(memory, DriveService::googleDrive);
    struct Case {
        OAuthFailure failure;
        ProviderError error;
    };
    // Known codes decide by themselves, so server_error is unavailable even with status 400. For
    // an unknown code the status decides: 503 gives unavailable, 400 gives other. Codes are
    // compared with their case, so Invalid_Grant counts as unknown.
    const std::vector<Case> cases = {
        {OAuthFailure("invalid_grant", "x", 400),
         ProviderError::unauthorized("Google Drive no longer accepts this sign-in. Sign in to Google Drive again.")},
        {OAuthFailure("consent_required", "x", 400), ProviderError::unauthorized(tokens->expiredSignInMessage())},
        {OAuthFailure("invalid_client", "D", 401),
         ProviderError::invalidConfiguration("Google Drive does not accept Vornhale's client registration: D")},
        {OAuthFailure("unauthorized_client", "D", 400),
         ProviderError::invalidConfiguration("Google Drive does not accept Vornhale's client registration: D")},
        {OAuthFailure("temporarily_unavailable", "later", 400), ProviderError::unavailable("later")},
        {OAuthFailure("server_error", "oops", 400), ProviderError::unavailable("oops")},
        {OAuthFailure("odd", "d400", 400), ProviderError::other("d400")},
        {OAuthFailure("odd", "d503", 503), ProviderError::unavailable("d503")},
        {OAuthFailure("Invalid_Grant", "case", 400), ProviderError::other("case")},
    };
    for (const auto& c : cases) EXPECT_EQ(tokens->providerError(c.failure), c.error) << c.failure.code();
}

TEST_F(TokenSourceTest, AuthorizedSendsRetryOnceAfter401) {
    fake->seed({{"refresh_tokens", {"rt-0"}}});
    memory.setSecret("rt-0", "S1.refreshToken");
    auto tokens = source(memory);
    AuthorizedHTTP api(http, *tokens, DriveService::oneDrive);
    EXPECT_EQ(api.send("GET", apiURL, {{"authorization", "Basic nope"}}, std::nullopt, true).status, 200);
    // The service now refuses at-1 while the source still takes it for usable. The next send
    // learns this from a 401, refreshes and sends again, so two calls to send make three requests
    // in the log.
    fake->expireAccessTokens();
    EXPECT_EQ(api.send("GET", apiURL, {}, std::nullopt, true).status, 200);
    auto calls = fake->requestsTo("graph", "/v1.0/me");
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0]["headers"]["authorization"], "Bearer at-1"); // the caller's own was replaced
    EXPECT_EQ(calls[1]["headers"]["authorization"], "Bearer at-1");
    EXPECT_EQ(calls[2]["headers"]["authorization"], "Bearer at-2");

    // Two 401 replies cover the first try and its one retry. After the second the call must give
    // up with an error instead of refreshing again.
    fake->cue({{"origin", "graph"}, {"path", "/v1.0/me"}, {"status", 401}, {"times", 2}});
    EXPECT_EQ(providerErrorOf([&] { api.send("GET", apiURL, {}, std::nullopt, true); }),
              ProviderError::unauthorized("OneDrive refuses this sign-in. Sign in to OneDrive again."));

    // The reset also empties the request log, so the counts below start from zero. With false as
    // the last argument the 401 comes back as an ordinary response, with no retry and no token
    // asked for.
    fake->reset();
    auto plain = api.send("GET", apiURL, {}, std::nullopt, false);
    EXPECT_EQ(plain.status, 401);
    EXPECT_EQ(fake->requestsTo("graph", "/v1.0/me").size(), 1u);
    EXPECT_EQ(tokenRequests(), 0u);
}

TEST_F(TokenSourceTest, AStoppedCallerLeavesWhileTheRefreshGoesOnForEveryone) {
    fake->seed({{"refresh_tokens", {"rt-0"}}, {"token_delay", 0.5}});
    memory.setSecret("rt-0", "S1.refreshToken");
    auto tokens = source(memory);
    std::stop_source stop;
    auto leaving = std::async(std::launch::async, [&] { return tokens->accessToken(std::nullopt, stop.get_token()); });
    auto staying = std::async(std::launch::async, [&] { return tokens->accessToken(); });
    // 100 ms lets both callers join the refresh, which takes 500 ms, so the stop arrives while it
    // is still running.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
    EXPECT_THROW(leaving.get(), OperationCancelled);
    EXPECT_EQ(staying.get(), "at-1");
    // The stop ends one caller's wait and not the shared request, whose token is kept for later
    // calls.
    EXPECT_EQ(tokens->cached()->token, "at-1");
    EXPECT_EQ(tokenRequests(), 1u);
}

// Two processes' token sources of one storage meet only in the keyring.
TEST_F(TokenSourceTest, ARotationByAnotherSourceIsPickedUpFromTheKeyring) {
    VORNHALE_REQUIRE_PEER(std::getenv("VORNHALE_TEST_KEYRING"), "a gnome-keyring (run under scripts/with-services)");
    // Both stores use this one name, so they see the same entries. The process id in it keeps test
    // runs that overlap apart.
    const std::string service = "app.kelvo.vornhale.test-" + std::to_string(::getpid()) + "-drives";
    KeychainSecretStore keyringA(service), keyringB(service);
    fake->seed({{"refresh_tokens", {"rt-0"}}, {"rotate", true}});
    keyringA.setSecret("rt-0", "S1.refreshToken");
    // With no access token in the keyring, A has to refresh instead of taking a stored one.
    keyringA.setSecret(std::nullopt, "S1.accessToken");
    auto a = source(keyringA);
    CuedSecretStore storeB(keyringB);
    auto b = source(storeB);
    // B reads rt-0, then A rotates it before B's request goes out.
    storeB.hookName = "S1.refreshToken";
    // A's whole refresh runs inside B's read. B has already fetched rt-0 when A spends it and
    // stores at-1 and rt-1. B then sends rt-0, is refused, finds rt-1 in the keyring and gets at-2
    // with it.
    storeB.hook = [&] { EXPECT_EQ(a->accessToken(), "at-1"); };
    // Naming at-1 as refused keeps B from settling for the token A has just stored, so B has to
    // refresh.
    EXPECT_EQ(b->accessToken("at-1"), "at-2");
    auto sent = fake->requestsTo("microsoft_login", "/common/oauth2/v2.0/token");
    ASSERT_EQ(sent.size(), 3u); // A's, B's refused one, and exactly one more with the new token
    EXPECT_NE(sent[1]["body"].get<std::string>().find("refresh_token=rt-0&"), std::string::npos);
    EXPECT_NE(sent[2]["body"].get<std::string>().find("refresh_token=rt-1&"), std::string::npos);
    EXPECT_EQ(keyringA.secret("S1.refreshToken"), "rt-2");
    // Keyring entries outlive the process, so the test removes the two it used.
    for (const char* field : {"S1.refreshToken", "S1.accessToken"}) keyringA.setSecret(std::nullopt, field);
}

} // namespace
} // namespace vornhale::drives
