// Where S3 requests go and how they are signed: AWS's published Signature Version 4
// examples, the location made from settings, and the request the provider builds.

#include "storage-http/S3Provider.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/MemorySecretStore.hpp"
#include "support/TestSupport.hpp"

namespace vornhale {
namespace {

using Settings = std::map<std::string, std::string>;

constexpr const char* exampleKeyID = "AKIAIOSFODNN7EXAMPLE";
constexpr const char* exampleSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

Date exampleDate() { return Date(std::chrono::sys_days{std::chrono::year{2013} / 5 / 24}); }

std::string signatureOf(const std::string& authorization) {
    const auto at = authorization.find("Signature=");
    return at == std::string::npos ? "" : authorization.substr(at + 10);
}

std::string header(const HTTPClient::Request& request, const std::string& name) {
    for (const auto& [n, v] : request.headers)
        if (n == name) return v;
    return "";
}

std::shared_ptr<MemorySecretStore> exampleSecrets(const std::string& id = "s") {
    return std::make_shared<MemorySecretStore>(
        MemorySecretStore::Values{{id + ".accessKeyID", exampleKeyID}, {id + ".secretAccessKey", exampleSecret}});
}

ProviderConfig s3Config(Settings settings, const std::string& id = "s") {
    return ProviderConfig{.id = id, .kind = ProviderKind::s3, .name = "bucket", .settings = std::move(settings)};
}

TEST(SigV4Test, PublishedRangedGetWithFourSignedHeaders) {
    const SigV4 signer{exampleKeyID, exampleSecret, "us-east-1", "s3"};
    const std::string auth = signer.authorization(
        "GET", "/test.txt", {},
        {{"Host", "examplebucket.s3.amazonaws.com"},
         {"Range", "bytes=0-9"},
         {"x-amz-content-sha256", S3Provider::emptyPayloadHash},
         {"x-amz-date", "20130524T000000Z"}},
        S3Provider::emptyPayloadHash, exampleDate());
    EXPECT_EQ(auth, "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
                    "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
                    "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(SigV4Test, PublishedBucketRequestsThroughTheProvider) {
    const S3Provider provider(s3Config({{"bucket", "examplebucket"}, {"endpoint", "s3.amazonaws.com"}}),
                              exampleSecrets());
    EXPECT_EQ(provider.location().authority, "examplebucket.s3.amazonaws.com");
    struct Case {
        QueryPairs query;
        std::string url, signature;
    } cases[] = {
        {{{"lifecycle", ""}}, "https://examplebucket.s3.amazonaws.com/?lifecycle=",
         "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
        {{{"max-keys", "2"}, {"prefix", "J"}}, "https://examplebucket.s3.amazonaws.com/?max-keys=2&prefix=J",
         "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto request = provider.signedRequest("GET", std::nullopt, c.query, {}, 60, S3Provider::emptyPayloadHash,
                                                    exampleDate() + std::chrono::milliseconds(999));
        EXPECT_EQ(request.url, c.url);
        EXPECT_EQ(signatureOf(header(request, "Authorization")), c.signature);
        EXPECT_EQ(header(request, "x-amz-date"), "20130524T000000Z");
        EXPECT_EQ(header(request, "x-amz-content-sha256"), S3Provider::emptyPayloadHash);
        EXPECT_EQ(request.timeout, std::chrono::seconds(60));
        // Signing again at the same time gives the same value.
        EXPECT_EQ(header(provider.signedRequest("GET", std::nullopt, c.query, {}, 60, S3Provider::emptyPayloadHash,
                                                exampleDate()),
                         "Authorization"),
                  header(request, "Authorization"));
    }
}

// botocore's signatures for requests as it would encode them, from the signature gate's
// "sign" mode under Debian's python (which has python3-botocore).
nlohmann::json botocoreSigns(const nlohmann::json& cases) {
    testing::TempDir dir{"vornhale-sigv4-table"};
    testing::writeText(dir / "cases.json", cases.dump());
    const auto result = testing::run("/usr/bin/python3 " +
                                     testing::shellQuote((testing::sourceRoot() / "tests/tools/s3-signature-gate.py").string()) +
                                     " sign < " + testing::shellQuote((dir / "cases.json").string()) + " 2>&1");
    if (result.exitCode != 0) throw std::runtime_error("botocore could not sign: " + result.output);
    return nlohmann::json::parse(result.output);
}

TEST(SigV4Test, AwkwardKeysQueriesAndSpacingAreSignedAsBotocoreSignsThem) {
    VORNHALE_REQUIRE_PEER(testing::run("/usr/bin/python3 -c 'import botocore' 2>&1").exitCode == 0,
                          "python3-botocore under /usr/bin/python3");
    const Date date = exampleDate() + std::chrono::hours(5);
    struct Signed {
        std::string url;           // ours
        std::string authorization; // ours
        nlohmann::json request;    // the same request unencoded, for botocore
    };
    std::vector<Signed> all;
    const auto forBotocore = [&](const S3Location& location, const std::string& method, const std::string& path,
                                 const QueryPairs& query, const nlohmann::json& headers) {
        nlohmann::json pairs = nlohmann::json::array();
        for (const auto& [name, value] : query) pairs.push_back({name, value});
        return nlohmann::json{{"scheme", location.scheme}, {"host", location.authority}, {"method", method},
                              {"path", path}, {"query", pairs}, {"headers", headers},
                              {"timestamp", "20130524T050000Z"}, {"access", exampleKeyID}, {"secret", exampleSecret},
                              {"region", location.region}};
    };

    // Requests the provider builds: awkward keys and query values, virtual hosts and paths.
    struct Case {
        Settings settings;
        std::string method;
        std::optional<std::string> key;
        QueryPairs query;
    };
    const Settings aws = {{"bucket", "examplebucket"}, {"endpoint", "s3.amazonaws.com"}};
    const Settings custom = {{"bucket", "b"}, {"endpoint", "http://127.0.0.1:9000"}, {"prefix", "My Stuff/2024"}};
    const Settings region = {{"bucket", "b.dotted"}, {"region", "eu-central-1"}};
    for (const auto& c : std::vector<Case>{
             {aws, "GET", "a b/c+d.txt", {}},
             {aws, "PUT", "\u00fcber/\u00f1and\u00fa \U0001F600", {}},
             {aws, "GET", "x%2By/semi;colon,comma/q?mark#hash", {}},
             {aws, "HEAD", "amp&eq=ual/tilde~star*(1)'/dollar$@:", {}},
             {aws, "DELETE", "[brackets]{braces}|pipe^caret`tick\\back", {}},
             {custom, "GET", "  spaced  /  out  ", {}},
             {custom, "GET", std::nullopt, {{"list-type", "2"}, {"prefix", "a b/c+d=e&f"}, {"encoding-type", "url"}}},
             {custom, "GET", std::nullopt, {{"continuation-token", "1/AbC+dEf=="}, {"max-keys", "1000"}}},
             {custom, "POST", std::nullopt, {{"delete", ""}}},
             {custom, "PUT", "k", {{"partNumber", "3"}, {"uploadId", "2~x y+z/="}}},
             {aws, "POST", "k", {{"uploads", ""}}},
             {region, "GET", "\u00e9t\u00e9 %", {{"versionId", "\u00e9"}}},
         }) {
        const S3Provider provider(s3Config(c.settings), exampleSecrets());
        const auto request = provider.signedRequest(c.method, c.key, c.query, {}, 60, S3Provider::emptyPayloadHash, date);
        const auto& location = provider.location();
        const std::string path =
            c.key ? location.basePath + "/" + location.keyPrefix + *c.key : (location.basePath.empty() ? "/" : location.basePath);
        nlohmann::json headers = {{"host", location.authority}};
        for (const auto& [name, value] : request.headers)
            if (name != "Authorization") headers[name] = value;
        all.push_back({request.url, header(request, "Authorization"),
                       forBotocore(location, c.method, path, c.query, headers)});
    }

    // Header values with runs of blanks, signed by the signer itself.
    const SigV4 signer{exampleKeyID, exampleSecret, "us-east-1", "s3"};
    const auto location = S3Location::fromSettings(aws);
    for (const auto& extra : std::vector<std::pair<std::string, std::string>>{
             {"range", "  bytes=0-9   "}, {"x-amz-meta-note", "a \t  b   c"}, {"content-type", "text/plain;  charset=utf-8"}}) {
        const std::vector<std::pair<std::string, std::string>> headers = {
            {"host", location.authority}, extra, {"x-amz-content-sha256", S3Provider::emptyPayloadHash},
            {"x-amz-date", "20130524T050000Z"}};
        nlohmann::json named = nlohmann::json::object();
        for (const auto& [name, value] : headers) named[name] = value;
        all.push_back({"https://" + location.authority + "/a%20b",
                       signer.authorization("GET", "/a%20b", {}, headers, S3Provider::emptyPayloadHash, date),
                       forBotocore(location, "GET", "/a b", {}, named)});
    }

    nlohmann::json requests = nlohmann::json::array();
    for (const auto& one : all) requests.push_back(one.request);
    const auto theirs = botocoreSigns(requests);
    ASSERT_EQ(theirs.size(), all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(all[i].url);
        const std::string theirURL = theirs[i]["url"];
        // The path is encoded alike; the query may differ in form (botocore writes spaces as
        // "+"): its canonical form is what both sign.
        EXPECT_EQ(all[i].url.substr(0, all[i].url.find('?')), theirURL.substr(0, theirURL.find('?')));
        EXPECT_EQ(signatureOf(all[i].authorization), theirs[i]["signature"].get<std::string>())
            << theirs[i]["canonical"].get<std::string>();
    }
}

TEST(SigV4Test, HeaderValuesAreSignedWithRunsOfBlanksShrunk) {
    const SigV4 signer{exampleKeyID, exampleSecret, "us-east-1", "s3"};
    const auto sign = [&](const std::string& range) {
        return signer.authorization("GET", "/test.txt", {},
                                    {{"host", "examplebucket.s3.amazonaws.com"},
                                     {"range", range},
                                     {"x-amz-content-sha256", S3Provider::emptyPayloadHash},
                                     {"x-amz-date", "20130524T000000Z"}},
                                    S3Provider::emptyPayloadHash, exampleDate());
    };
    EXPECT_EQ(signatureOf(sign("  \tbytes=0-9 ")), "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
    EXPECT_EQ(sign("a  \t b"), sign("a b"));
    EXPECT_NE(sign("a b"), sign("ab"));
}

TEST(SigV4Test, CanonicalQueryEncodesSortsAndKeepsEmptyValues) {
    EXPECT_EQ(SigV4::canonicalQuery({{"prefix", "a/b"}, {"list-type", "2"}}), "list-type=2&prefix=a%2Fb");
    EXPECT_EQ(SigV4::canonicalQuery({{"uploads", ""}}), "uploads=");
    EXPECT_EQ(SigV4::canonicalQuery({{"b", "2"}, {"b", "1"}, {"a b", "x+y"}}), "a%20b=x%2By&b=1&b=2");
    EXPECT_EQ(SigV4::canonicalQuery({}), "");
}

TEST(S3EncodingTest, PercentEncodingAndRequestTime) {
    EXPECT_EQ(percentEncode("a+b=c&d e~f/\u00fc", true), "a%2Bb%3Dc%26d%20e~f/%C3%BC");
    EXPECT_EQ(percentEncode("a/b", false), "a%2Fb");
    EXPECT_EQ(percentEncode("AZaz09-._~", false), "AZaz09-._~");
    // 0.9 s before midnight is still the old day's last second.
    EXPECT_EQ(amzDate(exampleDate() - std::chrono::milliseconds(900)), "20130523T235959Z");
    EXPECT_EQ(amzDate(exampleDate()), "20130524T000000Z");
}

TEST(S3LocationTest, SettingsGiveTheLocation) {
    struct Case {
        std::string what;
        Settings settings;
        std::string scheme, authority, basePath, region, keyPrefix;
    } cases[] = {
        {"bucket only", {{"bucket", " MyBucket\n"}}, "https", "mybucket.s3.us-east-1.amazonaws.com", "", "us-east-1", ""},
        {"dotted bucket", {{"bucket", "my.bucket"}}, "https", "s3.us-east-1.amazonaws.com", "/my.bucket", "us-east-1",
         ""},
        {"China", {{"bucket", "b"}, {"region", "cn-north-1"}}, "https", "b.s3.cn-north-1.amazonaws.com.cn", "",
         "cn-north-1", ""},
        {"host and port", {{"bucket", "b"}, {"endpoint", "minio.example:9000"}}, "https", "minio.example:9000", "/b",
         "us-east-1", ""},
        {"http default port", {{"bucket", "b"}, {"endpoint", "http://h.example:80"}}, "http", "h.example", "/b",
         "us-east-1", ""},
        {"https on 80", {{"bucket", "b"}, {"endpoint", "https://h.example:80"}}, "https", "h.example:80", "/b",
         "us-east-1", ""},
        {"IPv6", {{"bucket", "b"}, {"endpoint", "http://[::1]:9000"}}, "http", "[::1]:9000", "/b", "us-east-1", ""},
        {"endpoint path", {{"bucket", "b"}, {"endpoint", "http://h.example/store///"}}, "http", "h.example",
         "/store/b", "us-east-1", ""},
        {"prefix pieces", {{"bucket", "b"}, {"endpoint", "http://h"}, {"prefix", "/a//b/"}}, "http", "h", "/b",
         "us-east-1", "a/b/"},
        {"YES", {{"bucket", "b"}, {"pathStyle", "YES"}}, "https", "s3.us-east-1.amazonaws.com", "/b", "us-east-1", ""},
        {"virtual on custom", {{"bucket", "B"}, {"endpoint", "http://s3.localhost:9000"}, {"pathStyle", "no"}}, "http",
         "b.s3.localhost:9000", "", "us-east-1", ""},
        {"unknown word", {{"bucket", "b"}, {"pathStyle", "maybe"}}, "https", "b.s3.us-east-1.amazonaws.com", "",
         "us-east-1", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto l = S3Location::fromSettings(c.settings);
        EXPECT_EQ(l.scheme, c.scheme);
        EXPECT_EQ(l.authority, c.authority);
        EXPECT_EQ(l.basePath, c.basePath);
        EXPECT_EQ(l.region, c.region);
        EXPECT_EQ(l.keyPrefix, c.keyPrefix);
    }
}

TEST(S3LocationTest, BadSettingsAreRefusedWithTheirTexts) {
    const std::pair<Settings, std::string> cases[] = {
        {{}, "Enter the name of the bucket."},
        {{{"bucket", "  "}}, "Enter the name of the bucket."},
        {{{"bucket", "a/b"}}, "Enter the name of the bucket."},
        {{{"bucket", "b"}, {"endpoint", "ftp://h.example"}}, "The endpoint is not a valid http or https address."},
        {{{"bucket", "b"}, {"endpoint", "http://"}}, "The endpoint is not a valid http or https address."},
    };
    for (const auto& [settings, text] : cases) {
        try {
            S3Location::fromSettings(settings);
            ADD_FAILURE() << "accepted " << text;
        } catch (const ProviderError& e) {
            EXPECT_EQ(e.code(), ProviderError::Code::invalidConfiguration);
            EXPECT_EQ(e.what(), text);
        }
    }
}

TEST(S3RequestTest, PathsHashesAndMissingKeys) {
    const S3Provider aws(s3Config({{"bucket", "b"}, {"prefix", "photos/2024"}}), exampleSecrets());
    EXPECT_EQ(aws.requestPath("My Folder/a+b.txt"), "/photos/2024/My%20Folder/a%2Bb.txt");
    EXPECT_EQ(aws.requestPath(std::nullopt), "/");
    EXPECT_EQ(aws.naming().maxKeyLength, 1012);
    EXPECT_EQ(aws.payloadHash(Bytes{'a'}), "UNSIGNED-PAYLOAD");

    const S3Provider plain(s3Config({{"bucket", "b"}, {"endpoint", "http://h"}}), exampleSecrets());
    EXPECT_EQ(plain.payloadHash(Bytes{'a'}), "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb");
    EXPECT_EQ(plain.naming().maxKeyLength, 1024);
    EXPECT_EQ(plain.capabilities().preferredConcurrency, 6);
    EXPECT_EQ(plain.capabilities().maxObjectSize, 5497558138880);

    for (const auto& secrets : {std::make_shared<MemorySecretStore>(),
                                std::make_shared<MemorySecretStore>(MemorySecretStore::Values{
                                    {"s.accessKeyID", " \n "}, {"s.secretAccessKey", exampleSecret}}),
                                std::make_shared<MemorySecretStore>(
                                    MemorySecretStore::Values{{"s.accessKeyID", exampleKeyID}})}) {
        const S3Provider keyless(s3Config({{"bucket", "b"}, {"endpoint", "http://127.0.0.1:9"}}), secrets);
        try {
            keyless.signedRequest("GET", "k", {}, {}, 60, S3Provider::emptyPayloadHash, dateNow());
            ADD_FAILURE() << "signed without keys";
        } catch (const ProviderError& e) {
            EXPECT_EQ(e.code(), ProviderError::Code::unauthorized);
            EXPECT_STREQ(e.what(), "The access key for this bucket is missing.");
        }
    }
}

} // namespace
} // namespace vornhale
