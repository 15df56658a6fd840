// Reading PROPFIND answers: bodies asked for, multistatus responses, hrefs as paths, and
// which entry is the folder and which are its members.

#include "storage-http/WebDAVResource.hpp"

#include <gtest/gtest.h>

namespace vornhale {
namespace {

// Views the string's bytes in place, so nothing is copied and body only has to live through the
// call. The result separates two outcomes: nullopt when the body is no multistatus, an empty
// vector when it is one without entries.
std::optional<std::vector<WebDAVResource>> parse(const std::string& body) {
    return WebDAVResource::parse(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()),
                                                               body.size()));
}

// The root name goes into both tags as given. Only the prefix D is bound to a namespace here, so
// elements with another prefix must bring their own declaration.
std::string multistatus(const std::string& responses, const std::string& root = "D:multistatus") {
    return "<?xml version=\"1.0\"?><" + root + " xmlns:D=\"DAV:\">" + responses + "</" + root + ">";
}

// props goes in as raw XML, so a caller can nest elements such as a resourcetype holding a
// collection. The status belongs to the propstat, not to the response as a whole.
std::string response(const std::string& href, const std::string& props, const std::string& status = "HTTP/1.1 200 OK") {
    return "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop>" + props + "</D:prop><D:status>" + status +
           "</D:status></D:propstat></D:response>";
}

// The expected entry, written the way the parser reports it: a decoded path without a trailing
// slash. The two fields left empty are the available and the used quota.
WebDAVResource resource(std::string path, bool collection = false, std::optional<std::int64_t> length = {}) {
    return WebDAVResource{std::move(path), collection, length, std::nullopt, std::nullopt};
}

TEST(WebDAVResourceTest, PropfindBodyIsOneLineAskingForTheProperties) {
    // The whole string is compared, so the order of the properties and the absence of white space
    // between elements count too.
    EXPECT_EQ(WebDAVResource::propfindBody(WebDAVResource::itemProperties()),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:propfind xmlns:D=\"DAV:\"><D:prop><D:resourcetype/>"
              "<D:getcontentlength/></D:prop></D:propfind>");
    EXPECT_EQ(WebDAVResource::rootProperties(),
              (std::vector<std::string>{"resourcetype", "quota-available-bytes", "quota-used-bytes"}));
}

TEST(WebDAVResourceTest, AnswersThatAreNoDAVMultistatusGiveNone) {
    // Each body fails for a different reason: nothing at all, another root, the right local name
    // in a foreign namespace, a root never closed, and a DOCTYPE in front of an otherwise
    // acceptable root.
    for (const std::string& body : {std::string(), std::string("<html><body>hello</body></html>"),
                                   std::string("<?xml version=\"1.0\"?><m:multistatus xmlns:m=\"urn:other\"/>"),
                                   std::string("<D:multistatus xmlns:D=\"DAV:\">"),
                                   std::string("<!DOCTYPE x [<!ENTITY a \"b\">]><D:multistatus xmlns:D=\"DAV:\"/>")}) {
        SCOPED_TRACE(body);
        EXPECT_EQ(parse(body), std::nullopt);
    }
    // A multistatus without responses is still a proper answer, so it gives an empty list and not
    // nullopt.
    EXPECT_EQ(parse(multistatus("")), std::vector<WebDAVResource>{});
}

TEST(WebDAVResourceTest, ResponsesAndPropstatsReportedAsFailedAreLeftOut) {
    // The 404 stands on the response itself and outweighs the 200 inside its propstat, so the
    // whole entry goes, length 4 included.
    const std::string failedResponse =
        "<D:response><D:href>/dav/gone</D:href><D:status>HTTP/1.1 404 Not Found</D:status>" "<D:propstat><D:prop>"
        "<D:getcontentlength>4</D:getcontentlength></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>"
        "</D:response>";
    // Here only one propstat failed. The entry stays and keeps the collection flag from the first,
    // while the length 9 under the 404 is dropped and contentLength stays empty.
    const std::string twoPropstats =
        "<D:response><D:href>/dav/a/</D:href><D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype>"
        "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat><D:propstat><D:prop><D:getcontentlength>9"
        "</D:getcontentlength></D:prop><D:status>HTTP/1.1 404 Not Found</D:status></D:propstat></D:response>";
    // Without an href there is no path to file the entry under, so it is skipped and the others
    // are still returned.
    const std::string withoutHref = "<D:response><D:propstat/></D:response>";
    EXPECT_EQ(parse(multistatus(failedResponse + twoPropstats + withoutHref)),
              std::vector<WebDAVResource>{resource("/dav/a", true)});
}

TEST(WebDAVResourceTest, NumbersReadStrictly) {
    struct Case {
        std::string text;
        std::optional<std::int64_t> length, used;
    };
    // The same text is read as a length and as a used quota. White space around it and a single
    // plus sign are accepted, trailing letters are not. The two part at "-5": the length keeps it,
    // the quota drops it. Twenty nines exceed the int64 maximum of 9223372036854775807 and give
    // nothing, not a clamped value.
    for (const Case& c : std::vector<Case>{{" 123\n", 123, 123},
                                           {"12a", std::nullopt, std::nullopt},
                                           {"-5", -5, std::nullopt},
                                           {"+7", 7, 7},
                                           {"+-7", std::nullopt, std::nullopt},
                                           {"", std::nullopt, std::nullopt},
                                           {"99999999999999999999", std::nullopt, std::nullopt}}) {
        SCOPED_TRACE(c.text);
        const auto got = parse(multistatus(response("/f", "<D:getcontentlength>" + c.text +
                                                              "</D:getcontentlength><D:quota-used-bytes>" + c.text +
                                                              "</D:quota-used-bytes>")));
        // Fatal on purpose: the next lines call front(), which needs an entry.
        ASSERT_TRUE(got && got->size() == 1);
        EXPECT_EQ(got->front().contentLength, c.length);
        EXPECT_EQ(got->front().quotaUsed, c.used);
    }
}

TEST(WebDAVResourceTest, PropertiesAreReadByNamespaceWhateverThePrefix) {
    // In the first response the unprefixed names are in DAV: by default, while the x: ones share
    // only the local name, so neither the length 5 nor the collection counts. The second response
    // binds its own prefix to DAV: and reads the same. Neither propstat has a status, and both are
    // accepted.
    const std::string body =
        "<multistatus xmlns=\"DAV:\" xmlns:x=\"urn:x\"><response><href>/a</href><propstat><prop>"
        "<x:getcontentlength>5</x:getcontentlength><quota-available-bytes>100</quota-available-bytes>"
        "<resourcetype><x:collection/></resourcetype></prop></propstat></response>"
        "<d:response xmlns:d=\"DAV:\"><d:href>/b</d:href><d:propstat><d:prop><d:getcontentlength>6"
        "</d:getcontentlength></d:prop></d:propstat></d:response></multistatus>";
    const auto got = parse(body);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (std::vector<WebDAVResource>{{"/a", false, std::nullopt, 100, std::nullopt}, resource("/b", false, 6)}));
}

TEST(WebDAVResourceTest, StatusLinesCountAsSuccessOnlyFor2xxOrWithoutACode) {
    // Extra spaces around and inside the line do no harm, and 199 sits just below the accepted
    // range. A line with no number where the code belongs counts as success, as does an empty one.
    EXPECT_TRUE(WebDAVResource::isSuccess("HTTP/1.1 200 OK"));
    EXPECT_TRUE(WebDAVResource::isSuccess(" HTTP/1.1  207 Multi-Status\n"));
    EXPECT_FALSE(WebDAVResource::isSuccess("HTTP/1.1 404 Not Found"));
    EXPECT_FALSE(WebDAVResource::isSuccess("HTTP/1.1 199 Odd"));
    EXPECT_TRUE(WebDAVResource::isSuccess("HTTP/1.1"));
    EXPECT_TRUE(WebDAVResource::isSuccess(""));
    EXPECT_TRUE(WebDAVResource::isSuccess("HTTP/1.1 OK"));
}

TEST(WebDAVResourceTest, HrefsBecomeNormalisedDecodedPaths) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://host:8080/dav/My%20Files/", "/dav/My Files"},
        {"/dav//a/", "/dav/a"},
        {"", "/"},
        {"https://host", "/"},
        {"/a/http://b/c", "/a/http:/b/c"},
        {"  /x%2Fy  ", "/x/y"},
        {"/bad%zzescape/", "/bad%zzescape"},
        {"/dav/%2E%2E", "/dav/.."},
    };
    for (const auto& [href, path] : cases) EXPECT_EQ(WebDAVResource::pathFromHref(href), path) << href;
}

TEST(WebDAVResourceTest, TheFolderEntryIsItsPathOrTheShortest) {
    EXPECT_EQ(WebDAVResource::resource("/dav", {resource("/dav/a"), resource("/dav", true)}), resource("/dav", true));
    // No entry is called "/dav" here, so the shortest path wins: "/prefix/dav" over
    // "/prefix/dav/a".
    EXPECT_EQ(WebDAVResource::resource("/dav", {resource("/prefix/dav/a"), resource("/prefix/dav", true)}),
              resource("/prefix/dav", true));
    EXPECT_EQ(WebDAVResource::resource("/dav", {}), std::nullopt);
}

TEST(WebDAVResourceTest, MembersAreTheEntriesOneLevelBelowTheFolder) {
    const std::vector<WebDAVResource> answer = {resource("/dav/a b", true), resource("/dav/a b/x", false, 1),
                                                resource("/dav/a b/sub", true), resource("/dav/a b/sub/deep")};
    // The folder itself and "sub/deep", two levels down, are left out; the rest keep the order of
    // the answer.
    EXPECT_EQ(WebDAVResource::children("/dav/a b", answer),
              (std::vector<WebDAVResource>{resource("/dav/a b/x", false, 1), resource("/dav/a b/sub", true)}));
    // The hrefs are percent-encoded and end in a slash, and the folder is asked for with a slash
    // as well. Both sides must come down to the same form before they are compared.
    const auto decoded = parse(multistatus(response("/dav/a%20b/", "<D:resourcetype><D:collection/></D:resourcetype>") +
                                           response("/dav/a%20b/y", "")));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(WebDAVResource::children("/dav/a b/", *decoded), std::vector<WebDAVResource>{resource("/dav/a b/y")});

    // Behind a proxy that puts a path in front, the one shallowest collection is the folder.
    const std::vector<WebDAVResource> proxied = {resource("/proxy/dav/x", true), resource("/proxy/dav/x/m")};
    EXPECT_EQ(WebDAVResource::children("/dav/x", proxied), std::vector<WebDAVResource>{resource("/proxy/dav/x/m")});
    // Two collections share the smallest depth, so neither can be taken for the folder. The answer
    // then comes back unfiltered, "/p/a/m" included.
    const std::vector<WebDAVResource> twoShallow = {resource("/p/a", true), resource("/p/b", true), resource("/p/a/m")};
    EXPECT_EQ(WebDAVResource::children("/dav/x", twoShallow), twoShallow);
    EXPECT_TRUE(WebDAVResource::children("/dav/x", {}).empty());
    // The root already ends in a slash; a prefix built by adding another would be "//" and match
    // no member.
    const std::vector<WebDAVResource> atRoot = {resource("/", true), resource("/m")};
    EXPECT_EQ(WebDAVResource::children("/", atRoot), std::vector<WebDAVResource>{resource("/m")});
}

} // namespace
} // namespace vornhale
