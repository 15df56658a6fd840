// The S3 storage's multipart uploads and batch deletions against a scripted server, for
// the answers the emulator never gives on demand: parts that fail for a while or for good,
// completions that fail inside a 200, a stop while parts are in flight, and batches the
// service does not implement.

#include "storage-http/S3Provider.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/Files.hpp"
#include "storage/MemorySecretStore.hpp"
#include "support/ScriptedHttpServer.hpp"
#include "support/TestSupport.hpp"

namespace vornhale {
namespace {

using testing::ScriptedHttpServer;
using Request = ScriptedHttpServer::Request;
using Connection = ScriptedHttpServer::Connection;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t partSize = 16 << 20;
constexpr std::int64_t fiveParts = 4 * partSize + 1; // over the 64 MiB threshold

std::string answer(int status, const std::string& body = "", const std::string& extra = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           extra + "\r\n" + body;
}

std::shared_ptr<S3Provider> providerFor(const std::string& endpoint) {
    ProviderConfig config{.id = "t", .kind = ProviderKind::s3, .name = "t",
                          .settings = {{"bucket", "b"}, {"endpoint", endpoint}, {"prefix", "backup"}}};
    return std::make_shared<S3Provider>(config, std::make_shared<MemorySecretStore>(MemorySecretStore::Values{
                                                    {"t.accessKeyID", "AKID"}, {"t.secretAccessKey", "secret"}}));
}

// The value of one query parameter of a request target ("present" for one without a value), or "".
std::string query(const Request& r, const std::string& name) {
    const auto at = r.target.find('?');
    if (at == std::string::npos) return "";
    const std::string q = "&" + r.target.substr(at + 1) + "&";
    const auto found = q.find("&" + name + "=");
    if (found == std::string::npos) return q.find("&" + name + "&") != std::string::npos ? "present" : "";
    const auto from = found + name.size() + 2;
    const std::string value = q.substr(from, q.find('&', from) - from);
    return value.empty() ? "present" : value;
}

bool isPart(const Request& r) { return r.method == "PUT" && !query(r, "partNumber").empty(); }
bool isCompletion(const Request& r) { return r.method == "POST" && query(r, "uploadId") == "U1"; }
bool isAbort(const Request& r) { return r.method == "DELETE" && query(r, "uploadId") == "U1"; }

// A multipart service: starts upload U1, answers parts by `part` (the default: 200 with an
// ETag naming the part) and completions by `completion`.
struct Multipart {
    std::function<std::optional<std::string>(const Request&)> part = [](const Request&) { return std::nullopt; };
    std::string completion = answer(200, "<CompleteMultipartUploadResult><ETag>\"e\"</ETag></CompleteMultipartUploadResult>");

    ScriptedHttpServer::Script script() {
        return [this](const Request& r, Connection& k) {
            if (r.method == "POST" && query(r, "uploads") == "present")
                k.write(answer(200, "<InitiateMultipartUploadResult><UploadId>U1</UploadId></InitiateMultipartUploadResult>"));
            else if (isPart(r))
                k.write(part(r).value_or(answer(200, "", "ETag: \"p" + query(r, "partNumber") + "\"\r\n")));
            else if (isCompletion(r))
                k.write(completion);
            else if (isAbort(r))
                k.write(answer(204));
            else
                k.write(answer(400));
        };
    }
};

class S3MultipartTest : public ::testing::Test {
protected:
    S3MultipartTest() { files::writeFileAtomic(file, Bytes(static_cast<std::size_t>(fiveParts), 'm')); }
    testing::TempDir dir{"vornhale-s3-multipart"};
    std::filesystem::path file = dir / "big";
};

TEST_F(S3MultipartTest, APartAnsweredUnavailableTwiceSucceedsAfterGrowingWaits) {
    Multipart service;
    std::mutex m;
    std::vector<Clock::time_point> attempts;
    service.part = [&](const Request& r) -> std::optional<std::string> {
        if (query(r, "partNumber") != "3") return std::nullopt;
        std::lock_guard guard(m);
        attempts.push_back(Clock::now());
        if (attempts.size() <= 2) return answer(503, "<Error><Code>ServiceUnavailable</Code></Error>");
        return std::nullopt;
    };
    ScriptedHttpServer server(service.script());
    providerFor(server.url())->upload("k", file, fiveParts, nullptr);

    ASSERT_EQ(attempts.size(), 3u);
    EXPECT_GE(attempts[1] - attempts[0], std::chrono::seconds(1));
    EXPECT_GE(attempts[2] - attempts[1], std::chrono::seconds(2));
    const auto requests = server.requests();
    int completions = 0, aborts = 0;
    for (const auto& r : requests) {
        if (isCompletion(r)) {
            ++completions;
            for (int n = 1; n <= 5; ++n)
                EXPECT_NE(r.body.find("<Part><PartNumber>" + std::to_string(n) + "</PartNumber><ETag>&quot;p" +
                                      std::to_string(n) + "&quot;</ETag></Part>"),
                          std::string::npos)
                    << n;
        }
        aborts += isAbort(r) ? 1 : 0;
    }
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(aborts, 0);
}

TEST_F(S3MultipartTest, AFailedPartAFailedCompletionAndAStopEachAbortTheUpload) {
    struct Case {
        std::string what;
        std::function<void(Multipart&, std::stop_source&)> arrange;
        std::string error; // what the upload throws
        bool completes;
    };
    const std::vector<Case> cases = {
        {"a part refused",
         [](Multipart& s, std::stop_source&) {
             s.part = [](const Request& r) -> std::optional<std::string> {
                 if (query(r, "partNumber") == "2")
                     return answer(403, "<Error><Code>AccessDenied</Code><Message>No parts here</Message></Error>");
                 return std::nullopt;
             };
         },
         "No parts here (AccessDenied)", false},
        {"an Error inside a 200 completion",
         [](Multipart& s, std::stop_source&) {
             s.completion = answer(200, "<Error><Code>InternalError</Code><Message>We failed</Message></Error>");
         },
         "We failed (InternalError)", true},
        {"a stop while parts are sent",
         [](Multipart& s, std::stop_source& stop) {
             s.part = [&stop](const Request&) -> std::optional<std::string> {
                 stop.request_stop();
                 std::this_thread::sleep_for(std::chrono::milliseconds(200));
                 return std::nullopt;
             };
         },
         "The operation was cancelled.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Multipart service;
        std::stop_source stop;
        c.arrange(service, stop);
        ScriptedHttpServer server(service.script());
        try {
            providerFor(server.url())->upload("k", file, fiveParts, nullptr, stop.get_token());
            ADD_FAILURE() << "the upload succeeded";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
        ASSERT_TRUE(server.waitForRequests(1));
        const auto requests = server.requests();
        int completions = 0, aborts = 0;
        for (const auto& r : requests) {
            completions += isCompletion(r) ? 1 : 0;
            aborts += isAbort(r) ? 1 : 0;
        }
        EXPECT_EQ(completions, c.completes ? 1 : 0);
        EXPECT_EQ(aborts, 1);
        // Nothing starts after the abort. A part sent before it may still be logged after it:
        // the server finishes reading its body a moment later than the abort arrives on
        // another connection, so heads are compared. And on a loaded machine the server may
        // read the head of a part the client had already given up (stopped while it waited
        // for 100 Continue) only after the abort's: such a part never sent its whole body.
        const auto abort = std::find_if(requests.begin(), requests.end(), isAbort);
        ASSERT_NE(abort, requests.end());
        for (const auto& r : requests) {
            if (r.arrival <= abort->arrival) continue;
            const std::string length = r.header("Content-Length");
            EXPECT_TRUE(!length.empty() && r.body.size() < std::stoull(length))
                << r.method << " " << r.target << " came whole after the abort";
        }
    }
}

TEST(S3BatchDeletionTest, ObjectsGoInBatchesOfAThousandAndAnUnimplementedBatchOneByOne) {
    std::mutex m;
    std::vector<int> batchSizes;
    ScriptedHttpServer server([&](const Request& r, Connection& k) {
        if (r.method == "POST" && query(r, "delete") == "present") {
            EXPECT_FALSE(r.header("Content-MD5").empty());
            int objects = 0;
            for (auto at = r.body.find("<Object>"); at != std::string::npos; at = r.body.find("<Object>", at + 1))
                ++objects;
            std::lock_guard guard(m);
            batchSizes.push_back(objects);
            k.write(batchSizes.size() == 3 ? answer(501, "<Error><Code>NotImplemented</Code></Error>")
                                           : answer(200, "<DeleteResult><Error><Key>backup/o/7</Key><Code>AccessDenied"
                                                         "</Code></Error><Error><Key>backup/o/8</Key><Code>NoSuchKey"
                                                         "</Code></Error></DeleteResult>"));
        } else if (r.method == "DELETE") {
            k.write(r.target == "/b/backup/o/2100" ? answer(403, "<Error><Code>AccessDenied</Code></Error>")
                                                   : answer(204));
        } else {
            k.write(answer(400));
        }
    });
    std::vector<RemoteObject> objects;
    for (int i = 0; i < 2500; ++i) objects.push_back(RemoteObject{"o/" + std::to_string(i), 1, std::nullopt});
    const auto failed = providerFor(server.url())->deleteObjects(objects);
    EXPECT_EQ(batchSizes, (std::vector<int>{1000, 1000, 500}));
    // The first two batches report o/7 refused (o/8 was gone already); of the last, deleted one
    // by one, o/2100 is refused.
    EXPECT_EQ(failed, (std::set<std::string>{"o/7", "o/2100"}));
    int single = 0;
    for (const auto& r : server.requests()) single += r.method == "DELETE" ? 1 : 0;
    EXPECT_EQ(single, 500);
}

} // namespace
} // namespace vornhale
