/*
 * Checks GitIndex::parse and the lookups on its result from two sides. Repositories built by
 * makeRepo give indexes written by git itself, which are compared with the output of ls-files.
 * Buffers assembled by header, addEntry and addEntry4 reach lengths, counts and encodings that
 * have to be set byte by byte. These builders only append, so the header comes first and its count
 * is chosen by the test, independently of the entries that follow. Data that cannot be parsed must
 * give an empty optional, which is distinct from a valid index with no entries.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/config/GitIndex.hpp"
#include "platform/Files.hpp"
#include "support/GitRepo.hpp"
#include "support/TestSupport.hpp"

using namespace vornhale;
using vornhale::testing::TempDir;
namespace fs = std::filesystem;
namespace vt = vornhale::testing;
using vt::git;
using vt::haveGit;

namespace {

// What git itself lists, NUL-separated, in the order it gives.
std::vector<std::string> lsFiles(const fs::path& repo) {
    // The -z option also turns off git's quoting of unusual names, so non-ASCII paths arrive as
    // their raw bytes.
    const auto r = git(repo, "ls-files -z");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    std::vector<std::string> out;
    std::string::size_type from = 0;
    // Each name is ended by a NUL, not merely separated by one. For "a\0b\0" the NUL at 1 yields
    // "a" and moves from to 2, the NUL at 3 yields "b", and the search from 4 ends the loop.
    for (auto nul = r.output.find('\0'); nul != std::string::npos; nul = r.output.find('\0', from)) {
        out.push_back(r.output.substr(from, nul - from));
        from = nul + 1;
    }
    return out;
}

// Reads the big-endian version that follows the four signature bytes: 00 00 00 04 gives 4. The
// buffer must hold at least 8 bytes.
std::uint32_t indexVersion(const Bytes& b) {
    return (std::uint32_t(b[4]) << 24) | (std::uint32_t(b[5]) << 16) | (std::uint32_t(b[6]) << 8) | b[7];
}

// ASSERT macros leave the enclosing function with a plain return, so this helper has to be void.
// The commit gives later commands such as checkout and merge a base to work from.
void makeRepo(const fs::path& repo, const std::vector<std::string>& files) {
    ASSERT_EQ(git(repo, "init -q").exitCode, 0);
    for (const auto& f : files) vt::writeText(repo / f, "content of " + f + "\n");
    ASSERT_EQ(git(repo, "add -A").exitCode, 0);
    ASSERT_EQ(git(repo, "commit -q -m initial").exitCode, 0);
}

const std::vector<std::string> sampleFiles = {
    "README.md",
    "src/main.c",
    "src/util/strings.c",
    "docs/guide.txt",
    "a/b",
    "ab/c",
    "node_modules/left-pad/index.js",
    "deep/er/and/deeper/still/file.txt",
    "names with spaces/x y.txt",
};

// ---- synthetic index files, written field by field ----

void put32(Bytes& b, std::uint32_t v) {
    // Most significant byte first, as the index format stores its numbers: 0x00000102 is appended
    // as 00 00 01 02.
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(std::uint8_t(v >> shift));
}

// Builds the 12 bytes of signature, version and count, so the first entry starts at offset 12. The
// signature must have at least four characters.
Bytes header(std::uint32_t version, std::uint32_t count, const char* signature = "DIRC") {
    Bytes b(signature, signature + 4);
    put32(b, version);
    put32(b, count);
    return b;
}

// One entry of a version 2 or 3 index: 60 bytes of stat data and object name,
// the flags, optional extended flags, the name, then NUL padding to a multiple of 8.
void addEntry(Bytes& b, const std::string& name, bool extended = false, bool writeExtendedFlags = false) {
    // Padding is counted from the start of the entry, not of the buffer; after the 12-byte header
    // the two differ.
    const std::size_t start = b.size();
    b.insert(b.end(), 60, 0xAB);
    // 0x40 in the high byte of the flags is the extended bit. It is set independently of
    // writeExtendedFlags so that a test can claim extended flags without supplying them.
    b.push_back(extended ? 0x40 : 0x00);
    b.push_back(std::uint8_t(std::min<std::size_t>(name.size(), 0xfff)));
    if (writeExtendedFlags) b.insert(b.end(), {0x40, 0x00});
    b.insert(b.end(), name.begin(), name.end());
    const std::size_t length = b.size() - start;
    // Adds 1 to 8 NULs, never none, because the name needs a terminator. A 9-byte name makes 71
    // bytes and gets 1 NUL to reach 72; a 10-byte name makes 72 and gets 8 to reach 80.
    b.insert(b.end(), ((length + 8) & ~std::size_t(7)) - length, 0);
}

// One entry of a version 4 index: drop count as given (already encoded), new bytes, NUL.
void addEntry4(Bytes& b, const Bytes& encodedDrop, const std::string& suffix) {
    // The flags record a name length of 0 whatever the name is, so the parser has to find its end
    // by the NUL. Version 4 has no padding: the next entry starts right after that NUL.
    b.insert(b.end(), 60, 0xCD);
    b.insert(b.end(), {0x00, 0x00});
    b.insert(b.end(), encodedDrop.begin(), encodedDrop.end());
    b.insert(b.end(), suffix.begin(), suffix.end());
    b.push_back(0);
}

// A failed parse is recorded as a test failure and gives an empty list, so the empty optional is
// never dereferenced.
std::vector<std::string> pathsOf(const Bytes& b) {
    const auto index = GitIndex::parse(b);
    EXPECT_TRUE(index.has_value());
    return index ? index->paths() : std::vector<std::string>{};
}

} // namespace

// ---- indexes written by git ----

TEST(GitIndex, ReadsEveryVersionGitWrites) {
    VORNHALE_REQUIRE_PEER(haveGit(), "git");
    struct Case {
        std::string name;
        std::string prepare; // git commands run after the first commit
        std::uint32_t version;
    };
    // Skip-worktree lives in the extended flags, which version 2 cannot hold, so setting it makes
    // git write version 3. An index already at version 4 stays there. The sparse checkout sets the
    // same flag on the files outside src.
    const Case cases[] = {
        {"plain", "", 2},
        {"skip-worktree", "update-index --skip-worktree src/main.c docs/guide.txt", 3},
        {"sparse-checkout", "sparse-checkout set --no-cone '/src/'", 3},
        {"version 4", "update-index --index-version 4", 4},
        {"version 4 with skip-worktree", "update-index --index-version 4 && git update-index --skip-worktree a/b", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        makeRepo(dir.path(), sampleFiles);
        if (!c.prepare.empty()) {
            ASSERT_EQ(git(dir.path(), c.prepare).exitCode, 0);
        }
        const Bytes bytes = files::readFile(dir / ".git/index");
        // Makes sure that git really wrote the format this case is meant to cover.
        ASSERT_EQ(indexVersion(bytes), c.version);
        const auto index = GitIndex::parse(bytes);
        ASSERT_TRUE(index.has_value());
        // The order can be compared directly because the sample names are ASCII, where byte order
        // and composed order agree.
        EXPECT_EQ(index->paths(), lsFiles(dir.path()));
        EXPECT_TRUE(index->tracksAnything("src"));
        EXPECT_TRUE(index->tracksAnything("src/util"));
        EXPECT_TRUE(index->tracksAnything("node_modules"));
        EXPECT_TRUE(index->tracksAnything("names with spaces"));
        // "sr" is only the beginning of a folder name, and README.md is tracked as a file, not as
        // a folder.
        EXPECT_FALSE(index->tracksAnything("sr"));
        EXPECT_FALSE(index->tracksAnything("README.md"));
        EXPECT_FALSE(index->tracksAnything("build"));
    }
}

TEST(GitIndex, ListsEveryStageOfAConflict) {
    VORNHALE_REQUIRE_PEER(haveGit(), "git");
    TempDir dir;
    makeRepo(dir.path(), {"shared.txt", "other.txt"});
    ASSERT_EQ(git(dir.path(), "checkout -q -b side").exitCode, 0);
    vt::writeText(dir / "shared.txt", "side\n");
    ASSERT_EQ(git(dir.path(), "commit -q -am side").exitCode, 0);
    ASSERT_EQ(git(dir.path(), "checkout -q main").exitCode, 0);
    vt::writeText(dir / "shared.txt", "main\n");
    ASSERT_EQ(git(dir.path(), "commit -q -am main").exitCode, 0);
    // Both branches changed the same line of shared.txt, so the merge stops and leaves the
    // conflict in the index.
    EXPECT_NE(git(dir.path(), "merge -q side").exitCode, 0); // conflicts by design

    const auto index = GitIndex::parse(files::readFile(dir / ".git/index"));
    ASSERT_TRUE(index.has_value());
    const auto listed = lsFiles(dir.path());
    EXPECT_EQ(index->paths(), listed);
    // The base, our and their versions are separate entries with the same path, so paths() must
    // keep duplicates.
    EXPECT_EQ(std::count(listed.begin(), listed.end(), "shared.txt"), 3);
}

TEST(GitIndex, KeepsNamesAsGitRecordsThemAndOrdersByComposedForm) {
    VORNHALE_REQUIRE_PEER(haveGit(), "git");
    TempDir dir;
    const std::string decomposed = "Cafe\xCC\x81";  // "Café" with a combining accent
    const std::string composedName = "Caf\xC3\xA9"; // "Café" precomposed
    // The literal is split because a hex escape takes in every hex digit after it: the "c" of
    // "cher" would become part of \xBC.
    makeRepo(dir.path(), {decomposed + "/menu.txt", "Cafz/x.txt", "Caf/y.txt",
                          "B\xC3\xBC"
                          "cher/infra/main.tf"});
    const auto index = GitIndex::parse(files::readFile(dir / ".git/index"));
    ASSERT_TRUE(index.has_value());

    auto listed = lsFiles(dir.path());
    // Git lists by bytes and paths() by composed form, so both are sorted alike here to compare
    // the names alone.
    std::vector<std::string> sortedListed = listed, sortedPaths = index->paths();
    std::sort(sortedListed.begin(), sortedListed.end());
    std::sort(sortedPaths.begin(), sortedPaths.end());
    EXPECT_EQ(sortedPaths, sortedListed);
    // By bytes the decomposed name sorts before "Cafz"; composed, "é" (U+00E9) sorts after "z".
    EXPECT_EQ(index->paths(), (std::vector<std::string>{"B\xC3\xBC"
                                                        "cher/infra/main.tf",
                                                        "Caf/y.txt", "Cafz/x.txt", decomposed + "/menu.txt"}));
    EXPECT_TRUE(index->tracksAnything(decomposed));
    // The index holds the decomposed spelling, yet the composed one must find it as well.
    EXPECT_TRUE(index->tracksAnything(composedName));
    EXPECT_TRUE(index->tracksAnything("B\xC3\xBC"
                                      "cher/infra"));
    // These letters are a byte prefix of the decomposed folder name, but the accent that follows
    // makes it another name.
    EXPECT_FALSE(index->tracksAnything("Cafe"));
}

TEST(GitIndex, TruncatedAndForeignFilesAreAbsent) {
    VORNHALE_REQUIRE_PEER(haveGit(), "git");
    for (const std::string version : {"2", "3", "4"}) {
        SCOPED_TRACE("version " + version);
        TempDir dir;
        makeRepo(dir.path(), sampleFiles);
        ASSERT_EQ(git(dir.path(), "update-index --index-version " + version).exitCode, 0);
        const Bytes bytes = files::readFile(dir / ".git/index");
        ASSERT_TRUE(GitIndex::parse(bytes).has_value());
        // Cut inside the last entry's name: the header still promises every entry.
        const auto lastName = sampleFiles.back();
        // The name is stored whole even in version 4, since the entry before it, docs/guide.txt,
        // shares no first letter with it. A sample sorting just before it and starting with "n"
        // would shorten the stored bytes, and the search would fail.
        const auto at = std::search(bytes.begin(), bytes.end(), lastName.begin(), lastName.end());
        ASSERT_NE(at, bytes.end());
        // The cuts fall three bytes into the name, inside the second entry's fixed fields (100),
        // right after the header (12), one byte short of a header (11) and at nothing at all (0).
        for (const std::size_t keep : {std::size_t(at - bytes.begin()) + 3, std::size_t(100), std::size_t(12),
                                       std::size_t(11), std::size_t(0)}) {
            EXPECT_FALSE(GitIndex::parse(Bytes(bytes.begin(), bytes.begin() + keep)).has_value()) << keep;
        }
    }
    TempDir dir;
    makeRepo(dir.path(), {"one.txt"});
    // Other files of a repository are not indexes.
    for (const char* foreign : {".git/HEAD", ".git/config", ".git/description"})
        EXPECT_FALSE(GitIndex::parse(files::readFile(dir / foreign)).has_value()) << foreign;
}

// ---- the format, field by field ----

TEST(GitIndex, HeaderChecks) {
    EXPECT_FALSE(GitIndex::parse(Bytes(11, 0)).has_value());
    // Apart from the missing byte this header is valid, so only its length can be the reason for
    // refusal.
    Bytes eleven = header(2, 0);
    eleven.pop_back();
    EXPECT_FALSE(GitIndex::parse(eleven).has_value());

    // The header alone is enough: a count of 0 is a valid index, and no checksum is required after
    // the entries.
    const auto empty = GitIndex::parse(header(2, 0));
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->paths().empty());
    for (const char* folder : {"", "a", "src/x"}) EXPECT_FALSE(empty->tracksAnything(folder)) << folder;

    for (const char* signature : {"DIRD", "dirc", "PACK"}) EXPECT_FALSE(GitIndex::parse(header(2, 0, signature)));
    // 0x02000000 is 2 with its bytes reversed, so reading the version in the wrong byte order
    // would accept it.
    for (std::uint32_t version : {0u, 1u, 5u, 0x02000000u})
        EXPECT_FALSE(GitIndex::parse(header(version, 0))) << version;
    for (std::uint32_t version : {2u, 3u, 4u}) EXPECT_TRUE(GitIndex::parse(header(version, 0))) << version;
}

TEST(GitIndex, CountBeyondTheDataIsAbsentAtOnce) {
    // Two sound entries under a header that promises three.
    Bytes b = header(2, 3);
    addEntry(b, "a.txt");
    addEntry(b, "b.txt");
    EXPECT_FALSE(GitIndex::parse(b).has_value());

    // A count of four thousand million in a small file must not reserve room for it.
    for (std::uint32_t version : {2u, 3u, 4u}) {
        Bytes huge = header(version, 0xFFFFFFFFu);
        if (version == 4)
            addEntry4(huge, {0x00}, "a.txt");
        else
            addEntry(huge, "a.txt");
        // Zeros can pass for entries with empty names, 64 bytes each in all three versions, so
        // these 4096 bytes could yield 64 more entries before the data runs out, still far below
        // the count.
        huge.insert(huge.end(), 4096, 0);
        EXPECT_FALSE(GitIndex::parse(huge).has_value()) << version;
    }
}

TEST(GitIndex, EntryLengthsAndPadding) {
    // Names of 8, 9 and 10 bytes take 72, 72 and 80 bytes; a following entry is found only at the right place.
    for (const std::string first : {"12345678", "123456789", "1234567890", "", "x"}) {
        Bytes b = header(2, 2);
        addEntry(b, first);
        const std::size_t firstLength = b.size() - 12;
        addEntry(b, "next");
        const std::size_t expectedLength = first.size() == 10 ? 80 : first.size() >= 8 ? 72 : 64;
        EXPECT_EQ(firstLength, expectedLength) << first;
        // paths() returns sorted names, not the stored order: "x" is written before "next" but
        // listed after it.
        std::vector<std::string> expected = {first, "next"};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(pathsOf(b), expected) << first;
    }
    // A name without its NUL at the end of the data, or beginning exactly at the end.
    Bytes noNul = header(2, 1);
    // These 62 bytes stand for the stat data, object name and flags, so the name would begin at
    // offset 74.
    noNul.insert(noNul.end(), 62, 0x11);
    noNul[12 + 60] = 0;
    noNul.insert(noNul.end(), {'a', 'b'});
    EXPECT_FALSE(GitIndex::parse(noNul).has_value());
    noNul.resize(12 + 62);
    EXPECT_FALSE(GitIndex::parse(noNul).has_value());
    noNul.push_back(0);
    // The low flags byte still says 17 (0x11), yet the NUL alone ends the name. The entry is 63
    // bytes long, so padding missing after the last name is accepted.
    EXPECT_EQ(pathsOf(noNul), std::vector<std::string>{""});
}

TEST(GitIndex, ExtendedFlagMovesTheNameOnlyFromVersion3) {
    // Version 2 ignores the bit: the name starts at 62.
    Bytes v2 = header(2, 1);
    addEntry(v2, "src/a.c", /*extended=*/true);
    EXPECT_EQ(pathsOf(v2), std::vector<std::string>{"src/a.c"});

    // Version 3: two more bytes of extended flags before the name.
    Bytes v3 = header(3, 2);
    addEntry(v3, "src/a.c", /*extended=*/true, /*writeExtendedFlags=*/true);
    // The extended bit counts for each entry by itself: this one lacks it, so its name starts at
    // 62 again.
    addEntry(v3, "src/b.c");
    EXPECT_EQ(pathsOf(v3), (std::vector<std::string>{"src/a.c", "src/b.c"}));

    // The version 2 bytes read as version 3 put the name two bytes later.
    Bytes v2as3 = v2;
    // Byte 7 is the low byte of the version. The set extended bit now makes the parser skip "sr"
    // as if it were extended flags.
    v2as3[7] = 3;
    EXPECT_EQ(pathsOf(v2as3), std::vector<std::string>{"c/a.c"});
}

TEST(GitIndex, Version4PrefixCompression) {
    Bytes b = header(4, 3);
    addEntry4(b, {0x00}, "src/a.c");
    // The drop count removes bytes from the end of the previous name: "src/a.c" less 3 is "src/",
    // giving "src/b.h". The next entry drops all 7 and starts afresh with "lib/x".
    addEntry4(b, {0x03}, "b.h");
    addEntry4(b, {0x07}, "lib/x");
    EXPECT_EQ(pathsOf(b), (std::vector<std::string>{"lib/x", "src/a.c", "src/b.h"}));

    Bytes firstDrops = header(4, 1);
    // The first entry has no previous name, so there is nothing to drop even one byte from.
    addEntry4(firstDrops, {0x01}, "a");
    EXPECT_FALSE(GitIndex::parse(firstDrops).has_value());

    Bytes tooMuch = header(4, 2);
    addEntry4(tooMuch, {0x00}, "abc");
    addEntry4(tooMuch, {0x04}, "d");
    EXPECT_FALSE(GitIndex::parse(tooMuch).has_value());

    // 0x80 0x00 is 128 in git's offset encoding, not 0.
    const std::string longName(130, 'n');
    Bytes twoBytes = header(4, 2);
    addEntry4(twoBytes, {0x00}, longName);
    // Each continuation adds one before shifting: (0 + 1) * 128 + 0 = 128. Of the 130 letters 2
    // remain, hence "nntail"; read as 0, the whole name would be kept.
    addEntry4(twoBytes, {0x80, 0x00}, "tail");
    EXPECT_EQ(pathsOf(twoBytes), (std::vector<std::string>{longName, "nntail"}));

    // A drop count whose continuation runs off the data.
    Bytes cut = header(4, 1);
    cut.insert(cut.end(), 62, 0);
    // The high bit of each byte announces another one, so the number has no last byte.
    cut.insert(cut.end(), {0x80, 0x80, 0x81});
    EXPECT_FALSE(GitIndex::parse(cut).has_value());

    // One that no longer fits in 63 bits.
    Bytes overlong = header(4, 1);
    overlong.insert(overlong.end(), 62, 0);
    // Ten continued bytes and the final 0x7F carry 7 bits each, 77 in all. A name, its NUL and
    // more data follow, so the input does not end within the number.
    overlong.insert(overlong.end(), 10, 0xFF);
    overlong.insert(overlong.end(), {0x7F, 'a', 0});
    overlong.insert(overlong.end(), 64, 0);
    EXPECT_FALSE(GitIndex::parse(overlong).has_value());
}

TEST(GitIndex, TrailingBytesInvalidUtf8AndDisorder) {
    Bytes b = header(2, 3);
    addEntry(b, "zeta/last");
    addEntry(b, "bad\xFF/name");
    addEntry(b, "alpha/first");
    const std::string garbage = "TREE not really an extension \x01\x02\x03";
    b.insert(b.end(), garbage.begin(), garbage.end());
    const auto index = GitIndex::parse(b);
    ASSERT_TRUE(index.has_value());
    // Each 0xFF byte that is not valid UTF-8 becomes U+FFFD (EF BF BD), and the entries are sorted
    // although they were stored out of order. The bytes after the third entry do not affect the
    // result.
    EXPECT_EQ(index->paths(), (std::vector<std::string>{"alpha/first", "bad\xEF\xBF\xBD/name", "zeta/last"}));
    EXPECT_TRUE(index->tracksAnything("zeta"));
    // Lookups work on the repaired name, the same spelling that paths() returns.
    EXPECT_TRUE(index->tracksAnything("bad\xEF\xBF\xBD"));
}

TEST(GitIndex, LookupNeedsAWholeFolderName) {
    Bytes b = header(2, 2);
    addEntry(b, "a/b");
    addEntry(b, "ab/c");
    const auto index = GitIndex::parse(b);
    ASSERT_TRUE(index.has_value());
    struct Case {
        const char* folder;
        bool tracked;
    };
    // "a" must match through "a/b" and "ab" through "ab/c", without one standing in for the other.
    // Full file paths are not folders, and the empty name counts as untracked although entries
    // exist.
    for (const Case c : {Case{"a", true}, Case{"ab", true}, Case{"a/b", false}, Case{"", false}, Case{"b", false},
                         Case{"ab/c", false}, Case{"0", false}})
        EXPECT_EQ(index->tracksAnything(c.folder), c.tracked) << c.folder;
}
