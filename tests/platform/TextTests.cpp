#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Regex.hpp"
#include "platform/Text.hpp"

using namespace vornhale;

TEST(Text, FoldComposesThenLowersWithFullMapping) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"ABC", "abc"},
        {"Cafe\xCC\x81", "caf\xC3\xA9"}, // decomposed é composes
        {"CAF\xC3\x89", "caf\xC3\xA9"},  // É lowers
        {"STRASSE", "strasse"},
        {"\xC4\xB0", "i\xCC\x87"},                // İ lowers to i + combining dot (full mapping, no Turkish locale)
        {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"}, // ΣΑ
    };
    for (const auto& c : cases) EXPECT_EQ(text::fold(c.in), c.out) << c.in;
}

TEST(Text, UpperUsesTheFullMappingWithoutALocale) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"abc-1.txt", "ABC-1.TXT"},
        {"gro\xC3\x9F", "GROSS"},                 // ß grows to SS
        {"i", "I"},                               // no Turkish dotted capital
        {"caf\xC3\xA9", "CAF\xC3\x89"},           // é
        {"\xCF\x83\xCF\x82", "\xCE\xA3\xCE\xA3"}, // σς: both sigmas
        {"\xEF\xAC\x81", "FI"},                   // the ﬁ ligature
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(text::upper(c.in), c.out) << c.in;
}

TEST(Text, Utf8Validity) {
    EXPECT_TRUE(text::isValidUtf8("plain"));
    EXPECT_TRUE(text::isValidUtf8("\xE2\x82\xAC"));
    EXPECT_FALSE(text::isValidUtf8("\xC3"));
    EXPECT_FALSE(text::isValidUtf8("\xFF"));
    EXPECT_FALSE(text::isValidUtf8("\xED\xA0\x80")); // surrogate
}

TEST(Text, GraphemesKeepClustersWhole) {
    // e + combining acute, a family emoji joined by ZWJ, a flag pair.
    std::string s = "e\xCC\x81"
                    "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9"
                    "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA"
                    "x";
    auto g = text::graphemes(s);
    ASSERT_EQ(g.size(), 4u);
    EXPECT_EQ(g[0], "e\xCC\x81");
    EXPECT_EQ(g[3], "x");
    EXPECT_EQ(text::utf16Length("\xF0\x9F\x98\x80"
                                "a"),
              3u);
}

TEST(Text, GraphemesOfManyTextsOnSeveralThreadsAtOnce) {
    // Each thread's texts in turn, a text after a longer one and an empty one among them.
    const std::vector<std::pair<std::string, std::vector<std::size_t>>> cases = {
        {"e\xCC\x81x", {0, 3, 4}},
        {"", {0}},
        {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\xF0\x9F\x87\xA9", {0, 8, 12}},
        {"ab", {0, 1, 2}},
        {"\xE2\x80\x93", {0, 3}},
    };
    std::atomic<int> wrong = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < 200; ++round)
                for (const auto& [text, bounds] : cases)
                    if (text::graphemeBoundaries(text) != bounds) ++wrong;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, 0);
}

TEST(Regex, CaseInsensitiveDotAllAndSharedAcrossCalls) {
    auto r = Regex::compile("a.*z", {.caseInsensitive = true, .dotMatchesAll = true});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->matches("A\nZ"));
    EXPECT_FALSE(r->matches("A\nZb"));
    EXPECT_TRUE(r->find("xxA\nZb"));
    auto plain = Regex::compile("a.*z");
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->matches("a\nz"));
    EXPECT_FALSE(Regex::compile("(unclosed").has_value());
}
