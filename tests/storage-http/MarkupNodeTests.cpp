/*
 * Parses short XML strings with MarkupNode::parse and checks the tree that comes back: local
 * names, namespaces, text and child lookup. The result converts to false when the input is
 * refused, so a test asserts the root before reading through it. The inputs run from well-formed
 * S3 and WebDAV answers through broken UTF-8 to documents that must be refused whole. The last two
 * tests meet at MarkupNode::maxDepth: one level more is refused, exactly that many is read.
 */
#include "storage-http/MarkupNode.hpp"

#include <gtest/gtest.h>

namespace vornhale {
namespace {

TEST(MarkupNode, ReadsAnErrorDocument) {
    auto root = MarkupNode::parse("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                  "<Error><Code>NoSuchKey</Code><Message>The key does not exist.</Message></Error>");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->name, "Error");
    EXPECT_EQ(root->namespaceName, "");
    ASSERT_EQ(root->children.size(), 2u);
    ASSERT_TRUE(root->child("Code"));
    EXPECT_EQ(root->child("Code")->text, "NoSuchKey");
    EXPECT_EQ(root->child("Message")->text, "The key does not exist.");
    EXPECT_FALSE(root->child("code")); // names compare exactly
}

TEST(MarkupNode, KeepsLocalNamesAndNamespaces) {
    auto root = MarkupNode::parse(
        "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Contents><Key>a</Key></Contents>"
        "<Contents><Key>b</Key></Contents></ListBucketResult>");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->name, "ListBucketResult");
    EXPECT_EQ(root->namespaceName, "http://s3.amazonaws.com/doc/2006-03-01/");
    auto contents = root->childrenNamed("Contents");
    ASSERT_EQ(contents.size(), 2u);
    // Contents has no xmlns of its own and takes the default namespace from the root.
    EXPECT_EQ(contents[0]->namespaceName, "http://s3.amazonaws.com/doc/2006-03-01/");
    EXPECT_EQ(contents[1]->child("Key")->text, "b");
    EXPECT_TRUE(root->childrenNamed("Missing").empty());

    auto dav = MarkupNode::parse("<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/x</D:href></D:response>"
                                 "</D:multistatus>");
    ASSERT_TRUE(dav);
    // The prefix is dropped from the name, so lookups work whatever prefix a server picks:
    // "response" finds D:response.
    EXPECT_EQ(dav->name, "multistatus");
    EXPECT_EQ(dav->namespaceName, "DAV:");
    ASSERT_TRUE(dav->child("response"));
    EXPECT_EQ(dav->child("response")->child("href")->text, "/x");
}

TEST(MarkupNode, JoinsTextInOrderUntrimmed) {
    auto root = MarkupNode::parse("<a>\n  one &amp; <b>inner</b> two<![CDATA[ <three> ]]>four\n</a>");
    ASSERT_TRUE(root);
    // Text on both sides of a child is joined without the child's own: "one & " and " two" leave
    // two spaces where <b> stood. The CDATA section joins in with its spaces and angle brackets as
    // they are.
    EXPECT_EQ(root->text, "\n  one &  two <three> four\n");
    EXPECT_EQ(root->child("b")->text, "inner");
}

TEST(MarkupNode, ChildLooksAtDirectChildrenAndTakesTheFirst) {
    auto root = MarkupNode::parse("<r><x><k>deep</k></x><k>1</k><k>2</k></r>");
    ASSERT_TRUE(root);
    // "deep" comes earlier in the document but one level further down, so a search through all
    // descendants would return it instead of "1".
    EXPECT_EQ(root->child("k")->text, "1");
    // A node is not its own child: asking x for "x" finds nothing.
    EXPECT_FALSE(root->child("x")->child("x"));
    auto x = MarkupNode::parse("<r><x><k>deep</k></x></r>");
    EXPECT_FALSE(x->child("k"));
}

TEST(MarkupNode, ReadsInvalidUtf8AsReplacementCharacters) {
    auto root = MarkupNode::parse(std::string("<a><![CDATA[x\xFFy\xC3]]>z\xE2\x82</a>"));
    ASSERT_TRUE(root);
    // Three replacements (EF BF BD) for three faults: FF, which no UTF-8 text contains, C3, whose
    // second byte is missing, and E2 82, two bytes of a three-byte character that count as one
    // fault.
    EXPECT_EQ(root->text, "x\xEF\xBF\xBDy\xEF\xBF\xBDz\xEF\xBF\xBD");
    auto valid = MarkupNode::parse(std::string("<a>caf\xC3\xA9 \xF0\x9F\x98\x80</a>"));
    ASSERT_TRUE(valid);
    EXPECT_EQ(valid->text, "caf\xC3\xA9 \xF0\x9F\x98\x80");
}

TEST(MarkupNode, GivesNoneForWhatIsNotAWholeSafeDocument) {
    // Each entity holds ten of the one before: lol1 is ten "lol", lol2 a hundred, so lol9 would
    // expand to 10^9 copies, about 3 GB of text, from a body of a few hundred bytes.
    std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">";
    for (int i = 1; i < 10; ++i) {
        std::string previous = i == 1 ? "lol" : "lol" + std::to_string(i - 1);
        laughs += "<!ENTITY lol" + std::to_string(i) + " \"";
        for (int k = 0; k < 10; ++k) laughs += "&" + previous + ";";
        laughs += "\">";
    }
    laughs += "]><lolz>&lol9;</lolz>";
    std::string deep, deepEnd;
    // One level past the limit; Reads256Levels covers the limit itself, so the two together catch
    // a bound that is off by one.
    for (int i = 0; i < MarkupNode::maxDepth + 1; ++i) {
        deep += "<d>";
        deepEnd += "</d>";
    }
    struct Case {
        const char* name;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"empty", ""},
        {"not XML", "{\"error\": \"json\"}"},
        {"cut off in an element", "<Error><Code>NoSuch"},
        {"unclosed root", "<Error><Code>x</Code>"},
        {"two roots", "<a/><b/>"},
        {"entity bomb", laughs},
        {"plain doctype", "<!DOCTYPE a><a>x</a>"},
        {"external entity", "<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><a>&e;</a>"},
        {"undeclared entity", "<a>&nope;</a>"},
        {"257 levels", deep + deepEnd},
    };
    // The case name in the message tells which body was wrongly accepted, and EXPECT lets the
    // remaining cases run.
    for (const auto& c : cases) EXPECT_FALSE(MarkupNode::parse(c.body)) << c.name;
}

TEST(MarkupNode, Reads256Levels) {
    std::string deep, deepEnd;
    for (int i = 0; i < MarkupNode::maxDepth; ++i) {
        deep += "<d>";
        deepEnd += "</d>";
    }
    auto root = MarkupNode::parse(deep + "bottom" + deepEnd);
    ASSERT_TRUE(root);
    const MarkupNode* node = root.get();
    // The root counts as level 1, so a chain of maxDepth elements ends with depth equal to
    // maxDepth.
    int depth = 1;
    while (!node->children.empty()) {
        node = node->children[0].get();
        ++depth;
    }
    EXPECT_EQ(depth, MarkupNode::maxDepth);
    EXPECT_EQ(node->text, "bottom");
}

} // namespace
} // namespace vornhale
