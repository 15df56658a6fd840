#include "core/config/GlobMatcher.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/config/Classifier.hpp"
#include "platform/Regex.hpp"

namespace vornhale {
namespace {

// The expression a pattern has always been matched by, for comparison.
bool expressionMatches(const std::string& pattern, const std::string& path) {
    const auto regex = Regex::compile(GlobPattern::translate(pattern), {.caseInsensitive = true, .dotMatchesAll = true});
    return regex && regex->matches(path);
}

bool ascii(const std::string& text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

bool judgeable(const std::string& path) { return ascii(path) && path.find('\r') == std::string::npos; }

// Characters whose case folding is not ASCII's, or that take two code units, or break lines.
const std::vector<std::string> unusual{"ä",  "Ä",  "ß",      "ẞ", "ſ" /* long s folds to s */,
                                       "\u212A" /* Kelvin sign folds to k */, "İ", "ı", "ﬀ", "ﬁ",
                                       "Σ",  "ς",  "σ",      "😀", "\n",  "\r\n", "\r", "\t", std::string(1, '\0'),
                                       "\x0B", "\xC3", "e\u0301" /* decomposed é */, "é"};

// Patterns and paths built from one alphabet, paths often made from a pattern so that many match.
class Samples {
public:
    explicit Samples(unsigned seed) : random_(seed) {}

    std::string pattern() {
        std::string out;
        const int length = pick(1, 9);
        for (int i = 0; i < length; ++i) {
            switch (pick(0, 12)) {
            case 0: out += "*"; break;
            case 1: out += "**"; break;
            case 2: out += "?"; break;
            case 3: out += "/"; break;
            case 4: out += "**/"; break;
            case 5: out += pickOf(unusual); break;
            case 6: out += pickOf(std::vector<std::string>{".", "-", "_", " ", "(", "[", "\\", "$", "^", "|", "+", "{"}); break;
            default: out += letter(); break;
            }
        }
        if (pick(0, 5) == 0) out = " " + out + "\t";
        return out;
    }

    // A path the pattern might match: its wildcards filled in, its case changed here and there.
    std::string pathFor(const std::string& pattern) {
        std::string out;
        if (pick(0, 2) == 0) out += name() + "/";
        for (std::size_t i = 0; i < pattern.size(); ++i) {
            const char c = pattern[i];
            if (c == '*' || c == '?') {
                const int parts = c == '?' ? 1 : pick(0, 3);
                for (int p = 0; p < parts; ++p) out += pick(0, 6) == 0 ? std::string("/") : atom();
            } else if (c == ' ' || c == '\t') {
                if (i != 0 && i + 1 != pattern.size()) out += c;
            } else if (c >= 'a' && c <= 'z' && pick(0, 1) == 0) {
                out += char(c - 'a' + 'A');
            } else if (c >= 'A' && c <= 'Z' && pick(0, 1) == 0) {
                out += char(c - 'A' + 'a');
            } else {
                out += c;
            }
        }
        if (pick(0, 2) == 0) out += "/" + name();
        if (pick(0, 4) == 0) out.insert(std::size_t(pick(0, int(out.size()))), atom());
        return out;
    }

    std::string path() {
        std::string out = name();
        for (int n = pick(0, 3); n > 0; --n) out += "/" + name();
        return out;
    }

private:
    int pick(int least, int most) { return std::uniform_int_distribution<int>(least, most)(random_); }
    template <typename T> const T& pickOf(const std::vector<T>& from) {
        return from[std::size_t(pick(0, int(from.size()) - 1))];
    }
    std::string letter() { return std::string(1, "abcKSsxyz.AB09"[pick(0, 13)]); }
    std::string atom() { return pick(0, 4) == 0 ? pickOf(unusual) : letter(); }
    std::string name() {
        std::string out;
        for (int n = pick(1, 4); n > 0; --n) out += atom();
        return out;
    }

    std::mt19937 random_;
};

struct MatchCase {
    std::string pattern;
    std::string path;
};

void PrintTo(const MatchCase& c, std::ostream* os) { *os << "\"" << c.pattern << "\" on \"" << c.path << "\""; }

class GlobAgainstExpression : public ::testing::TestWithParam<MatchCase> {};

// Chosen cases: wildcards at the ends, names below a match, the unanchored starts, and the
// characters whose matching is Unicode's rather than ASCII's.
TEST_P(GlobAgainstExpression, AnswersAsTheExpression) {
    const auto& [pattern, path] = GetParam();
    EXPECT_EQ(GlobPattern(pattern).matches(path), expressionMatches(pattern, path));
}

INSTANTIATE_TEST_SUITE_P(
    Chosen, GlobAgainstExpression,
    ::testing::Values(MatchCase{"*.psd", "a/b/c.PSD"}, MatchCase{"*.psd", "c.psd/inner"}, MatchCase{"*.psd", "c.psdx"},
                      MatchCase{"/build", "src/build"}, MatchCase{"/build", "build/x"}, MatchCase{"build/", "build/x"},
                      MatchCase{"build/", "build"}, MatchCase{"**/cache", "mycache"}, MatchCase{"a/**/b", "a/b"},
                      MatchCase{"a/**/b", "a/x/y/b"}, MatchCase{"a/**b", "a/x/yb"}, MatchCase{"***", "a/b"},
                      MatchCase{"*/", "a/b"}, MatchCase{"?", "/"}, MatchCase{"?", "a/"}, MatchCase{"", ""},
                      MatchCase{"", "a"}, MatchCase{"/", "a"}, MatchCase{"//", "/a"}, MatchCase{"  ", "x"},
                      MatchCase{"a*b*c", "aXbYc/d"}, MatchCase{"a*b*c", "abc/abd"}, MatchCase{"x/*", "x/"},
                      MatchCase{"x/*", "x//y"}, MatchCase{"*", ""}, MatchCase{"**", ""},
                      MatchCase{"name", "name\n"}, MatchCase{"a?b", "a\nb"}, MatchCase{"a?b", "a\r\nb"},
                      MatchCase{"a**b", "a\r\nb"}, MatchCase{"a**\nb", "a\r\nb"}, MatchCase{"a**\rb", "a\r\nb"},
                      MatchCase{"/private/**", "private/a\r\nb"}, MatchCase{"k", "\u212A"}, MatchCase{"*k", "x\u212A"},
                      MatchCase{"s", "ſ"}, MatchCase{"ss", "ß"}, MatchCase{"ß", "SS"}, MatchCase{"ff", "ﬀ"},
                      MatchCase{"i", "İ"}, MatchCase{"I", "ı"}, MatchCase{"ÄRGER", "ärger"}, MatchCase{"a", "ä"},
                      MatchCase{"?", "😀"}, MatchCase{"??", "😀"}, MatchCase{"*.txt", "\xC3.txt"},
                      MatchCase{std::string("a\0b", 3), std::string("A\0B", 3)}, MatchCase{"a b", "A B"},
                      MatchCase{"(x)+[y]", "(X)+[Y]"}, MatchCase{"$x^|{2}", "$X^|{2}"}, MatchCase{"a\\b", "A\\B"}));

// Many patterns against many paths, most near the pattern: the same answer as the expression
// each time, and an answer of the matcher's own for every ASCII path of an ASCII pattern.
TEST(GlobMatcher, AnswersAsTheExpressionOnManyPatternsAndPaths) {
    Samples samples(20261220);
    int compared = 0;
    int matched = 0;
    int direct = 0;
    for (int p = 0; p < 300; ++p) {
        const std::string pattern = samples.pattern();
        const GlobPattern glob(pattern);
        ASSERT_TRUE(glob.regex.has_value()) << pattern;
        EXPECT_EQ(glob.direct != nullptr, ascii(pattern)) << pattern;
        for (int n = 0; n < 60; ++n) {
            const std::string path = n % 3 == 0 ? samples.path() : samples.pathFor(pattern);
            const bool expected = expressionMatches(pattern, path);
            ASSERT_EQ(glob.matches(path), expected) << "\"" << pattern << "\" on \"" << path << "\"";
            ++compared;
            matched += expected;
            if (glob.direct) {
                const auto answer = glob.direct->matches(path);
                EXPECT_EQ(answer.has_value(), judgeable(path)) << path;
                direct += answer.has_value();
            }
        }
    }
    // The samples must exercise both answers and both ways of reaching them.
    EXPECT_GT(matched, compared / 5);
    EXPECT_LT(matched, compared * 4 / 5);
    EXPECT_GT(direct, compared / 4);
    EXPECT_LT(direct, compared);
}

TEST(GlobMatcher, PiecesOfAPattern) {
    using Kind = GlobPieces::Kind;
    const GlobPieces read = GlobPieces::of(" /a**/?*b** ");
    EXPECT_TRUE(read.anchored);
    const std::vector<GlobPieces::Piece> pieces{{Kind::character, 'a'}, {Kind::anything}, {Kind::oneInName},
                                                {Kind::anyInName},      {Kind::character, 'b'}, {Kind::anything}};
    EXPECT_EQ(read.pieces, pieces);
    EXPECT_FALSE(GlobPieces::of("x.c").anchored);
    EXPECT_TRUE(GlobPieces::of("\t\t").pieces.empty());
}

TEST(GlobMatcher, LeavesWhatItCannotJudgeToTheExpression) {
    EXPECT_FALSE(GlobMatcher::of(GlobPieces::of("ärger")).has_value());
    EXPECT_FALSE(GlobMatcher::of(GlobPieces::of(std::string(64, 'a'))).has_value());
    const auto longest = GlobMatcher::of(GlobPieces::of(std::string(63, 'a')));
    ASSERT_TRUE(longest.has_value());
    EXPECT_EQ(longest->matches(std::string(63, 'A')), true);
    EXPECT_EQ(longest->matches(std::string(62, 'a')), false);
    EXPECT_EQ(longest->matches("x/" + std::string(63, 'a') + "/y"), true);

    const auto matcher = GlobMatcher::of(GlobPieces::of("*.psd"));
    ASSERT_TRUE(matcher.has_value());
    EXPECT_EQ(matcher->matches("art/a.PSD"), true);
    EXPECT_EQ(matcher->matches("art/a.psb"), false);
    EXPECT_EQ(matcher->matches("ärt/a.psd"), std::nullopt);
    EXPECT_EQ(matcher->matches("a\r.psd"), std::nullopt);
    // A long pattern still matches through the expression.
    const std::string many = std::string(40, 'a') + "*" + std::string(40, 'b');
    EXPECT_EQ(GlobPattern(many).direct, nullptr);
    EXPECT_TRUE(GlobPattern(many).matches("x/" + std::string(40, 'A') + "zz" + std::string(40, 'b')));
}

} // namespace
} // namespace vornhale
