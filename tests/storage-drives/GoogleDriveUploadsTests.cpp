// The Google Drive storage's uploads against the drive fake: one-request forms, resumable
// sessions with their resumes, and what a session that goes wrong leaves behind.

#include <algorithm>
#include <mutex>

#include "GoogleDriveFixture.hpp"

namespace vornhale::drives {
namespace {

// The tests act on the provider through upload() and then read back, through world, the requests
// the fake logged and the content it stores. Cues and settings change what the fake answers, so
// they go in before the upload they are meant for.
class GoogleDriveUploadTest : public GoogleDriveTest {
protected:
    // Sessions from 300,000 bytes, in chunks of 256 KiB.
    static GoogleDriveProvider::Tuning sessionTuning() { return {262'144, 300'000, 3, 0.01}; }

    // Replaces the fixture's provider, so it has to come before the upload under test. With this
    // tuning 700,000 bytes go as chunks of 262,144, 262,144 and 175,712 bytes, while 100,000 bytes
    // still go in one request.
    void useSessions() { provider = world.make(sessionTuning()); }
    // The Content-Range of every chunk or status request a session had, at one origin.
    std::vector<std::string> sessionRanges(const std::string& origin = "google_apis") const {
        std::vector<std::string> out;
        for (const auto& r : world.requests("PUT", "/upload/drive/v3/files", origin))
            out.push_back(r["headers"].value("content-range", ""));
        return out;
    }
    nlohmann::json sessionRequests(const std::string& origin = "google_apis") const {
        return world.requests("PUT", "/upload/drive/v3/files", origin);
    }
    // The cue names the PUT method, so the POST or PATCH that opens the session is answered as
    // usual and the failure falls on chunks and status requests.
    void cueSession(int status, nlohmann::json headers, int times, const std::string& body = "") {
        fake->cue({{"method", "PUT"}, {"path", "/upload/drive/v3/files"}, {"status", status}, {"headers", headers},
                   {"body", body}, {"times", times}});
    }
};

TEST_F(GoogleDriveUploadTest, SmallContentIsOneMultipartRequestThenReplacedInPlace) {
    const auto id = upload("docs/note.txt", "abc");
    const auto posts = world.requests("POST", "/upload/drive/v3/files");
    ASSERT_EQ(posts.size(), 1u);
    // The field list is percent-encoded, with %2C for a comma. It asks for the size because the
    // provider compares the stored size with what it sent, as the size mismatch test below shows.
    EXPECT_EQ(posts[0]["query"], "uploadType=multipart&fields=id%2Cname%2CmimeType%2Csize%2CcreatedTime%2Ctrashed");
    const std::string type = posts[0]["headers"]["content-type"];
    ASSERT_TRUE(type.starts_with("multipart/related; boundary=vornhale-")) << type;
    const std::string boundary = type.substr(type.find('=') + 1);
    EXPECT_EQ(boundary.size(), 9u + 36u);
    EXPECT_TRUE(std::none_of(boundary.begin() + 9, boundary.end(), [](char c) { return std::islower(c); }));
    // In a multipart body the line break before a delimiter belongs to the delimiter, so the
    // content here is exactly "abc". The two hyphens after the boundary mark the end of the last
    // part.
    EXPECT_TRUE(posts[0]["body"].get<std::string>().ends_with("\r\nabc\r\n--" + boundary + "--\r\n"));

    // Drive lets several files in one folder share a name. Sending the file again as a POST would
    // add a second one, so the replacement has to be a PATCH on the id found under the name.
    const auto again = upload("docs/note.txt", "0123456789");
    EXPECT_EQ(again, id);
    const auto patches = world.requests("PATCH", "/upload/drive/v3/files/" + id);
    ASSERT_EQ(patches.size(), 1u);
    EXPECT_TRUE(patches[0]["query"].get<std::string>().starts_with("uploadType=media&fields="));
    EXPECT_EQ(text(world.contentAt("Vornhale/docs/note.txt")), "0123456789");
}

TEST_F(GoogleDriveUploadTest, OfTwoFilesOfTheNameTheOlderIsUpdatedAndTheOtherGoes) {
    provider->connect();
    const auto app = world.at("Vornhale").at(0)["id"].get<std::string>();
    const auto older = world.put("x", app, "old", {{"createdTime", "2026-01-01T00:00:00.000Z"}});
    world.put("x", app, "newer", {{"createdTime", "2026-02-01T00:00:00.000Z"}});
    EXPECT_EQ(upload("x", "fresh"), older);
    ASSERT_EQ(world.at("Vornhale/x").size(), 1u);
    EXPECT_EQ(text(world.contentAt("Vornhale/x")), "fresh");
}

TEST_F(GoogleDriveUploadTest, EmptyContentTakesAnEmptyFileOfTheNameOrMakesOne) {
    provider->connect();
    const auto app = world.at("Vornhale").at(0)["id"].get<std::string>();
    // A document in Google's own format, planted empty, counts as the empty file asked for: its id
    // comes back and no file is created.
    const auto document = world.put("doc", app, "", {{"mimeType", "application/vnd.google-apps.document"}});
    // Files without content are created at the same endpoint as folders, so later counts are
    // compared with this one rather than with zero.
    const auto made = world.requests("POST", "/drive/v3/files").size(); // the app folder
    EXPECT_EQ(upload("doc", ""), document);
    EXPECT_TRUE(world.requests("POST", "/upload/drive/v3/files").empty());
    EXPECT_EQ(world.requests("POST", "/drive/v3/files").size(), made);

    world.put("full", app, "not empty");
    // A file that holds bytes is not emptied in place. A new one is made by a metadata request,
    // its id is returned, and the old file is gone afterwards.
    const auto empty = upload("full", "");
    const auto posts = world.requests("POST", "/drive/v3/files");
    ASSERT_EQ(posts.size(), made + 1);
    EXPECT_NE(posts.back()["body"].get<std::string>().find("\"mimeType\":\"application/octet-stream\""), std::string::npos);
    const auto left = world.at("Vornhale/full");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]["id"], empty);
    EXPECT_EQ(left[0]["size"], "0");
}

// The limit itself still goes in one request. One byte more takes 19 chunks of 262,144 bytes,
// 4,980,736 together, and a last one of 19,265.
TEST_F(GoogleDriveUploadTest, FiveMillionBytesGoInOneRequestAndOneMoreThroughASession) {
    const std::string limit = patterned(5'000'000, 1), over = patterned(5'000'001, 2);
    upload("one", limit);
    EXPECT_EQ(world.requests("POST", "/upload/drive/v3/files").size(), 1u);
    EXPECT_TRUE(sessionRequests().empty());
    upload("two", over);
    const auto posts = world.requests("POST", "/upload/drive/v3/files");
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_TRUE(posts[1]["query"].get<std::string>().starts_with("uploadType=resumable&fields="));
    EXPECT_EQ(posts[1]["headers"]["x-upload-content-length"], "5000001");
    EXPECT_EQ(posts[1]["headers"]["x-upload-content-type"], "application/octet-stream");
    EXPECT_EQ(sessionRequests().size(), 20u); // 19 chunks of 256 KiB and the rest
    EXPECT_EQ(text(world.contentAt("Vornhale/one")), limit);
    EXPECT_EQ(text(world.contentAt("Vornhale/two")), over);
}

TEST_F(GoogleDriveUploadTest, TwentyMillionBytesGoInThreeChunksWithExactRanges) {
    // 8,388,608 bytes are 32 units of 256 KiB; Drive takes chunks in multiples of that unit,
    // except for the last. Two full chunks cover 16,777,216 bytes and leave 3,222,784 for the
    // third.
    provider = world.make({8'388'608, 5'000'000, 3, 0.01});
    const std::string content = patterned(20'000'000, 3);
    std::mutex lock;
    std::vector<std::int64_t> reports;
    provider->upload("big.bin", localFile(content), 20'000'000, [&](std::int64_t sent) {
        std::lock_guard guard(lock);
        reports.push_back(sent);
    });
    EXPECT_EQ(sessionRanges(), (std::vector<std::string>{"bytes 0-8388607/20000000", "bytes 8388608-16777215/20000000",
                                                         "bytes 16777216-19999999/20000000"}));
    EXPECT_EQ(text(world.contentAt("Vornhale/big.bin")), content);
    ASSERT_FALSE(reports.empty());
    // Equal totals in a row pass, a step back does not. The counts run across the chunks: starting
    // again at zero for the second chunk would fail here.
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
    EXPECT_EQ(reports.back(), 20'000'000);
    // An existing file gets its new content through a session opened on the file itself.
    const std::string second = patterned(6'000'000, 4);
    const auto id = world.at("Vornhale/big.bin")[0]["id"].get<std::string>();
    EXPECT_EQ(upload("big.bin", second), id);
    const auto opened = world.requests("PATCH", "/upload/drive/v3/files/" + id);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0]["body"], "{}");
    EXPECT_EQ(text(world.contentAt("Vornhale/big.bin")), second);
}

TEST_F(GoogleDriveUploadTest, A308WithoutRangeSendsTheFirstChunkAgain) {
    useSessions();
    const std::string content = patterned(700'000, 5);
    // A 308 without a Range header means that the session holds nothing yet. Going on at byte
    // 262,144 would leave a hole, so the first chunk goes out twice.
    cueSession(308, nlohmann::json::object(), 1);
    upload("x", content);
    EXPECT_EQ(sessionRanges(), (std::vector<std::string>{"bytes 0-262143/700000", "bytes 0-262143/700000",
                                                         "bytes 262144-524287/700000", "bytes 524288-699999/700000"}));
    EXPECT_EQ(text(world.contentAt("Vornhale/x")), content);
}

TEST_F(GoogleDriveUploadTest, ARangeEndingInsideTheChunkGoesOnAfterItsEnd) {
    useSessions();
    const std::string content = patterned(700'000, 6);
    // The fake keeps 100,000 bytes of the first chunk. The next chunk starts there and has full
    // size again, ending at 100,000 + 262,144 - 1 = 362,143.
    world.settings({{"chunk_keep", {100'000}}});
    upload("x", content);
    const auto ranges = sessionRanges();
    ASSERT_GE(ranges.size(), 2u);
    EXPECT_EQ(ranges[1], "bytes 100000-362143/700000");
    EXPECT_EQ(text(world.contentAt("Vornhale/x")), content);
}

TEST_F(GoogleDriveUploadTest, UnavailableAnswersWaitLongerEachTimeThenEndTheUpload) {
    useSessions();
    // Four failures use up the upload: the chunk itself and the three further attempts that the
    // tuning allows. The HTML body is there to show that it does not get into the error's text.
    cueSession(503, nlohmann::json::object(), 4, "<html>busy</html>");
    auto e = providerErrorOf([&] { upload("x", patterned(700'000, 7)); });
    EXPECT_EQ(e.code(), ProviderError::Code::unavailable);
    EXPECT_STREQ(e.what(), "Google Drive answered with HTTP 503.");
    const auto requests = sessionRequests();
    ASSERT_EQ(requests.size(), 4u);
    // An asterisk in place of the range makes this a status request: it sends no bytes and asks
    // how much the session holds.
    EXPECT_EQ(requests[1]["headers"]["content-range"], "bytes */700000");
    EXPECT_EQ(requests[1]["body_size"], 0);
    for (int i = 1; i < 4; ++i) {
        const double waited = requests[i]["time"].get<double>() - requests[i - 1]["time"].get<double>();
        // The waits double: at least 0.01, 0.02 and 0.04 seconds, less 5 percent for inexact
        // clocks. There is no upper bound, as a slow machine may take longer.
        EXPECT_GE(waited, 0.01 * (1 << (i - 1)) * 0.95) << "wait " << i;
    }
    EXPECT_TRUE(world.at("Vornhale/x").empty());
}

TEST_F(GoogleDriveUploadTest, AFailedChunkResumesWhereTheStatusSaysAndProgressResetsTheAttempts) {
    useSessions();
    const std::string content = patterned(1'000'000, 8);
    // The first chunk fails and so does the status request after it; the next status
    // request and the chunk sent again pass. Then the same for the second chunk: two
    // failures each, three at most in a row, so only progress resetting the count lets
    // the upload through.
    cueSession(503, nlohmann::json::object(), 2);
    // The first four PUTs are the two failures above, the status request and the chunk sent again;
    // the fifth and sixth fail. That makes four failures in all, one more than an upload survives
    // without progress in between.
    fake->cue({{"method", "PUT"}, {"path", "/upload/drive/v3/files"}, {"status", 503}, {"times", 2}, {"after", 4}});
    upload("x", content);
    EXPECT_EQ(text(world.contentAt("Vornhale/x")), content);
}

TEST_F(GoogleDriveUploadTest, AChunkCutOnAKeptConnectionResumesFromWhatTheSessionHolds) {
    // The connection of the first chunk, kept from the opening request, drops after
    // 3,000,000 bytes, of which the session keeps 2,883,584 (eleven units of 256 KiB).
    provider = world.make({8'388'608, 5'000'000, 3, 0.01});
    const std::string content = patterned(12'000'000, 15);
    fake->cue({{"method", "PUT"}, {"path", "/upload/drive/v3/files"}, {"cut_after", 3'000'000}, {"times", 1}});
    upload("cut.bin", content);
    // After the cut, chunks are counted from the confirmed position and not from multiples of the
    // chunk size: 2,883,584 + 8,388,608 = 11,272,192, where the last 727,808 bytes start.
    EXPECT_EQ(sessionRanges(), (std::vector<std::string>{"bytes 0-8388607/12000000", "bytes */12000000",
                                                         "bytes 2883584-11272191/12000000",
                                                         "bytes 11272192-11999999/12000000"}));
    const auto requests = sessionRequests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_TRUE(requests[0]["cut"].get<bool>());
    EXPECT_EQ(requests[0]["body_size"], 3'000'000);
    EXPECT_GE(requests[1]["time"].get<double>() - requests[0]["time"].get<double>(), 0.01 * 0.95);
    EXPECT_EQ(text(world.contentAt("Vornhale/cut.bin")), content);
}

TEST_F(GoogleDriveUploadTest, AOneRequestUploadOnAKeptConnectionThatEndsUnansweredFailsWithWhyItEnded) {
    // The request follows the folder lookups on their connection, which the service closes
    // once it has read it all: libcurl's own resend would send again what the service may
    // have acted on, and is refused with the text of the first failure.
    fake->cue({{"method", "POST"}, {"path", "/upload/drive/v3/files"}, {"dropped", true}, {"times", 1}});
    const auto e = providerErrorOf([&] { upload("dropped.bin", patterned(1'000'000, 16)); });
    EXPECT_EQ(e.code(), ProviderError::Code::unavailable);
    EXPECT_STREQ(e.what(), "Failure when receiving data from the peer");
    EXPECT_EQ(world.requests("POST", "/upload/drive/v3/files").size(), 1u);
    EXPECT_TRUE(world.at("Vornhale/dropped.bin").empty());
}

TEST_F(GoogleDriveUploadTest, AnExpiredSessionIsNotAskedAboutAgain) {
    useSessions();
    cueSession(410, nlohmann::json::object(), 1);
    auto e = providerErrorOf([&] { upload("x", patterned(700'000, 9)); });
    EXPECT_EQ(e.code(), ProviderError::Code::unavailable);
    EXPECT_STREQ(e.what(), "The upload session has expired.");
    // Unlike a 503, a 410 is final: neither a status request nor a second chunk follows.
    EXPECT_EQ(sessionRequests().size(), 1u);
}

TEST_F(GoogleDriveUploadTest, AnImpossiblePositionEndsTheUpload) {
    useSessions();
    // This answer claims 700,000 bytes after a first chunk of 262,144, and a 308 says that the
    // upload is unfinished. Believing it would put the next chunk past the last byte.
    cueSession(308, {{"Range", "bytes=0-699999"}}, 1);
    auto e = providerErrorOf([&] { upload("x", patterned(700'000, 10)); });
    EXPECT_STREQ(e.what(), "Google Drive reported an upload position that makes no sense: bytes=0-699999");
}

TEST_F(GoogleDriveUploadTest, ASizeMismatchKeepsTheFileAndDeletesNoDuplicate) {
    provider->connect();
    const auto app = world.at("Vornhale").at(0)["id"].get<std::string>();
    const auto older = world.put("x", app, "old", {{"createdTime", "2026-01-01T00:00:00.000Z"}});
    world.put("x", app, "newer", {{"createdTime", "2026-02-01T00:00:00.000Z"}});
    fake->cue({{"method", "PATCH"}, {"path", "/upload/drive/v3/files/" + older}, {"times", 1},
               {"body", nlohmann::json{{"id", older}, {"name", "x"}, {"size", "9"}}.dump()}});
    auto e = providerErrorOf([&] { upload("x", "0123456789"); });
    EXPECT_EQ(e.code(), ProviderError::Code::other);
    EXPECT_STREQ(e.what(), "Google Drive holds 9 bytes of x, not the 10 that were sent.");
    // Duplicates are deleted after the new content is confirmed. Had the newer file gone first, a
    // bad upload could leave no good copy.
    EXPECT_EQ(world.at("Vornhale/x").size(), 2u);
    EXPECT_TRUE(world.requests("DELETE", "/drive/v3/files/" + older).empty());
}

TEST_F(GoogleDriveUploadTest, TheKeysFolderDeletedAtTheServiceIsMadeAgain) {
    upload("a/b/x", "first");
    const auto folder = world.at("Vornhale/a/b").at(0)["id"].get<std::string>();
    fake->command("/google/remove", {{"id", folder}});
    upload("a/b/y", "second");
    EXPECT_EQ(text(world.contentAt("Vornhale/a/b/y")), "second");
    EXPECT_EQ(world.at("Vornhale/a/b").size(), 1u);
    EXPECT_NE(world.at("Vornhale/a/b")[0]["id"], folder);
}

TEST_F(GoogleDriveUploadTest, AFullDriveRefusesBothForms) {
    useSessions();
    world.settings({{"quota_limit", 1000}});
    // With this tuning the smaller size goes in one request and the larger through a session, so
    // both paths must turn the refusal into the same code.
    for (std::size_t size : {100'000u, 700'000u}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(providerErrorOf([&] { upload("x", patterned(size, 11)); }).code(), ProviderError::Code::quotaExceeded);
    }
    EXPECT_TRUE(world.at("Vornhale/x").empty());
}

TEST_F(GoogleDriveUploadTest, ARelativeLocationIsReadAgainstTheOpeningRequest) {
    useSessions();
    world.settings({{"session_origin", "relative"}});
    const std::string content = patterned(400'000, 12);
    upload("x", content);
    EXPECT_EQ(text(world.contentAt("Vornhale/x")), content);
}

TEST_F(GoogleDriveUploadTest, ASessionOnAnotherOriginGetsNoBearerToken) {
    useSessions();
    const std::string content = patterned(700'000, 13);
    world.settings({{"session_origin", "elsewhere"}});
    upload("at-another-port", content);
    EXPECT_EQ(text(world.contentAt("Vornhale/at-another-port")), content);
    // The session was opened with the token, as the check below confirms; on another origin it
    // must not go along, and the upload succeeds without it.
    const auto chunks = sessionRequests("elsewhere");
    ASSERT_EQ(chunks.size(), 3u);
    for (const auto& chunk : chunks) EXPECT_FALSE(chunk["headers"].contains("authorization"));
    const auto opened = world.requests("POST", "/upload/drive/v3/files");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_TRUE(opened[0]["headers"].contains("authorization"));

    // This session runs on the host name localhost, logged under the API's own label here, yet it
    // gets no token: a different host name makes it another origin.
    world.settings({{"session_origin", "localhost"}});
    upload("at-localhost", content);
    const auto local = sessionRequests();
    ASSERT_EQ(local.size(), 3u);
    for (const auto& chunk : local) EXPECT_FALSE(chunk["headers"].contains("authorization"));

    // On the API's own origin the session's requests carry it.
    world.settings({{"session_origin", "api"}});
    upload("at-the-api", content);
    const auto own = sessionRequests();
    // Three chunks from localhost and three from the API's origin; index 5 is the last of the
    // latter.
    ASSERT_EQ(own.size(), 6u);
    EXPECT_TRUE(own[5]["headers"].contains("authorization"));
}

TEST_F(GoogleDriveUploadTest, ASessionStuckAtOnePositionEndsAfterTenAnswers) {
    useSessions();
    const std::string content = patterned(700'000, 14);
    const auto local = localFile(content);
    // 100 cued answers are more than the upload can use up, so the provider's own limit ends it
    // and not the end of the cue.
    cueSession(308, {{"Range", "bytes=0-262143"}}, 100);
    auto e = providerErrorOf([&] { provider->upload("stuck", local, 700'000, nullptr); });
    EXPECT_EQ(e.code(), ProviderError::Code::unavailable);
    EXPECT_STREQ(e.what(), "Google Drive did not take the upload forward.");
    // The first answer moved the position; the ten after it did not.
    EXPECT_EQ(sessionRequests().size(), 11u);
    EXPECT_TRUE(world.at("Vornhale/stuck").empty());
    EXPECT_EQ(text(files::readFile(local)), content);
}

TEST_F(GoogleDriveUploadTest, UnusableKeysAndUnreadableFilesSendNothing) {
    for (const std::string key : {"a//b", "a/../b", "", "a/"}) {
        SCOPED_TRACE(key);
        auto e = providerErrorOf([&] { provider->upload(key, localFile("x"), 1, nullptr); });
        EXPECT_EQ(std::string(e.what()), "\u201c" + key + "\u201d is not a valid object key.");
    }
    // The keys are refused before anything goes out; the log lacks even the folder lookups.
    EXPECT_TRUE(fake->log().empty());
    auto e = providerErrorOf([&] { provider->upload("x", dir.path() / "missing", 1, nullptr); });
    EXPECT_TRUE(std::string(e.what()).starts_with("The file to upload cannot be read: ")) << e.what();
}

} // namespace
} // namespace vornhale::drives
