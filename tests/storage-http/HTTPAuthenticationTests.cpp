/*
 * Checks that authentication challenges are parsed from header text and that Basic and Digest
 * answers come out exactly as expected. A Digest answer is a hash over the credential, the method,
 * the path and the nonces, so the tests fix all of these and compare the result with known values.
 */
#include "storage-http/HTTPAuthentication.hpp"

#include <gtest/gtest.h>

namespace vornhale {
namespace {

const HTTPCredential mufasa{"Mufasa", "Circle of Life"};

// Only the algorithm varies between the challenges built here. at(0) throws when nothing was
// parsed, so a parser failure shows up as a failed test.
HTTPChallenge example(const std::string& algorithm) {
    return HTTPChallenge::parse("Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=" + algorithm +
                                ", nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
                                "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"")
        .at(0);
}

// Fixed here because the response depends on it; a random one would give a different hash on every
// run.
const std::string exampleClientNonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";

TEST(DigestAuthorization, GivesThePublishedExampleResponses) {
    EXPECT_EQ(DigestAuthorization::response(example("SHA-256"), mufasa, "GET", "/dir/index.html", exampleClientNonce, 1),
              "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1");
    EXPECT_EQ(DigestAuthorization::response(example("MD5"), mufasa, "GET", "/dir/index.html", exampleClientNonce, 1),
              "8ca523f5e9506fed4657c9700eebdbec");
}

TEST(DigestAuthorization, BuildsTheHeader) {
    // The last argument counts the uses of this nonce and is written as eight hex digits, so 1
    // becomes nc=00000001. The nc, algorithm and qop values stand without quotes, the others with
    // them.
    auto header = DigestAuthorization::answer(example("SHA-256"), mufasa, "GET", "/dir/index.html", exampleClientNonce, 1);
    ASSERT_TRUE(header);
    EXPECT_EQ(*header,
              "Digest username=\"Mufasa\", realm=\"http-auth@example.org\", uri=\"/dir/index.html\", algorithm=SHA-256, "
              "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", nc=00000001, "
              "cnonce=\"f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ\", qop=auth, "
              "response=\"753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1\", "
              "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"");
}

TEST(DigestAuthorization, CoversSessionAndNoQop) {
    // The older form: no qop, MD5; RFC 2617's example.
    auto rfc2617 = HTTPChallenge::parse("Digest realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\"").at(0);
    // Without qop neither the client nonce nor the count enters the hash, so the empty string has
    // no effect. The capital O in the password does matter, which is why the shared credential
    // cannot be used.
    EXPECT_EQ(DigestAuthorization::response(rfc2617, {"Mufasa", "Circle Of Life"}, "GET", "/dir/index.html", "", 1),
              "670fd8c2df070c60b045671b8b24ff02");
    // -sess mixes the client nonce into the first hash, so the response changes with it.
    auto sess = example("SHA-256-sess");
    auto a = DigestAuthorization::response(sess, mufasa, "GET", "/", "one", 1);
    auto b = DigestAuthorization::response(sess, mufasa, "GET", "/", "two", 1);
    auto plain = DigestAuthorization::response(example("SHA-256"), mufasa, "GET", "/", "one", 1);
    ASSERT_TRUE(a && b && plain);
    EXPECT_NE(*a, *b);
    EXPECT_NE(*a, *plain);
    // 64 hex digits are the 32 bytes of SHA-256 and 32 digits the 16 bytes of MD5, so the -sess
    // forms keep their base hash.
    EXPECT_EQ(a->size(), 64u);
    EXPECT_EQ(DigestAuthorization::response(example("MD5-sess"), mufasa, "GET", "/", "one", 1)->size(), 32u);
}

TEST(DigestAuthorization, AnswersOnlyWhatItKnows) {
    struct Case {
        std::string header;
        bool answerable;
    };
    // Scheme and algorithm match in any case. A missing nonce, an unknown algorithm or a qop
    // offering auth-int alone cannot be answered, whereas the example's "auth, auth-int" can, by
    // choosing auth.
    const std::vector<Case> cases = {
        {"Digest realm=\"r\", nonce=\"n\"", true},
        {"Digest realm=\"r\", nonce=\"n\", qop=\"auth\"", true},
        {"digest realm=\"r\", nonce=\"n\", algorithm=sha-256", true},
        {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"", false},
        {"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-512-256", false},
        {"Digest realm=\"r\"", false},
        {"Basic realm=\"r\"", false},
        // The answer repeats these values in a header line: none may break the line.
        {"Digest realm=\"r\", nonce=\"n\r\nX-Injected: 1\"", false},
        {"Digest realm=\"r\nX: 1\", nonce=\"n\"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DigestAuthorization::canAnswer(HTTPChallenge::parse(c.header).at(0)), c.answerable) << c.header;
}

TEST(HTTPChallenge, ParsesSeveralChallengesInOneHeader) {
    // Commas separate parameters as well as challenges, so the parser has to tell a new scheme
    // from another parameter, and leave a comma inside quotes, as in "a,b", alone.
    auto challenges = HTTPChallenge::parse(
        "Newauth realm=\"apps\", type=1, title=\"Login to \\\"apps\\\"\", Basic realm=\"simple\", "
        "Digest realm=\"d\", nonce=\"a,b\"");
    ASSERT_EQ(challenges.size(), 3u);
    EXPECT_EQ(challenges[0].scheme, "Newauth");
    EXPECT_EQ(challenges[0].parameters.at("title"), "Login to \"apps\"");
    EXPECT_EQ(challenges[0].parameters.at("type"), "1");
    EXPECT_EQ(challenges[1], (HTTPChallenge{"Basic", {{"realm", "simple"}}}));
    EXPECT_EQ(challenges[2].parameters.at("nonce"), "a,b");
    EXPECT_TRUE(HTTPChallenge::parse("").empty());
}

TEST(BasicAuthorization, EncodesUserAndPassword) {
    // The text is the Base64 form of user, colon and password: 19 bytes here, one more than a
    // multiple of three, hence the two padding signs.
    EXPECT_EQ(basicAuthorization({"Aladdin", "open sesame"}), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

} // namespace
} // namespace vornhale
