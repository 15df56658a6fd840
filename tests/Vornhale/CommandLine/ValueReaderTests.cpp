// The readers of typed values and the shell quoting of names, called directly.
#include <fstream>

#include <gtest/gtest.h>

#include "Vornhale/CommandLine/CommandLineInterface.hpp"
#include "Vornhale/CommandLine/TerminalOutput.hpp"
#include "support/TestSupport.hpp"

namespace vornhale::CommandLineInterface {
namespace {

// Checks small text functions against tables of inputs and exact results, without starting the
// program. The readers onOff, size and secret take the typed word and the name of the setting, and
// refuse a word by throwing a Failure whose message names the setting. Its usage flag is true for
// a mistyped value and false for a file that is too large to read. FAIL after each such call
// catches a reader that accepts the word.
TEST(ShellQuoting, KeepsPlainWordsAndQuotesWhatAShellWouldExpand) {
    // Quoting goes up in three steps: plain words stay bare, a space or @ brings double quotes,
    // and characters still special inside double quotes bring single quotes. An apostrophe within
    // single quotes closes them, is escaped, and opens them again.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"~/Photos", "~/Photos"},
        {"a-b_c.d:e", "a-b_c.d:e"},
        {"", ""},
        {"Fotos\xc3\xa9", "Fotos\xc3\xa9"},
        {"My Photos", "\"My Photos\""},
        {"ann@example.com", "\"ann@example.com\""},
        {"$(rm -rf ~)", "'$(rm -rf ~)'"},
        {"a`id`", "'a`id`'"},
        {"say \"hi\"", "'say \"hi\"'"},
        {"back\\slash", "'back\\slash'"},
        {"wow!", "'wow!'"},
        {"it's $HOME", "'it'\\''s $HOME'"},
    };
    for (const auto& [text, quoted] : cases) EXPECT_EQ(shellQuoted(text), quoted) << text;
}

TEST(Controls, ShowAsQuestionMarks) {
    // Only the control itself is replaced, so the printable rest of an escape sequence stays. A
    // two-byte control gives one mark, not two. The literals are split because c and d would
    // otherwise be read as further hex digits.
    EXPECT_EQ(withoutControls("a\x1b[2Jb\x07\x7f" "c\xc2\x9b" "d\xc3\xa9"), "a?[2Jb??c?d\xc3\xa9");
    EXPECT_EQ(withoutControls("\xff"), "?");
}

TEST(Widths, CountTerminalColumns) {
    // The width is neither bytes nor characters: two wide characters in six bytes take 4 columns,
    // and a letter with a combining mark takes 1.
    EXPECT_EQ(displayWidth("\xe6\x97\xa5\xe6\x9c\xac"), 4u);
    EXPECT_EQ(displayWidth("e\xcc\x81"), 1u);
    EXPECT_EQ(displayWidth("\xf0\x9f\x93\xb7"), 2u);
}

// A repeated option keeps its last value and a repeated flag counts once. An assignment splits at
// its first equals sign, so a=b=c gives a and b=c, while =x has no name and stays a word. After --
// everything is a word, even --no-wait and k=v.
TEST(Parse, SplitsWordsFlagsOptionsAndAssignments) {
    const Parsed parsed = parse({"a", "--no-wait", "--limit", "1", "--limit", "2", "--no-wait", "name=", "=x", "a=b=c",
                                 "-x", "--", "--no-wait", "k=v"},
                                {"--no-wait"}, {"--limit"}, true);
    EXPECT_EQ(parsed.words, (std::vector<std::string>{"a", "=x", "-x", "--no-wait", "k=v"}));
    EXPECT_EQ(parsed.flags, (std::set<std::string>{"--no-wait"}));
    EXPECT_EQ(parsed.options.at("--limit"), "2");
    EXPECT_EQ(parsed.assignments,
              (std::vector<std::pair<std::string, std::string>>{{"name", ""}, {"a", "b=c"}}));
}

TEST(OnOff, ReadsTheWordsOfBothAndRefusesOthers) {
    for (const std::string word : {"Yes", "ON", "1", "true"}) EXPECT_TRUE(onOff(word, "use"));
    for (const std::string word : {"no", "OFF", "0", "False"}) EXPECT_FALSE(onOff(word, "use"));
    // A near miss is refused, and the message repeats the word as typed, with its capitals.
    try {
        onOff("On!", "use");
        FAIL();
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.message, "use is on or off, not On!.");
        EXPECT_TRUE(failure.usage);
    }
}

// Units are powers of 1000, in either case and with or without a space: 1.5k is 1,500. A number
// without a unit counts bytes.
TEST(Size, ReadsDecimalUnitsAndRefusesTheRest) {
    EXPECT_EQ(size("50GB", "reserve"), 50'000'000'000);
    EXPECT_EQ(size("50 gb", "reserve"), 50'000'000'000);
    EXPECT_EQ(size("10 GB", "reserve"), 10'000'000'000);
    EXPECT_EQ(size("1.5k", "reserve"), 1'500);
    EXPECT_EQ(size("10", "reserve"), 10);
    EXPECT_EQ(size("0", "reserve"), 0);
    EXPECT_EQ(size("\xd9\xa3kb", "reserve"), 3'000); // Arabic-Indic three
    // Refused are a missing number, a sign, a second point, a binary unit and a lone point. The
    // last word is about 10^23 bytes, more than a signed 64-bit number can hold.
    for (const std::string word : {"GB", "-5GB", "1.2.3GB", "10GiB", "", ".", "99999999999TB"}) {
        try {
            size(word, "reserve");
            FAIL() << word;
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.message, "reserve is a size such as 50GB, not " + word + ".");
            EXPECT_TRUE(failure.usage);
        }
    }
}

TEST(Secret, FromAFileKeepsItExactlyAndRefusesWhatIsTooLarge) {
    testing::TempDir dir("vornhale-secret");
    // The unnamed stream closes at the end of the statement, so the content is on disk before
    // secret reads it. The final newline belongs to the secret.
    std::ofstream(dir / "key") << "s3cret\n";
    EXPECT_EQ(secret("@" + (dir / "key").string(), "password"), "s3cret\n");
    EXPECT_EQ(secret("plain", "password"), "plain");
    try {
        // /dev/zero has no end, so the reader must stop at a limit of its own rather than read to
        // the end of the file.
        secret("@/dev/zero", "password");
        FAIL();
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.message, "Could not read /dev/zero for password: File too large. Vornhale's sandbox keeps it "
                                   "out of most places; give it as - instead.");
        EXPECT_FALSE(failure.usage);
    }
    try {
        secret("@" + (dir / "missing").string(), "password");
        FAIL();
    } catch (const Failure& failure) {
        EXPECT_NE(failure.message.find("No such file or directory."), std::string::npos);
    }
}

} // namespace
} // namespace vornhale::CommandLineInterface
