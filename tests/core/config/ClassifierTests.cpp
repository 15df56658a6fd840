/*
 * Pins how a path and a size become a FileClass, mostly through tables of literal rows run by
 * parameterised tests. Rules are tried in a fixed order and the first that accepts decides, with
 * document as the result when none does, so many rows exist to show which of two fitting rules
 * wins. Later tables cover files with several names, a kind already known from content, and the
 * recognition of content from its first bytes. The glob patterns of folder rules and the raw
 * numbers of the classes are tested on their own.
 */
#include "core/config/Classifier.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vornhale {
namespace {

constexpr std::int64_t MiB = 1 << 20;
// 64 bits wide because a row uses 2 * GiB, which is 2147483648 and one more than a signed 32-bit
// integer can hold.
constexpr std::int64_t GiB = std::int64_t{1} << 30;

struct KindCase {
    std::string path;
    std::int64_t size;
    FileClass kind;
};

// GoogleTest finds this overload through the argument's namespace and uses it to describe a
// failing row; without it the struct would be printed as raw bytes.
void PrintTo(const KindCase& c, std::ostream* os) { *os << "\"" << c.path << "\" " << c.size; }

class KindOfPath : public ::testing::TestWithParam<KindCase> {};

TEST_P(KindOfPath, Classifies) {
    // Compared as text, so a failure shows the names of both classes.
    EXPECT_EQ(toString(Classifier::classify(GetParam().path, GetParam().size)), toString(GetParam().kind));
}

using K = FileClass;

// Slashes alone give no components, so no rule accepts and the default class remains.
INSTANTIATE_TEST_SUITE_P(NoComponents, KindOfPath,
                         ::testing::Values(KindCase{"", 0, K::document}, KindCase{"/", 0, K::document},
                                           KindCase{"//", 0, K::document}));

// These names are matched with case: .ds_store is a document, and thumbs.db falls through to the
// database rule like any .db file. A system folder counts only as the first component, after empty
// ones are dropped, so "/.Trashes//501/x" is system and "a/.Trashes/x" is not.
INSTANTIATE_TEST_SUITE_P(
    System, KindOfPath,
    ::testing::Values(KindCase{".DS_Store", 6, K::system}, KindCase{"a/b/.DS_Store", 6, K::system},
                      KindCase{"Photos/Icon\r", 0, K::system}, KindCase{"x/Thumbs.db", 10, K::system},
                      KindCase{"x/desktop.ini", 10, K::system}, KindCase{"docs/._report.pdf", 4096, K::system},
                      KindCase{".Trashes/501/x", 10, K::system}, KindCase{"/.Trashes//501/x", 10, K::system},
                      KindCase{".fseventsd", 1, K::system}, KindCase{"a/.Trashes/x", 10, K::document},
                      KindCase{".ds_store", 6, K::document}, KindCase{"thumbs.db", 10, K::database}));

// The temporary rule stands before the database and metadata rules, so data.db-wal never reaches
// the former. For the same reason it has to decline yarn.lock and Cargo.lock itself, or they would
// end as transient like app.lock. Size plays no part: a .part file of 1 GiB is still transient.
INSTANTIATE_TEST_SUITE_P(
    Temporary, KindOfPath,
    ::testing::Values(KindCase{"notes/~$report.docx", 100, K::transient}, KindCase{"x/.#file.txt", 1, K::transient},
                      KindCase{"app.lock", 1, K::transient}, KindCase{"yarn.lock", 1, K::repoMeta},
                      KindCase{"rust/Cargo.lock", 1, K::repoMeta}, KindCase{"data.db-wal", 1, K::transient},
                      KindCase{"data.sqlite-shm", 1, K::transient}, KindCase{"x.sqlite-journal", 1, K::transient},
                      KindCase{"big.duckdb.wal", 1, K::transient}, KindCase{"dl/movie.mkv.part", GiB, K::transient},
                      KindCase{"file.crdownload", 1, K::transient}, KindCase{".vimrc.swp", 1, K::transient},
                      KindCase{"x.!ut", 1, K::transient}, KindCase{"SERVER.PID", 1, K::transient}));

// Whole names such as LOCK are matched with case, so lock and leveldb/log stay documents.
// Extensions ignore case, as pw.KDBX shows.
INSTANTIATE_TEST_SUITE_P(
    Databases, KindOfPath,
    ::testing::Values(KindCase{"db/LOCK", 0, K::database}, KindCase{"lock", 0, K::document},
                      KindCase{"leveldb/CURRENT", 16, K::database}, KindCase{"leveldb/LOG.old", 16, K::database},
                      KindCase{"leveldb/log", 16, K::document}, KindCase{"MANIFEST-000005", 16, K::database},
                      KindCase{"Library/Mail.sqlite", 1, K::database}, KindCase{"pw.KDBX", 1, K::database},
                      KindCase{"Model.storedata", 1, K::database}));

INSTANTIATE_TEST_SUITE_P(
    Metadata, KindOfPath,
    ::testing::Values(
        KindCase{"proj/.git/config", 100, K::repoMeta}, KindCase{"proj/.git/HEAD", 100, K::repoMeta},
        KindCase{"proj/.git/objects/ab/cd", 100, K::archive}, KindCase{"proj/.git/lfs/objects/x", 100, K::archive},
        KindCase{"proj/.git/modules/sub/HEAD", 100, K::archive}, KindCase{".jj/repo/store/x", 1, K::archive},
        KindCase{"proj/.jj/repo/op_store/x", 1, K::repoMeta}, KindCase{"proj/.jj/working_copy/x", 1, K::repoMeta},
        KindCase{"r/.hg/store/data/x.i", 1, K::archive}, KindCase{"r/.hg/hgrc", 1, K::repoMeta},
        KindCase{"r/.svn/pristine/ab/x", 1, K::archive}, KindCase{"r/.svn/wc.db", 1, K::database},
        KindCase{"r/.git/index.lock", 1, K::transient},
        // The repository folder is found first, so a store inside a nested folder of that name
        // is no store.
        KindCase{"a/.git/x/.git/objects/y", 1, K::repoMeta}, KindCase{"node_modules/pkg/package.json", 1, K::build},
        KindCase{"package.json", 1, K::repoMeta}, KindCase{"app/Package.swift", 1, K::repoMeta},
        KindCase{"Makefile", 1, K::repoMeta}, KindCase{".vscode/settings.json", 1, K::repoMeta},
        KindCase{"x/.idea/workspace.xml", 1, K::repoMeta},
        KindCase{"App.xcodeproj/xcuserdata/me.xcuserdatad/x.plist", 1, K::repoMeta},
        KindCase{".gitignore", 1, K::repoMeta}, KindCase{".eslintrc.json", 1, K::repoMeta},
        KindCase{".env.local", 1, K::repoMeta}, KindCase{".gitlab-ci.yml", 1, K::repoMeta},
        KindCase{".ENV", 1, K::repoMeta}, KindCase{"node_modules/x/.npmignore", 1, K::build},
        KindCase{".bashrc", 1, K::document}, KindCase{"env.local", 1, K::document}, KindCase{"..env", 1, K::source}));

// For photo.raw the size decides, and the bound is inclusive: 1 GiB is a live image and one byte
// less is media. Docker.raw is a live image even at one byte. A disk.img counts as one inside a
// .utm folder, whose extension ignores case, while a loose disk.img of the same size is an
// archive.
INSTANTIATE_TEST_SUITE_P(
    Machines, KindOfPath,
    ::testing::Values(KindCase{"VMs/Win.utm/Data/disk.img", GiB, K::liveImage},
                      KindCase{"VMs/Win.UTM/Data/disk.img", GiB, K::liveImage},
                      KindCase{"VMs/disk.qcow2", GiB, K::liveImage}, KindCase{"Docker.raw", 1, K::liveImage},
                      KindCase{"photo.raw", 10 * MiB, K::media}, KindCase{"photo.raw", 2 * GiB, K::liveImage},
                      KindCase{"photo.raw", GiB, K::liveImage}, KindCase{"photo.raw", GiB - 1, K::media},
                      KindCase{"x.sparsebundle/bands/0", 8 * MiB, K::liveImage},
                      KindCase{"disk.img", GiB, K::archive}));

// Build folders are matched with case and only as folders, so Build/x.o and a file named build are
// documents. The folder outweighs the extension: photo.png under DerivedData is build, not media.
// README and LICENSE are source only without an extension that says otherwise, since README.pdf is
// a document. A trailing dot does not hide the extension, so "notes.txt." is source.
INSTANTIATE_TEST_SUITE_P(
    BuildAndRest, KindOfPath,
    ::testing::Values(KindCase{"web/node_modules/x/index.js", 1, K::build}, KindCase{"target/debug/app", 1, K::build},
                      KindCase{"Build/x.o", 1, K::document}, KindCase{"build", 1, K::document},
                      KindCase{"py/__pycache__/m.cpython-311.pyc", 1, K::build},
                      KindCase{"DerivedData/x/photo.png", 1, K::build}, KindCase{"clip.MOV", 1, K::media},
                      KindCase{"a/b/c.PSD", 1, K::media}, KindCase{"archive.tar.gz", 1, K::archive},
                      KindCase{"Film.fcpbundle/x.plist", 1, K::source},
                      KindCase{"Tool.app/Contents/Info", 1, K::document}, KindCase{"m/llama.gguf", 1, K::model},
                      KindCase{"data.parquet", 1, K::model}, KindCase{"src/main.cpp", 1, K::source},
                      KindCase{"README", 1, K::source}, KindCase{"README.pdf", 1, K::document},
                      KindCase{"LICENSE", 1, K::source}, KindCase{"file.", 1, K::document},
                      KindCase{"notes.txt.", 1, K::source}, KindCase{"...", 1, K::document},
                      KindCase{"Übung.TXT", 1, K::source}, KindCase{"ÜBUNG.PDF", 1, K::document}));

TEST(PathFacts, SplitsAndExtensions) {
    // Empty components are dropped, so leading, doubled and trailing slashes change nothing. The
    // last component is the name and the two before it are the folders. Components and name keep
    // their case; only lowered and ext are folded.
    PathFacts facts("/a//B/photo.JPG/", 5);
    EXPECT_EQ(facts.components, (std::vector<std::string>{"a", "B", "photo.JPG"}));
    EXPECT_EQ(facts.name, "photo.JPG");
    EXPECT_EQ(facts.lowered, "photo.jpg");
    EXPECT_EQ(facts.ext, "jpg");
    EXPECT_EQ(facts.folders().size(), 2u);
    EXPECT_EQ(PathFacts("archive.tar.gz", 0).ext, "gz");
    EXPECT_EQ(PathFacts(".gitignore", 0).ext, "gitignore");
    // The extension is the last non-empty piece of a name that has a dot. "file." therefore gives
    // "file", "..." has no such piece, and "noext" has no dot at all.
    EXPECT_EQ(PathFacts("file.", 0).ext, "file");
    EXPECT_EQ(PathFacts("...", 0).ext, "");
    EXPECT_EQ(PathFacts("noext", 0).ext, "");
    // Folding has to work on Unicode letters; an ASCII-only version would leave the Ö as it is.
    EXPECT_EQ(PathFacts("ÄRGER.ÖL", 0).ext, "öl");
    EXPECT_TRUE(PathFacts("", 0).components.empty());
    EXPECT_EQ(PathFacts("", 0).name, "");
}

TEST(Classifier, RuleTableOrderAndIds) {
    std::vector<std::string> ids;
    for (const KindRule& rule : Classifier::rules()) ids.push_back(rule.id);
    // The order is part of the behaviour, because the first accepting rule decides. Moving an
    // entry changes the class of names that two rules accept.
    EXPECT_EQ(ids, (std::vector<std::string>{"system", "temporary", "databases", "metadata", "machines", "build",
                                             "media", "archives", "models", "source"}));
    EXPECT_FALSE(Classifier::rules().front().editable());
    EXPECT_TRUE(Classifier::rules()[1].editable());
    EXPECT_EQ(Classifier::systemFolders().size(), 5u);
    EXPECT_TRUE(Classifier::systemFolders().contains(".Spotlight-V100"));
}

TEST(Classifier, RuleForGivesFirstAcceptingRule) {
    ASSERT_NE(Classifier::ruleFor("data.db-wal", 1), nullptr);
    EXPECT_EQ(Classifier::ruleFor("data.db-wal", 1)->id, "temporary"); // before "databases"
    EXPECT_EQ(Classifier::ruleFor("data.db", 1)->id, "databases");
    // No accepting rule gives nullptr, so callers have to check before they use the result. The
    // empty path gives the same and is what classify reports as document.
    EXPECT_EQ(Classifier::ruleFor("unknown.xyz", 1), nullptr);
    EXPECT_EQ(Classifier::ruleFor("", 1), nullptr);
    // Each rule's test on its own, regardless of earlier rules.
    const KindRule& databases = *Classifier::editableRule(FileClass::database);
    EXPECT_TRUE(databases.matches("x.sqlite-journal.db", 1));
    EXPECT_FALSE(databases.matches("/", 1));
}

TEST(Classifier, EditableRuleOfKind) {
    // system has a rule, but not an editable one; document has none, being what is left when no
    // rule accepts.
    EXPECT_EQ(Classifier::editableRule(FileClass::system), nullptr);
    EXPECT_EQ(Classifier::editableRule(FileClass::document), nullptr);
    EXPECT_EQ(Classifier::editableRule(FileClass::transient)->id, "temporary");
    EXPECT_EQ(Classifier::editableRule(FileClass::archive)->id, "archives");
    for (FileClass kind : allFileClasses) {
        if (kind == FileClass::system || kind == FileClass::document) continue;
        // Asserted before the dereference below. Each remaining class must have an editable rule
        // that leads back to the same class.
        ASSERT_NE(Classifier::editableRule(kind), nullptr) << toString(kind);
        EXPECT_EQ(Classifier::editableRule(kind)->kind, kind);
    }
}

struct NamesCase {
    std::vector<std::string> paths;
    FileClass kind;
};

class KindOfNames : public ::testing::TestWithParam<NamesCase> {};

TEST_P(KindOfNames, CombinesHardLinks) {
    EXPECT_EQ(toString(Classifier::classify(GetParam().paths, 10)), toString(GetParam().kind));
}

// A system or transient name wins from any position, and between those two the earlier name wins:
// a.tmp before .DS_Store gives transient. After them a database name wins over media in either
// order. Build holds only if each name is build; otherwise the first name outside a build folder
// decides, so build/a, x.mov and y.c give media. In the remaining rows the first name decides, and
// no names at all give document.
INSTANTIATE_TEST_SUITE_P(
    HardLinks, KindOfNames,
    ::testing::Values(NamesCase{{}, K::document}, NamesCase{{"build/x.o", "src/x.c"}, K::source},
                      NamesCase{{"src/x.c", "build/x.o"}, K::source}, NamesCase{{"a.tmp", "a.c"}, K::transient},
                      NamesCase{{"a.c", "a.tmp"}, K::transient}, NamesCase{{"a.c", ".DS_Store", "a.tmp"}, K::system},
                      NamesCase{{"a.tmp", ".DS_Store"}, K::transient}, NamesCase{{"x.mov", "x.sqlite"}, K::database},
                      NamesCase{{"x.sqlite", "x.mov"}, K::database}, NamesCase{{"x.sqlite", "Docker.raw"}, K::database},
                      NamesCase{{"build/a", "dist/b"}, K::build}, NamesCase{{"build/a", "x.mov", "y.c"}, K::media},
                      NamesCase{{"doc", "x.mov"}, K::document}));

struct ReclassifyCase {
    FileClass current;
    std::vector<std::string> paths;
    FileClass kind;
};

class Reclassify : public ::testing::TestWithParam<ReclassifyCase> {};

TEST_P(Reclassify, KeepsContentKindAgainstWeakNames) {
    const auto& c = GetParam();
    EXPECT_EQ(toString(Classifier::reclassify(c.current, c.paths, 10)), toString(c.kind));
}

// A database keeps its kind against x.bin or x.mov and gives way to a transient or system name.
// Source is kept when there are no names or the name has no extension, but an unknown extension
// turns it into document, even when only one of two names has it. The media and document rows
// simply take the kind of the new name.
INSTANTIATE_TEST_SUITE_P(Content, Reclassify,
                         ::testing::Values(ReclassifyCase{K::database, {"x.bin"}, K::database},
                                           ReclassifyCase{K::database, {"x.tmp"}, K::transient},
                                           ReclassifyCase{K::database, {".DS_Store"}, K::system},
                                           ReclassifyCase{K::database, {"x.mov"}, K::database},
                                           ReclassifyCase{K::source, {"notes"}, K::source},
                                           ReclassifyCase{K::source, {"notes.txt"}, K::source},
                                           ReclassifyCase{K::source, {"notes.xyz"}, K::document},
                                           ReclassifyCase{K::source, {"notes", "b/notes.xyz"}, K::document},
                                           ReclassifyCase{K::source, {}, K::source},
                                           ReclassifyCase{K::media, {"x.c"}, K::source},
                                           ReclassifyCase{K::document, {"x.sqlite"}, K::database}));

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Classifier, LooksLikeDatabase) {
    // The explicit length keeps the bytes from the embedded zero onwards; a string_view made from
    // the bare literal would end before it.
    EXPECT_TRUE(Classifier::looksLikeDatabase(bytes(std::string_view("SQLite format 3\0more", 20))));
    EXPECT_TRUE(Classifier::looksLikeDatabase(bytes(std::string_view("SQLite format 3\0", 16))));
    // The mark is 16 bytes long, 15 characters and a zero byte. The text alone is one byte short,
    // and a space in place of the zero does not count.
    EXPECT_FALSE(Classifier::looksLikeDatabase(bytes("SQLite format 3")));
    EXPECT_FALSE(Classifier::looksLikeDatabase(bytes("SQLite format 3 ")));
    EXPECT_FALSE(Classifier::looksLikeDatabase({}));
}

struct TextCase {
    // Becomes part of the test's name, so it has to be unique in the table and made of letters,
    // digits or underscores.
    const char* name;
    // In a row with a hex escape before a letter from a to f, the literal is split in two, because
    // \x takes in all hex digits that follow it.
    Bytes header;
    bool text;
};

class LooksLikeText : public ::testing::TestWithParam<TextCase> {};

TEST_P(LooksLikeText, Decides) { EXPECT_EQ(Classifier::looksLikeText(GetParam().header), GetParam().text); }

// A header is the start of a file and may end in the middle of a character, so an incomplete UTF-8
// sequence at the end is forgiven: "ab" with E2 82, two bytes of a three-byte character, is text.
// The same two bytes alone are not, since no complete character is left. A continuation byte
// without its lead, an FF, a zero byte or an empty header also rule text out.
INSTANTIATE_TEST_SUITE_P(Headers, LooksLikeText,
                         ::testing::Values(TextCase{"Ascii", bytes("hello world\n"), true},
                                           TextCase{"Empty", {}, false},
                                           TextCase{"ZeroByte", bytes(std::string_view("ab\0cd", 5)), false},
                                           TextCase{"LoneFF", {0xFF}, false}, TextCase{"Utf8", bytes("Grüße €"), true},
                                           TextCase{"CutTwoByte", bytes("ab\xC3"), true},
                                           TextCase{"CutThreeByte", bytes("ab\xE2\x82"), true},
                                           TextCase{"CutFourByte", bytes("ab\xF0\x9F\x98"), true},
                                           TextCase{"OnlyCutLead", bytes("\xE2\x82"), false},
                                           TextCase{"StrayContinuation", bytes("ab\x82"), false},
                                           TextCase{"InvalidInside",
                                                    bytes("a\xFF"
                                                          "bcdef"),
                                                    false},
                                           TextCase{"CompleteFourByte", bytes("ab\xF0\x9F\x98\x80"), true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct GlobCase {
    std::string pattern;
    std::string path;
    bool matches;
};

void PrintTo(const GlobCase& c, std::ostream* os) { *os << "\"" << c.pattern << "\" on \"" << c.path << "\""; }

class Glob : public ::testing::TestWithParam<GlobCase> {};

TEST_P(Glob, Matches) { EXPECT_EQ(GlobPattern(GetParam().pattern).matches(GetParam().path), GetParam().matches); }

INSTANTIATE_TEST_SUITE_P(
    Patterns, Glob,
    ::testing::Values(GlobCase{"*.psd", "a/b/c.PSD", true}, GlobCase{"*.psd", "c.psd/inner", true},
                      GlobCase{"*.psd", "c.psdx", false}, GlobCase{"/build", "build", true},
                      GlobCase{"/build", "build/x", true}, GlobCase{"/build", "src/build", false},
                      GlobCase{"docs/*.md", "docs/a.md", true}, GlobCase{"docs/*.md", "docs/sub/a.md", false},
                      GlobCase{"docs/*.md", "x/docs/a.md", false}, GlobCase{"**/cache", "cache", true},
                      GlobCase{"**/cache", "a/b/cache", true}, GlobCase{"**/cache", "mycache", true},
                      GlobCase{"file?.txt", "file1.txt", true}, GlobCase{"file?.txt", "file/.txt", false},
                      GlobCase{"  *.mov\t", "x.mov", true}, GlobCase{"**", "anything/at/all", true},
                      GlobCase{"a.b", "axb", false}, GlobCase{"(x)+[y]", "(x)+[y]", true},
                      GlobCase{"a\\b", "a\\b", true}, GlobCase{"$x^|{2}", "$x^|{2}", true},
                      GlobCase{"ÄRGER", "ärger", true}, GlobCase{"a b", "a b", true}));

// A name may hold a line break; a rule must catch it like any other character.
INSTANTIATE_TEST_SUITE_P(LineBreaks, Glob,
                         ::testing::Values(GlobCase{"**", "a\nb", true}, GlobCase{"**", "dir/line\nbreak.txt", true},
                                           GlobCase{"**", "\n", true}, GlobCase{"*.env", "x\ny.env", true},
                                           GlobCase{"secret", "secret/a\nb", true},
                                           GlobCase{"secret", "x\n/secret", true},
                                           GlobCase{"/private/**", "private/a\r\nb", true},
                                           GlobCase{"a?b", "a\nb", true}, GlobCase{"name", "name\n", false}));

TEST(GlobPattern, TranslationAndEquality) {
    EXPECT_EQ(GlobPattern::translate("**/build"), "^.*build(/.*)?$");
    // The group at the front lets a pattern without a slash start at any depth. The dot is written
    // as its code point, 2E, so it is a literal character and a.b does not fit axb.
    EXPECT_EQ(GlobPattern::translate("*.c"), "^(.*/)?[^/]*\\x{2E}c(/.*)?$");
    EXPECT_EQ(GlobPattern("*.c"), GlobPattern("*.c"));
    EXPECT_FALSE(GlobPattern("*.c") == GlobPattern("*.h"));
    EXPECT_TRUE(GlobPattern("*.c").regex.has_value());
}

TEST(FileClass, RawValuesAndDefaults) {
    // Raw values run from 0 to 10 without a gap, and each is also the index of its class in
    // allFileClasses. Inserting a class in the middle of only one of the two breaks this.
    for (std::int64_t raw = 0; raw <= 10; ++raw) {
        ASSERT_TRUE(fileClassFromRaw(raw).has_value());
        EXPECT_EQ(rawValue(*fileClassFromRaw(raw)), raw);
        EXPECT_EQ(allFileClasses[static_cast<std::size_t>(raw)], *fileClassFromRaw(raw));
    }
    EXPECT_FALSE(fileClassFromRaw(-1));
    EXPECT_FALSE(fileClassFromRaw(11));
    // A literal number catches a renumbering in which the enumeration and the list move together,
    // which the loop above would not notice.
    EXPECT_EQ(rawValue(FileClass::liveImage), 7);
    EXPECT_EQ(defaults(FileClass::build), (FileClassDefaults{true, true, true}));
    EXPECT_EQ(defaults(FileClass::repoMeta), (FileClassDefaults{true, false, false}));
    EXPECT_EQ(defaults(FileClass::system), (FileClassDefaults{false, false, false}));
    EXPECT_EQ(fileClassFromString("liveImage"), FileClass::liveImage);
    EXPECT_FALSE(fileClassFromString("LiveImage"));
}

} // namespace
} // namespace vornhale
