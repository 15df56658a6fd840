/*
 * Checks the rules that turn a wanted name into one a storage accepts: cleaning, reserved names,
 * length, cutting to a limit, and validity of finished keys. Most tests are tables run in a loop,
 * with the input put into the failure trace in escaped form where it may hold unprintable bytes.
 * Two rule sets recur: a default-constructed one, which removes little, and the portable one,
 * which adds trims, removed characters and sequences, prefixes and reserved names. Small rule sets
 * built inside a test isolate a single setting.
 */
#include "storage/KeyNaming.hpp"

#include <gtest/gtest.h>

namespace vornhale {
namespace {

struct TextCase {
    std::string input;
    std::string expected;
};

// Makes control and non-ASCII bytes readable in failure messages: é in UTF-8 prints as \xc3\xa9.
std::string trace(const std::string& s) {
    std::string out;
    // With a signed char, a byte such as 0xc3 would widen to a negative int and print as a long
    // run of f digits instead of two.
    for (unsigned char c : s) {
        if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void expectCleaned(const KeyNaming& rules, const std::vector<TextCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE("clean(\"" + trace(c.input) + "\")");
        EXPECT_EQ(rules.clean(c.input), c.expected);
    }
}

KeyNaming plain() { return KeyNaming{}; }

TEST(KeyNamingTest, CleanUnderPortableRules) {
    // Trimming comes before the prefix check, so " ~$plan" gives "plan". Prefixes are taken off
    // repeatedly: "~$.~notes" loses "~$", then ".~". Sequences are removed in a single pass:
    // taking _vti_ out of "_v_vti_ti_" joins "_v" and "ti_" into a new _vti_, which stays. A name
    // with nothing left becomes the empty string, so callers have to expect that.
    expectCleaned(KeyNaming::portable(), {
                                             {"  report?.txt. ", "report.txt"},
                                             {"~$budget.xlsx", "budget.xlsx"},
                                             {" ~$plan", "plan"},
                                             {"~$.~notes", "notes"},
                                             {"a_vti_b", "ab"},
                                             {"...", ""},
                                             {"a/b", "ab"},
                                             {"..", ""},
                                             {".", ""},
                                             {"", ""},
                                             {"\"*:<>?\\|", ""},
                                             {" . . ", ""},
                                             {"x:y*z", "xyz"},
                                             // a sequence that a later removal brings together again stays
                                             {"_v_vti_ti_", "_vti_"},
                                             {"~~$$x", "~~$$x"}, // prefixes only at the start, never inside
                                             {"Résumé.docx", "Résumé.docx"},
                                             {"日本語のファイル", "日本語のファイル"},
                                             {"~$~$~$x", "x"},
                                         });
}

TEST(KeyNamingTest, CleanUnderPlainRulesDropsOnlySlashAndControls) {
    // The embedded NUL needs the constructor with a length, since a plain literal would end at
    // "a". The last literals are split before "b" because a hex escape would otherwise take it in
    // as another digit.
    expectCleaned(plain(), {
                               {"...", "..."},
                               {"a:b", "a:b"},
                               {"a/b", "ab"},
                               {"..", ""},
                               {"/./", ""}, // the slashes go first, then "." alone is refused
                               {std::string("a\0b", 3), "ab"},
                               {"a\tb\nc\x1f\x7f", "abc"},
                               {" x ", " x "},
                               // U+0080 to U+009F are kept: only C0 controls and DEL go
                               {"a\xc2\x80\xc2\x9f"
                                "b",
                                "a\xc2\x80\xc2\x9f"
                                "b"},
                           });
}

TEST(KeyNamingTest, DotResultsAreNeverReturned) {
    // "/./" loses its slashes and is then exactly "." - which is refused.
    EXPECT_EQ(plain().clean("/./"), "");
    // Losing the slash joins the two dots into "..", so the check for dot names has to follow the
    // removals. The control characters in the next case lead to the same result.
    EXPECT_EQ(plain().clean("./."), "");
    EXPECT_EQ(plain().clean("\x01..\x02"), "");
    EXPECT_EQ(plain().clean("..."), "...");
}

TEST(KeyNamingTest, CleanComposesBeforeAnyRule) {
    const std::string decomposed = "e\xcc\x81t\xc3\xa9"; // e + U+0301, then é
    const std::string composed = "\xc3\xa9t\xc3\xa9";
    EXPECT_EQ(plain().clean(decomposed), composed);
    EXPECT_EQ(KeyNaming::portable().clean(decomposed), KeyNaming::portable().clean(composed));

    // A removed scalar may sit in a decomposed form; composition happens first,
    // so the composed character survives while the lone mark would not match.
    KeyNaming noAcute;
    // If removal ran first, the lone U+0301 would go and the result would start with a bare "e".
    noAcute.removed = {U'\u0301'};
    EXPECT_EQ(noAcute.clean(decomposed), composed);
}

TEST(KeyNamingTest, PrefixesCompareWholeCharacters) {
    KeyNaming rules;
    // No single code point exists for a tilde with an acute, so composing leaves two. A comparison
    // by bytes or code points would strip the tilde and leave a stray accent at the front.
    rules.removedPrefixes = {"~"};
    // "~" followed by a combining acute is a different character: not removed.
    EXPECT_EQ(rules.clean("~\xcc\x81x"), "~\xcc\x81x");
    EXPECT_EQ(rules.clean("~~x"), "x");

    KeyNaming accented;
    accented.removedPrefixes = {"e\xcc\x81"}; // given decomposed, matches the composed form
    EXPECT_EQ(accented.clean("\xc3\xa9\xc3\xa9z"), "z");
}

TEST(KeyNamingTest, TrimsWorkOnScalars) {
    KeyNaming rules;
    rules.trimmedAtStart = {U'\u3000'};              // ideographic space
    // The end is trimmed until a scalar outside the set is met: here the emoji goes first, then
    // the no-break space before it, whatever their order in the set.
    rules.trimmedAtEnd = {U'\u00a0', U'\U0001F600'}; // no-break space, an emoji
    EXPECT_EQ(rules.clean("\xe3\x80\x80\xe3\x80\x80name\xc2\xa0\xf0\x9f\x98\x80"), "name");
}

struct ReservedCase {
    std::string name;
    bool reserved;
};

TEST(KeyNamingTest, ReservedUnderPortableRules) {
    // Device names are compared with the part before the first dot, ignoring case: "COM0.tar.gz"
    // has the stem COM0, while "x.CON" has the stem x and ".con" an empty one. Names such as .lock
    // are compared whole, so "a.lock" passes. Nothing is trimmed here: "CON " is not reserved
    // until cleaning has removed its space.
    const std::vector<ReservedCase> cases = {
        {"con", true},         {"Con.txt", true},
        {"COM0.tar.gz", true}, {"NUL", true},
        {"nul.txt", true},     {"LPT0", true},
        {"COM0", true},        {"lpt9.x", true},
        {".lock", true},       {"Desktop.INI", true},
        {"desktop.ini", true}, {"console", false},
        {"CON_1", false},      {"x.CON", false},
        {"lock", false},       {"a.lock", false},
        {".con", false},       {"COM10", false},
        {"", false},           {"CON ", false},
        {"x.lock", false},     {"D\xc3\x89SKTOP.INI", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KeyNaming::portable().isReserved(c.name), c.reserved);
    }
}

TEST(KeyNamingTest, ReservedComparesWithFullCaseMapping) {
    KeyNaming rules;
    rules.reservedStems = {"STRASSE"};
    rules.reservedNames = {"\xc3\xa9t\xc3\xa9"}; // "été"
    // The stem "straße" has six letters but upper-cases to the seven of STRASSE, so mapping one
    // character to one would miss it. The literal is split because "e" would be read as part of
    // the hex escape.
    EXPECT_TRUE(rules.isReserved("stra\xc3\x9f"
                                 "e.txt"));              // ß upper-cases to SS
    EXPECT_TRUE(rules.isReserved("\xc3\x89T\xc3\x89"));  // ÉTÉ
    EXPECT_TRUE(rules.isReserved("E\xcc\x81T\xc3\x89")); // decomposed É
    EXPECT_FALSE(rules.isReserved("ete"));
    EXPECT_FALSE(plain().isReserved("CON"));
}

TEST(KeyNamingTest, LengthCountsTheStoragesUnit) {
    KeyNaming utf16;
    utf16.unit = KeyNaming::Unit::utf16;
    EXPECT_EQ(plain().length("\xc3\xa9"), 2);
    EXPECT_EQ(utf16.length("\xc3\xa9"), 1);
    EXPECT_EQ(plain().length("\xf0\x9f\x98\x80"), 4);
    // A scalar above U+FFFF takes a surrogate pair, so the emoji counts as 2 here against 4 bytes
    // in UTF-8.
    EXPECT_EQ(utf16.length("\xf0\x9f\x98\x80"), 2);
    EXPECT_EQ(plain().length(""), 0);
}

// The limit is signed, so a caller's subtraction may go below zero; such a limit yields an empty
// prefix.
struct PrefixCase {
    std::string name;
    std::int64_t limit;
    KeyNaming::Unit unit;
    std::string expected;
};

TEST(KeyNamingTest, PrefixCutsOnlyBetweenWholeCharacters) {
    using U = KeyNaming::Unit;
    // Three emoji of 4 bytes and two joiners of 3 bytes make 18 bytes; in UTF-16 it is 3 × 2 + 2 =
    // 8 units.
    const std::string family =
        "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7"; // 18 bytes, 8 units
    const std::string flag = "\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa"; // two regional indicators: 8 bytes, 4 units
    // Stays decomposed in the result, as cutting does not compose. After "a" it needs 1 + 2 = 3
    // units, so a limit of 2 gives "a", although "ae" without the accent would fit.
    const std::string eAcute = "e\xcc\x81";                      // decomposed: 3 bytes, 2 units
    // A character that does not fit is dropped whole. "ab" plus the family takes 20 bytes, so a
    // limit of 19 falls back to "ab" instead of keeping the first one or two emoji. Likewise "a"
    // plus the flag takes 5 units, and a limit of 4 leaves "a", not half a flag.
    const std::vector<PrefixCase> cases = {
        {"abcd\xc3\xa9", 5, U::utf8Bytes, "abcd"},
        {"abcd\xc3\xa9", 5, U::utf16, "abcd\xc3\xa9"},
        {"abcd\xc3\xa9", 6, U::utf8Bytes, "abcd\xc3\xa9"},
        {"abc", 0, U::utf8Bytes, ""},
        {"abc", -1, U::utf16, ""},
        {"\xc3\xa9x", 1, U::utf8Bytes, ""},
        {"abc", 3, U::utf8Bytes, "abc"},
        {"abc", 100, U::utf8Bytes, "abc"},
        {"ab" + family + "c", 19, U::utf8Bytes, "ab"},
        {"ab" + family + "c", 20, U::utf8Bytes, "ab" + family},
        {"ab" + family + "c", 9, U::utf16, "ab"},
        {"ab" + family + "c", 10, U::utf16, "ab" + family},
        {"a" + flag + "b", 4, U::utf16, "a"},
        {"a" + flag + "b", 5, U::utf16, "a" + flag},
        {"a" + eAcute + "b", 3, U::utf8Bytes, "a"},
        {"a" + eAcute + "b", 2, U::utf16, "a"},
        {"a" + eAcute + "b", 3, U::utf16, "a" + eAcute},
        {"\xf0\x9f\x98\x80x", 1, U::utf16, ""}, // never half a surrogate pair
        {"\xf0\x9f\x98\x80x", 3, U::utf8Bytes, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(trace(c.name) + " limit " + std::to_string(c.limit));
        KeyNaming rules;
        rules.unit = c.unit;
        std::string cut = rules.prefix(c.name, c.limit);
        EXPECT_EQ(cut, c.expected);
        // The floor of 0 is for the case with limit -1, where the empty result has length 0.
        EXPECT_LE(rules.length(cut), std::max<std::int64_t>(c.limit, 0));
    }
}

struct UsableCase {
    std::string key;
    bool usable;
};

TEST(KeyNamingTest, UsableKeys) {
    // Each piece between slashes must be non-empty and neither "." nor "..", which rules out
    // leading, trailing and doubled slashes. Spaces are accepted, as is "...". The byte 0xff
    // cannot occur in UTF-8, so that key is refused as well.
    const std::vector<UsableCase> cases = {
        {"a/b", true},
        {"a/.b", true},
        {"a", true},
        {"...", true},
        {"a b/c ", true},
        {"", false},
        {"/a", false},
        {"a/", false},
        {"a//b", false},
        {"a/./b", false},
        {"a/../b", false},
        {"a\tb", false},
        {"a/b\x7f", false},
        {".", false},
        {"..", false},
        {"a/\xff", false}, // not text at all
        {"\xc3\xa9/\xe6\x97\xa5", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(trace(c.key));
        EXPECT_EQ(KeyNaming::isUsable(c.key), c.usable);
    }
}

TEST(KeyNamingTest, UsableSegments) {
    // A slash is not refused here: "a/b" passes. This check therefore does not tell whether a
    // string is a single piece; the caller has to split the key first.
    const std::vector<UsableCase> cases = {
        {"...", true}, {"a", true}, {"a/b", true},    {".", false},
        {"..", false}, {"", false}, {"a\x7f", false}, {"\x1f", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(trace(c.key));
        EXPECT_EQ(KeyNaming::isUsableSegment(c.key), c.usable);
    }
}

TEST(KeyNamingTest, BuiltInSets) {
    EXPECT_EQ(KeyNaming::windowsCharacters().size(), 8u);
    // The slash needs no place in this set, since cleaning drops it even under the default rules.
    EXPECT_FALSE(KeyNaming::windowsCharacters().contains(U'/'));
    EXPECT_EQ(KeyNaming::windowsDevices().size(), 24u);
    EXPECT_TRUE(KeyNaming::windowsDevices().contains("COM0"));
    EXPECT_TRUE(KeyNaming::windowsDevices().contains("LPT9"));
    const KeyNaming& p = KeyNaming::portable();
    EXPECT_EQ(p.maxNameLength, 64);
    EXPECT_EQ(p.maxKeyLength, 1024);
    EXPECT_EQ(p.removedPrefixes, (std::vector<std::string>{".~", "~$"}));
    // The same object is returned on each call, so comparing addresses holds.
    EXPECT_EQ(&p, &KeyNaming::portable());

    KeyNaming defaults;
    EXPECT_EQ(defaults.maxNameLength, 255);
    EXPECT_FALSE(defaults.maxKeyLength.has_value());
    EXPECT_NE(defaults, p);
    KeyNaming copy = p;
    EXPECT_EQ(copy, p);
    // The copy now differs from the portable rules in this one field, which shows that equality
    // takes the optional key limit into account.
    copy.maxKeyLength.reset();
    EXPECT_NE(copy, p);
}

} // namespace
} // namespace vornhale
