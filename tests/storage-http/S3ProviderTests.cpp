// The S3 provider's answers to what the emulator never says (a scripted server) and its
// checks of what the emulator does say.

#include "storage-http/S3Provider.hpp"

#include <gtest/gtest.h>

#include "platform/Files.hpp"
#include "storage-http/S3Errors.hpp"
#include "storage/MemorySecretStore.hpp"
#include "support/S3Server.hpp"
#include "support/ScriptedHttpServer.hpp"
#include "support/TestSupport.hpp"

namespace vornhale {
namespace {

using testing::ScriptedHttpServer;

std::string answer(int status, const std::string& body, const std::string& extra = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           extra + "\r\n" + body;
}

std::shared_ptr<S3Provider> providerFor(const std::string& endpoint, bool withKeys = true) {
    ProviderConfig config{.id = "t", .kind = ProviderKind::s3, .name = "t",
                          .settings = {{"bucket", "b"}, {"endpoint", endpoint}, {"prefix", "backup"}}};
    auto secrets = std::make_shared<MemorySecretStore>();
    if (withKeys) {
        secrets->setSecret("AKID", "t.accessKeyID");
        secrets->setSecret("secret", "t.secretAccessKey");
    }
    return std::make_shared<S3Provider>(config, secrets);
}

std::string page(int from, int to, const std::optional<std::string>& next) {
    std::string body = "<?xml version=\"1.0\"?><ListBucketResult><EncodingType>url</EncodingType>";
    for (int i = from; i < to; ++i)
        body += "<Contents><Key>backup/p/" + std::to_string(i) + "+x%2B</Key><Size>" + std::to_string(i) +
                "</Size></Contents>";
    body += next ? "<IsTruncated>true</IsTruncated><NextContinuationToken>" + *next + "</NextContinuationToken>"
                 : "<IsTruncated>false</IsTruncated>";
    return body + "</ListBucketResult>";
}

TEST(S3ListingTest, PagesAreFollowedByTheirTokens) {
    ScriptedHttpServer server([](const ScriptedHttpServer::Request& r, ScriptedHttpServer::Connection& c) {
        const bool second = r.target.find("continuation-token=t1") != std::string::npos;
        const bool third = r.target.find("continuation-token=t2") != std::string::npos;
        c.write(answer(200, third ? page(2000, 2500, std::nullopt) : second ? page(1000, 2000, "t2")
                                                                             : page(0, 1000, "t1")));
    });
    const auto objects = providerFor(server.url())->list("p");
    ASSERT_EQ(objects.size(), 2500u);
    EXPECT_EQ(objects[7], (RemoteObject{"p/7 x+", 7, std::nullopt}));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].target, "/b?encoding-type=url&list-type=2&max-keys=1000&prefix=backup%2Fp%2F");
}

TEST(S3ListingTest, ARepeatedContinuationTokenEndsTheListing) {
    ScriptedHttpServer server([](const ScriptedHttpServer::Request&, ScriptedHttpServer::Connection& c) {
        c.write(answer(200, page(0, 2, "same")));
    });
    try {
        providerFor(server.url())->list("p");
        ADD_FAILURE() << "the listing ended";
    } catch (const ProviderError& e) {
        EXPECT_EQ(e.code(), ProviderError::Code::other);
        EXPECT_STREQ(e.what(), "The service cut a listing short without saying how to continue.");
    }
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST(S3ProviderTest, AMissingAccessKeySendsNothing) {
    ScriptedHttpServer server([](const ScriptedHttpServer::Request&, ScriptedHttpServer::Connection& c) {
        c.write(answer(200, "<ListBucketResult/>"));
    });
    try {
        providerFor(server.url(), false)->connect();
        ADD_FAILURE() << "connected without keys";
    } catch (const ProviderError& e) {
        EXPECT_EQ(e.code(), ProviderError::Code::unauthorized);
        EXPECT_STREQ(e.what(), "The access key for this bucket is missing.");
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST(S3ErrorTest, AnswersTranslateToTheirCases) {
    struct Case {
        int status;
        std::string body;
        std::optional<std::string> region;
        ProviderError expected;
    } cases[] = {
        {507, "", std::nullopt, ProviderError::quotaExceeded()},
        {403, "<Error><Code>QuotaExceeded</Code></Error>", std::nullopt, ProviderError::quotaExceeded()},
        {404, "<Error><Code>NoSuchKey</Code></Error>", std::nullopt, ProviderError::notFound()},
        {404, "<Error><Code>NoSuchBucket</Code><Message>M</Message></Error>", std::nullopt,
         ProviderError::invalidConfiguration("M (NoSuchBucket)")},
        {301, "<Error><Code>PermanentRedirect</Code></Error>", "eu-west-1",
         ProviderError::invalidConfiguration("PermanentRedirect The bucket is in region eu-west-1.")},
        {500, "<Error>\n<Code>\nSlowDown\n</Code></Error>", std::nullopt, ProviderError::rateLimited(std::nullopt)},
        {500, "", std::nullopt, ProviderError::unavailable("The service answered HTTP 500.")},
        {409, "<Error><Code>Odd</Code><Message>M</Message></Error>", std::nullopt, ProviderError::other("M (Odd)")},
        {400, R"({"code":"InvalidAccessKeyId","message":"M"})", std::nullopt,
         ProviderError::unauthorized("M (InvalidAccessKeyId)")},
        {404, "<Error><Code>nosuchkey</Code></Error>", std::nullopt, ProviderError::other("nosuchkey")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(s3Error(c.status, Bytes(c.body.begin(), c.body.end()), std::nullopt, std::nullopt, c.region),
                  c.expected);
    }
}

TEST(S3ProviderTest, MoreBytesThanTheRangeAreRefused) {
    const auto* server = testing::S3Server::get();
    VORNHALE_REQUIRE_S3(server);
    ProviderConfig config{.id = "r", .kind = ProviderKind::s3, .name = "r",
                          .settings = server->pathStyleSettings(testing::S3Server::uniquePrefix("range"))};
    auto secrets = std::make_shared<MemorySecretStore>(MemorySecretStore::Values{
        {"r.accessKeyID", server->accessKey}, {"r.secretAccessKey", server->secretKey}});
    S3Provider provider(config, secrets);
    testing::TempDir dir{"vornhale-s3-range"};
    files::writeFileAtomic(dir / "f", Bytes(100, 'x'));
    provider.upload("k", dir / "f", 100, nullptr);
    // s3rver answers bytes=0-0 with all 100 bytes.
    try {
        provider.download("k", std::nullopt, ByteRange{0, 1});
        ADD_FAILURE() << "took more than the range";
    } catch (const ProviderError& e) {
        EXPECT_STREQ(e.what(), "The service returned more bytes than requested.");
    }
    EXPECT_EQ(provider.download("k", std::nullopt, ByteRange{1, 3}), Bytes(2, 'x'));
    provider.deleteObject("k", std::nullopt);
}

} // namespace
} // namespace vornhale
