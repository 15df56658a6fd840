// The OneDrive storage's uploads against the drive fake: the single PUT, upload sessions
// with their fragments and resumes, lost sessions, discards, and where the bearer token goes.

#include <algorithm>
#include <mutex>

#include "OneDriveFixture.hpp"

namespace vornhale::drives {
namespace {

// Tests pick the path an upload takes by replacing the provider with one of another tuning. The
// four values are the fragment size, the size from which sessions are used, the tries and the
// resume delay in seconds.
class OneDriveUploadTest : public OneDriveTest {
protected:
    // Sessions from 400,000 bytes, in fragments of 320 KiB.
    void useSessions() { provider = world.make({327'680, 400'000, 3, 0.01}); }

    // Fragments in the order sent, failed ones included, since the log holds requests and not
    // results.
    nlohmann::json fragments() const {
        auto out = nlohmann::json::array();
        for (const auto& r : world.requestsUnder("content", "/upload/"))
            if (r["method"] == "PUT") out.push_back(r);
        return out;
    }
    std::vector<std::string> fragmentRanges() const {
        std::vector<std::string> out;
        for (const auto& r : fragments()) out.push_back(r["headers"].value("content-range", ""));
        return out;
    }
    std::size_t sessionRequests(const std::string& method) const {
        std::size_t n = 0;
        for (const auto& r : world.requestsUnder("content", "/upload/")) n += r["method"] == method;
        return n;
    }
    // The path is a pattern because the session's address is not known before the upload starts.
    void cueFragments(nlohmann::json answer) {
        answer.update({{"origin", "content"}, {"method", "PUT"}, {"path", "/upload/*"}});
        fake->cue(answer);
    }
};

// The limit itself already belongs to sessions: 4,194,303 bytes go in one PUT and 4,194,304 in a
// session. The fragment size of 10 MiB is larger than the file, so a single fragment carries it
// all.
TEST_F(OneDriveUploadTest, BelowTheLimitOnePutAndFromItASessionOfOneFragment) {
    provider = world.make({10'485'760, 4'194'304, 3, 0.01});
    const std::string below = patterned(4'194'303, 1), at = patterned(4'194'304, 2);
    upload("below", below);
    const auto puts = world.requestsUnder("graph", "/v1.0/me/drive/items/");
    ASSERT_FALSE(puts.empty());
    // The flag keeps the loop from passing without having seen a PUT at all.
    bool sawPut = false;
    for (const auto& r : puts)
        if (r["method"] == "PUT") {
            sawPut = true;
            EXPECT_TRUE(r["path"].get<std::string>().ends_with(":/below:/content"));
            EXPECT_TRUE(r["headers"].contains("authorization"));
        }
    EXPECT_TRUE(sawPut);
    EXPECT_TRUE(fragments().empty());
    upload("at", at);
    EXPECT_EQ(fragmentRanges(), std::vector<std::string>{"bytes 0-4194303/4194304"});
    EXPECT_EQ(text(world.contentAt("below")), below);
    EXPECT_EQ(text(world.contentAt("at")), at);
}

// An empty file has no byte range to name in a fragment, so it has to go by the single PUT.
TEST_F(OneDriveUploadTest, NothingGoesInOnePutWithAnEmptyBody) {
    upload("empty", "");
    bool found = false;
    for (const auto& r : world.requestsUnder("graph", "/v1.0/me/drive/items/"))
        if (r["method"] == "PUT") {
            found = true;
            EXPECT_EQ(r["body_size"], 0);
        }
    EXPECT_TRUE(found);
    EXPECT_EQ(world.at("empty").value()["size"], 0);
}

// Two fragments of 10,485,760 bytes leave 26,214,400 - 20,971,520 = 5,242,880 for the third. Only
// the last may be shorter than the fragment size.
TEST_F(OneDriveUploadTest, TwentyFiveMebibytesGoInThreeFragments) {
    provider = world.make({10'485'760, 4'194'304, 3, 0.01});
    const std::string content = patterned(26'214'400, 3);
    std::mutex lock;
    std::vector<std::int64_t> reports;
    provider->upload("big.bin", localFile(content), 26'214'400, [&](std::int64_t sent) {
        // The lock allows for progress being reported from another thread.
        std::lock_guard guard(lock);
        reports.push_back(sent);
    });
    EXPECT_EQ(fragmentRanges(), (std::vector<std::string>{"bytes 0-10485759/26214400", "bytes 10485760-20971519/26214400",
                                                          "bytes 20971520-26214399/26214400"}));
    EXPECT_EQ(fragments()[2]["body_size"], 5'242'880);
    EXPECT_EQ(text(world.contentAt("big.bin")), content);
    ASSERT_FALSE(reports.empty());
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
    EXPECT_EQ(reports.back(), 26'214'400);
}

TEST_F(OneDriveUploadTest, TheNextFragmentStartsWhereTheSessionSays) {
    useSessions();
    const std::string content = patterned(700'000, 4);
    // The fake keeps only 12,345 bytes of the first fragment. The next one starts there and is
    // again full length, so it ends at 12,345 + 327,680 - 1 = 340,024.
    world.settings({{"fragment_keep", {12345}}});
    upload("x", content);
    const auto ranges = fragmentRanges();
    ASSERT_GE(ranges.size(), 2u);
    EXPECT_EQ(ranges[1], "bytes 12345-340024/700000");
    EXPECT_EQ(text(world.contentAt("x")), content);
}

TEST_F(OneDriveUploadTest, OfTwoRangesTheSmallerStartWins) {
    useSessions();
    const std::string content = patterned(700'000, 5);
    // The smaller start comes second in the list, so taking the first entry would fail. Going on
    // from 400,000 would leave a hole, as nothing has been stored yet.
    cueFragments({{"status", 202}, {"body", R"({"nextExpectedRanges":["400000-","0-99"]})"}, {"times", 1}});
    upload("x", content);
    const auto ranges = fragmentRanges();
    ASSERT_GE(ranges.size(), 2u);
    EXPECT_EQ(ranges[0], "bytes 0-327679/700000");
    EXPECT_EQ(ranges[1], "bytes 0-327679/700000"); // the same fragment again, no try counted
    EXPECT_EQ(text(world.contentAt("x")), content);
}

TEST_F(OneDriveUploadTest, AnUnusableRangeListEndsTheUploadAndDiscardsTheSession) {
    useSessions();
    // The last body names 700,000, the size of the file, where no byte is left to send. An empty
    // list or a start that is not a number gives no place to continue either.
    for (const std::string body : {R"({"nextExpectedRanges":[]})", R"({"nextExpectedRanges":["abc-"]})",
                                   R"({"nextExpectedRanges":["700000-"]})"}) {
        SCOPED_TRACE(body);
        // The reset clears the log, so the count of one DELETE holds for each body by itself.
        world.begin();
        cueFragments({{"status", 202}, {"body", body}, {"times", 1}});
        auto e = providerErrorOf([&] { upload("x", patterned(700'000, 6)); });
        EXPECT_STREQ(e.what(), "OneDrive did not say how to continue the upload.");
        // Discards may still be running when the upload throws, so they are awaited before the
        // DELETE requests are counted.
        provider->finishDiscards();
        EXPECT_EQ(sessionRequests("DELETE"), 1u);
        EXPECT_FALSE(world.at("x"));
    }
}

// The first fragment plus three tries make four PUTs. After each of the first three failures the
// session is asked where it stands, hence three GETs; the fourth failure ends the upload without
// asking.
TEST_F(OneDriveUploadTest, FourUnavailableFragmentsWaitLongerEachTimeThenEndWithADiscard) {
    useSessions();
    cueFragments({{"status", 503}, {"times", 4}});
    auto e = providerErrorOf([&] { upload("x", patterned(700'000, 7)); });
    EXPECT_EQ(e.code(), ProviderError::Code::unavailable);
    EXPECT_STREQ(e.what(), "OneDrive answered with HTTP 503.");
    const auto sent = fragments();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sessionRequests("GET"), 3u);
    for (int i = 1; i < 4; ++i) {
        // The waits double from the delay of 10 ms: at least 10, 20 and 40 ms, less 5 percent for
        // the clock. Only the lower bound is checked, because a slow machine may take longer.
        const double waited = sent[i]["time"].get<double>() - sent[i - 1]["time"].get<double>();
        EXPECT_GE(waited, 0.01 * (1 << (i - 1)) * 0.95) << "wait " << i;
    }
    provider->finishDiscards();
    EXPECT_EQ(sessionRequests("DELETE"), 1u);
}

// Four failures in a row end an upload, as the test above shows. Here there are also four, but a
// stored fragment lies between the pairs and sets the count back.
TEST_F(OneDriveUploadTest, ProgressGivesBackTheTriesAfterAFailure) {
    useSessions();
    // Two failures at each of the two first fragments: three tries in a row would be too
    // many only if progress did not give them back.
    cueFragments({{"status", 500}, {"times", 2}});
    fake->cue({{"origin", "content"}, {"method", "PUT"}, {"path", "/upload/*"}, {"status", 500}, {"times", 2},
               {"after", 3}});
    const std::string content = patterned(1'000'000, 8);
    upload("x", content);
    EXPECT_EQ(text(world.contentAt("x")), content);
}

// A rate limit is not waited out here but handed to the caller with its delay, and the session is
// not even asked for its state. A 404 on a fragment means the session is gone, so there is nothing
// to resume.
TEST_F(OneDriveUploadTest, RateLimitsAndLostSessionsEndTheUploadAtOnce) {
    useSessions();
    cueFragments({{"status", 429}, {"headers", {{"Retry-After", "7"}}}, {"times", 1}});
    auto e = providerErrorOf([&] { upload("x", patterned(700'000, 9)); });
    EXPECT_EQ(e.code(), ProviderError::Code::rateLimited);
    EXPECT_EQ(e.retryAfter(), 7.0);
    EXPECT_EQ(sessionRequests("GET"), 0u);

    cueFragments({{"status", 404}, {"times", 1}});
    e = providerErrorOf([&] { upload("x", patterned(700'000, 9)); });
    EXPECT_EQ(e.code(), ProviderError::Code::unavailable);
    EXPECT_STREQ(e.what(), "The upload session has expired.");
}

// When the session is gone after the last fragment, the provider looks at the file itself to learn
// whether the upload was completed. 700,000 bytes make three fragments, so a cue after two of them
// hits the last.
TEST_F(OneDriveUploadTest, ASessionLostAfterTheLastFragmentCountsWhenTheFileIsNew) {
    useSessions();
    const std::string first = patterned(700'000, 10), second = patterned(700'000, 11);
    // No file before: the last fragment is stored but its answer lost, and the session is gone.
    cueFragments({{"status", 503}, {"times", 1}, {"after", 2}, {"handled", true}});
    const auto id = upload("x", first);
    EXPECT_EQ(text(world.contentAt("x")), first);
    // A new version of the same size with a new tag: the upload stored it.
    cueFragments({{"status", 503}, {"times", 1}, {"after", 2}, {"handled", true}});
    // The size is the same as before, so only the changed tag tells that the new version arrived.
    // The item keeps its id across versions.
    EXPECT_EQ(upload("x", second), id);
    EXPECT_EQ(text(world.contentAt("x")), second);
    // The old tag: the last fragment never arrived.
    cueFragments({{"status", 503}, {"times", 1}, {"after", 2}});
    fake->cue({{"origin", "content"}, {"method", "GET"}, {"path", "/upload/*"}, {"status", 404}, {"times", 1}});
    auto e = providerErrorOf([&] { upload("x", patterned(700'000, 12)); });
    EXPECT_STREQ(e.what(), "The upload session has expired.");
    EXPECT_EQ(text(world.contentAt("x")), second);
}

TEST_F(OneDriveUploadTest, TheBearerTokenGoesOnlyToGraph) {
    useSessions();
    upload("small", "tiny");
    upload("large", patterned(700'000, 13));
    // The failing upload is built to produce the remaining kinds of session request: the 500 leads
    // to a GET for the state, and the empty range list on the next PUT leads to a DELETE.
    cueFragments({{"status", 500}, {"times", 1}});
    cueFragments({{"status", 202}, {"body", R"({"nextExpectedRanges":[]})"}, {"times", 1}, {"after", 1}});
    EXPECT_THROW(upload("failing", patterned(700'000, 14)), ProviderError);
    provider->finishDiscards();
    provider->download("large", std::nullopt);
    for (const auto& r : fake->log()) {
        SCOPED_TRACE(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
        const bool graph = r["origin"] == "graph";
        // Checked both ways: Graph requests must carry the token, and requests to any other
        // origin, the sign-in included, must not. The counts below confirm that the GET and the
        // DELETE were really among those checked.
        EXPECT_EQ(r["headers"].contains("authorization"), graph);
    }
    EXPECT_EQ(sessionRequests("GET"), 1u);
    EXPECT_EQ(sessionRequests("DELETE"), 1u);
    EXPECT_FALSE(world.requestsUnder("content", "/download/").empty());
}

// A 202 that names the same offset again is not a failure and uses up no tries, so it needs a
// limit of its own or the upload would never end. The cue would last for 100 replies; the provider
// stops at ten.
TEST_F(OneDriveUploadTest, RepeatedOffsetsEndTheUploadAfterTenRepliesAndDiscardTheSession) {
    useSessions();
    const std::string content = patterned(700'000, 15);
    const auto local = localFile(content);
    cueFragments({{"status", 202}, {"body", R"({"nextExpectedRanges":["0-"]})"}, {"times", 100}});
    auto e = providerErrorOf([&] { provider->upload("stuck", local, 700'000, nullptr); });
    EXPECT_EQ(e.code(), ProviderError::Code::unavailable);
    EXPECT_STREQ(e.what(), "The upload is out of step with OneDrive.");
    EXPECT_EQ(fragments().size(), 10u);
    provider->finishDiscards();
    EXPECT_EQ(sessionRequests("DELETE"), 1u);
    EXPECT_FALSE(world.at("stuck"));
    EXPECT_EQ(text(files::readFile(local)), content);
}

// The folder is removed behind the provider's back, so any id it kept from the first upload is out
// of date. Both ways of uploading have to recover, first the single PUT and then, with 500,000
// bytes, the session.
TEST_F(OneDriveUploadTest, AFolderDeletedAtTheServiceIsMadeAgain) {
    upload("a/b/x", "first");
    fake->command("/graph/remove", {{"id", world.at("a/b").value()["id"]}});
    upload("a/b/y", "second");
    EXPECT_EQ(text(world.contentAt("a/b/y")), "second");
    useSessions();
    // useSessions has made a new provider, so this upload is needed for it to know the folder c
    // before that is removed.
    upload("c/x", "first");
    fake->command("/graph/remove", {{"id", world.at("c").value()["id"]}});
    const std::string content = patterned(500'000, 16);
    upload("c/y", content);
    EXPECT_EQ(text(world.contentAt("c/y")), content);
}

// A colon passes the key check and is refused by the service, so the error is a general one. The
// keys in the loop fail with the key's own message, and an unreadable local file is reported as
// such, not as a fault of the storage.
TEST_F(OneDriveUploadTest, NamesGraphRefusesAndUnusableKeysFail) {
    EXPECT_EQ(providerErrorOf([&] { upload("bad:name", "x"); }).code(), ProviderError::Code::other);
    for (const std::string key : {"a//b", "../x", ""}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(std::string(providerErrorOf([&] { upload(key, "x"); }).what()),
                  "\u201c" + key + "\u201d is not a valid object key.");
    }
    EXPECT_TRUE(std::string(providerErrorOf([&] { provider->upload("x", dir.path() / "missing", 1, nullptr); }).what())
                    .starts_with("The file to upload cannot be read: "));
}

} // namespace
} // namespace vornhale::drives
