/*
 * Sends real requests to an Apache test server and checks methods, error statuses, redirects,
 * authentication and TLS. Responses show what the client received, while the server's access log
 * shows what it really sent, including a first try that the caller never hears of. Tests that
 * write use a uniquely named path, so that they do not meet files left by others.
 */
#include "storage-http/HTTPClient.hpp"

#include <algorithm>
#include <gtest/gtest.h>

#include "storage-http/HTTPErrors.hpp"
#include "storage-http/MarkupNode.hpp"
#include "storage/ProviderError.hpp"
#include "support/ApacheServer.hpp"
#include "support/TestSupport.hpp"

namespace vornhale {
namespace {

using testing::ApacheServer;

HTTPClient::Request request(const std::string& method, const std::string& url,
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
    HTTPClient::Request r;
    r.method = method;
    r.url = url;
    r.headers = std::move(headers);
    r.timeout = std::chrono::seconds(30);
    return r;
}

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

class ApacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        apache = ApacheServer::get();
        // This check has to come before the test bodies, which use the pointer without testing it.
        VORNHALE_REQUIRE_APACHE(apache);
    }
    const ApacheServer* apache = nullptr;
};

TEST_F(ApacheTest, EveryMethodRoundTrips) {
    HTTPClient client(8);
    std::string folder = ApacheServer::uniqueFolder("/dav/");
    std::string base = apache->url + folder;
    // The folder has to exist before the uploads, because a WebDAV PUT does not create missing
    // parent folders.
    EXPECT_EQ(client.send(request("MKCOL", base)).status, 201);

    EXPECT_EQ(client.send(request("PUT", base + "memory.txt"), HTTPClient::Body::data(bytes("held in memory"))).status, 201);
    testing::TempDir dir;
    std::string content;
    // The repeating alphabet makes lost or swapped bytes show up in the comparison below, which a
    // run of one letter would hide.
    for (int i = 0; i < 200000; ++i) content += static_cast<char>('a' + i % 26);
    testing::writeText(dir / "f", content);
    EXPECT_EQ(client.send(request("PUT", base + "file.txt"), HTTPClient::Body::file(dir / "f")).status, 201);
    EXPECT_EQ(client.send(request("PUT", base + "empty")).status, 201);

    auto got = client.send(request("GET", base + "file.txt"));
    EXPECT_EQ(got.status, 200);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both texts of 200,000
    // characters.
    EXPECT_TRUE(text(got.body) == content);
    // Both ends of a byte range are included, so 100-109 is ten bytes and matches substr(100, 10).
    auto ranged = client.send(request("GET", base + "file.txt", {{"Range", "bytes=100-109"}}));
    EXPECT_EQ(ranged.status, 206);
    EXPECT_EQ(text(ranged.body), content.substr(100, 10));
    EXPECT_EQ(text(client.send(request("GET", base + "memory.txt")).body), "held in memory");
    EXPECT_TRUE(client.send(request("GET", base + "empty")).body.empty());

    // A HEAD reply states the length of the file but carries no body. The client must not wait for
    // the 200,000 bytes announced.
    auto head = client.send(request("HEAD", base + "file.txt"), HTTPClient::Body::none(), 0);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.http.value("Content-Length"), std::to_string(content.size()));
    EXPECT_TRUE(head.body.empty());

    std::string propfind = "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:prop><D:resourcetype/>"
                           "<D:getcontentlength/></D:prop></D:propfind>";
    auto listing = client.send(request("PROPFIND", base, {{"Depth", "1"}, {"Content-Type", "application/xml"}}),
                               HTTPClient::Body::data(bytes(propfind)));
    EXPECT_EQ(listing.status, 207);
    auto root = MarkupNode::parse(listing.body);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->name, "multistatus");
    // The namespace is checked instead of a prefix, because the server may choose a prefix other
    // than the D used in the request.
    EXPECT_EQ(root->namespaceName, "DAV:");
    EXPECT_EQ(root->childrenNamed("response").size(), 4u); // the folder and its three files

    // 201 says that moved.txt did not exist before; a MOVE that replaces a file answers 204.
    EXPECT_EQ(client.send(request("MOVE", base + "memory.txt", {{"Destination", base + "moved.txt"}})).status, 201);
    EXPECT_EQ(text(client.send(request("GET", base + "moved.txt")).body), "held in memory");
    EXPECT_EQ(client.send(request("DELETE", base + "moved.txt")).status, 204);
    EXPECT_EQ(client.send(request("GET", base + "moved.txt")).status, 404);
    EXPECT_EQ(client.send(request("DELETE", base)).status, 204);
    // Deleting the folder took the remaining files with it, so even a query for the folder alone
    // now finds nothing.
    EXPECT_EQ(client.send(request("PROPFIND", base, {{"Depth", "0"}})).status, 404);
}

// An error status comes back as an ordinary response and is not thrown, so the caller can still
// read the body and headers that explain it.
TEST_F(ApacheTest, ErrorStatusesComeBackWithTheirBodies) {
    HTTPClient client(8);
    auto missing = client.send(request("GET", apache->url + ApacheServer::uniqueFolder("/dav/") + "none"));
    EXPECT_EQ(missing.status, 404);
    EXPECT_NE(text(missing.body).find("Not Found"), std::string::npos);
    auto failing = client.send(request("GET", apache->url + "/status/fail"));
    EXPECT_EQ(failing.status, 500);
    EXPECT_EQ(text(failing.body), "the test server fails on purpose\n");
    auto moved = client.send(request("GET", apache->url + "/gone"));
    EXPECT_EQ(moved.status, 301);
    EXPECT_NE(text(moved.body).find("Moved Permanently"), std::string::npos);
    EXPECT_EQ(moved.http.value("Location"), apache->url + "/dav/");
}

TEST_F(ApacheTest, ARedirectIsNotFollowed) {
    HTTPClient client(8);
    std::string path = "/moved/" + ApacheServer::uniqueFolder("").substr(0, 12);
    auto response = client.send(request("GET", apache->url + path));
    EXPECT_EQ(response.status, 302);
    auto location = response.http.value("Location");
    ASSERT_TRUE(location);
    EXPECT_EQ(providerError(response.status, "", std::nullopt, location).detail(),
              "The server redirects to " + *location + "; use the final address instead. (HTTP 302)");
    // Once the redirect itself is in the log, nothing has reached its target.
    ASSERT_EQ(apache->accessesBelow(path, 1).size(), 1u);
    // Cutting off the server's address leaves the path in the form the log uses. This relies on
    // the redirect pointing to the same server.
    std::string target = location->substr(apache->url.size());
    EXPECT_TRUE(apache->accessesBelow(target).empty()) << target;
}

struct AuthCase {
    const char* name;
    std::string location;
    std::string scheme;
    bool rightPassword;
    // GoogleTest finds this function by argument-dependent lookup and prints the case's name with
    // it, instead of a dump of the object's bytes.
    friend void PrintTo(const AuthCase& c, std::ostream* os) { *os << c.name; }
};

class ApacheAuthentication : public ::testing::TestWithParam<AuthCase> {};

TEST_P(ApacheAuthentication, IsAnsweredOnce) {
    const auto* apache = ApacheServer::get();
    VORNHALE_REQUIRE_APACHE(apache);
    const auto& c = GetParam();
    std::vector<std::string> asked;
    // The client calls this when it needs a credential for a scheme. Recording every call shows
    // that it asks once, even when the password turns out to be wrong.
    HTTPClient client(8, [&](const std::string& scheme) -> std::optional<HTTPCredential> {
        asked.push_back(scheme);
        return HTTPCredential{apache->user, c.rightPassword ? apache->password : "wrong"};
    });
    std::string path = ApacheServer::uniqueFolder(c.location);
    path.pop_back(); // an object right below the location
    auto put = client.send(request("PUT", apache->url + path), HTTPClient::Body::data(bytes("secret content")));
    EXPECT_EQ(asked, std::vector<std::string>{c.scheme});
    // Apache logs a request when its worker ends it, so two requests can be logged in either
    // order; what counts is one unauthenticated request and one with the scheme, nothing more.
    auto accesses = apache->accessesBelow(path, 2);
    // Sorting fixes the order to compare with. With the right password the lines differ first at
    // the status, so 201 comes before 401; with a wrong one both say 401, and the "-" sorts before
    // the scheme's letter.
    std::sort(accesses.begin(), accesses.end());
    if (c.rightPassword) {
        EXPECT_EQ(put.status, 201);
        EXPECT_EQ(accesses, (std::vector<std::string>{"PUT " + path + " 201 " + c.scheme, "PUT " + path + " 401 -"}));
        // The object went in once, whole: no empty probe before it.
        auto got = client.send(request("GET", apache->url + path));
        EXPECT_EQ(text(got.body), "secret content");
    } else {
        // The second 401 is the final answer: the client hands it to the caller and does not try
        // the same credential a third time.
        EXPECT_EQ(put.status, 401);
        EXPECT_EQ(accesses, (std::vector<std::string>{"PUT " + path + " 401 -", "PUT " + path + " 401 " + c.scheme}));
    }
}

// The last argument turns each case's name into the test's suffix. GoogleTest needs these to be
// unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ApacheAuthentication,
                         ::testing::Values(AuthCase{"basic", "/basic/", "Basic", true},
                                           AuthCase{"digest", "/digest/", "Digest", true},
                                           AuthCase{"basicWrongPassword", "/basic/", "Basic", false},
                                           AuthCase{"digestWrongPassword", "/digest/", "Digest", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ApacheTest, TLSTrustsOnlyTheGivenCAForTheRightHost) {
    HTTPClient trusting(8, {}, apache->caFile);
    auto response = trusting.send(request("GET", apache->httpsURL + "/status/fail"));
    // The 500 is the success here: the request got through the TLS handshake and reached the page
    // that fails on purpose.
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(text(response.body), "the test server fails on purpose\n");

    // Hands the error back as a value so that its code and detail can be checked. A request that
    // goes through yields an "other" error, which then fails the test for unavailable.
    const auto failure = [](HTTPClient& client, const std::string& url) {
        try {
            client.send(request("GET", url));
        } catch (const ProviderError& e) {
            return e;
        }
        return ProviderError::other("no failure");
    };
    // This client is given no CA file, so the server's certificate has no issuer it trusts.
    HTTPClient plain(8);
    auto untrusted = failure(plain, apache->httpsURL + "/status/fail");
    EXPECT_EQ(untrusted.code(), ProviderError::Code::unavailable) << untrusted.what();
    EXPECT_FALSE(untrusted.detail().empty());
    std::string wrongHost = apache->httpsURL;
    // The 9 is the length of "localhost". The numeric address reaches the same machine, but the
    // certificate does not cover it, so a trusted CA alone must not be enough.
    wrongHost.replace(wrongHost.find("localhost"), 9, "127.0.0.1");
    auto mismatch = failure(trusting, wrongHost + "/status/fail");
    EXPECT_EQ(mismatch.code(), ProviderError::Code::unavailable) << mismatch.what();
    EXPECT_FALSE(mismatch.detail().empty());
}

} // namespace
} // namespace vornhale
