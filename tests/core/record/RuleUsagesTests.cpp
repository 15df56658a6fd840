/*
 * Checks how a folder's recorded files are tallied per rule into file counts, byte totals and a
 * short list of sample paths. The tests fill a temporary folder's database through record, make
 * and link, then hand it to RuleUsages::count with a RoomPolicy and compare three results: folder,
 * with one entry per own rule in rule order, and cleanup and kinds, both keyed by rule id. Own
 * rules claim files first; cleanup folders and file kinds share what is left. The last tests cover
 * cancellation and database errors.
 */
#include <gtest/gtest.h>

#include "support/KeptFolder.hpp"
#include "core/config/RoomPolicy.hpp"
#include "core/record/RuleUsages.hpp"
#include "support/GitRepo.hpp"

using namespace vornhale;
namespace fs = std::filesystem;
namespace vt = vornhale::testing;

namespace {

RuleUsage usage(std::int64_t files, std::int64_t bytes, std::vector<std::string> samples) {
    return RuleUsage{files, bytes, std::move(samples)};
}

// The order of the patterns matters: entry i of the counted folder list belongs to pattern i, and
// an earlier pattern claims a file before a later one.
RoomPolicy withRules(std::vector<std::string> patterns) {
    RoomPolicy policy;
    for (auto& p : patterns) policy.rules.emplace_back(std::move(p), true, true);
    return policy;
}

class Counted : public vt::KeptFolder {
public:
    RuleUsages count(
        const RoomPolicy& policy, const Cleanup::IsCancelled& cancelled = [] { return false; }) {
        return RuleUsages::count(db(), policy, indexLookup(), cancelled);
    }
};

// Looks the id up in the classifier's own table, so the tests need not spell it out; a kind
// without a rule throws and fails the test.
const std::string& idOfKind(FileClass kind) {
    for (const auto& rule : Classifier::rules())
        if (rule.kind == kind) return rule.id;
    throw std::logic_error("no rule of that kind");
}

} // namespace

TEST(RuleUsage, KeepsTheFirstEightAddedInFileBrowserOrder) {
    RuleUsage u;
    // Each call adds 10 bytes and one file. The expected order ignores case and compares digit
    // runs as numbers, so file2 comes before File10.
    for (const char* p : {"h", "b", "File10", "file2", "d", "a/x", "g", "C"}) u.add(10, p, 1);
    // Ninth path, so it stays out of the full sample list although it would sort first. Its
    // numbers still count: 8 + 2 = 10 files and 80 + 5 = 85 bytes.
    u.add(5, "0-would-sort-first", 2);
    EXPECT_EQ(u.files, 10);
    EXPECT_EQ(u.bytes, 85);
    EXPECT_EQ(u.samples, (std::vector<std::string>{"a/x", "b", "C", "d", "file2", "File10", "g", "h"}));

    // Byte order would put file10 first, since '1' is less than '2'.
    RuleUsage digits;
    digits.add(1, "file2", 1);
    digits.add(1, "file10", 1);
    EXPECT_EQ(digits.samples, (std::vector<std::string>{"file2", "file10"}));

    // Equal in that order: later additions go after.
    RuleUsage equal;
    equal.add(0, "Notes", 1);
    equal.add(0, "notes", 1);
    equal.add(0, "NOTES", 1);
    EXPECT_EQ(equal.samples, (std::vector<std::string>{"Notes", "notes", "NOTES"}));
    EXPECT_EQ(RuleUsage{}, usage(0, 0, {}));
}

TEST(RuleUsages, OwnRulesComeFirst) {
    Counted folder;
    folder.record("clips/a.mov", 100);
    folder.record("clips/b.mov", 50);
    folder.record("photos/c.jpg", 7);
    const auto linked = folder.record("x/a.tmp", 30);
    folder.link(linked, "y/b.mov");
    folder.link(linked, "x/a.tmp"); // the same name again is not a second name

    EXPECT_TRUE(folder.count(RoomPolicy{}).folder.empty());

    const auto counted = folder.count(withRules({"*.mov", "nothing-*", "photos"}));
    ASSERT_EQ(counted.folder.size(), 3u);
    // The linked file matches through its second name, and that name is the sample, not x/a.tmp.
    // Bytes: 100 + 50 + 30 = 180.
    EXPECT_EQ(counted.folder[0], usage(3, 180, {"clips/a.mov", "clips/b.mov", "y/b.mov"}));
    // A pattern that matches nothing keeps its empty entry, so the positions after it still line
    // up with the rules.
    EXPECT_EQ(counted.folder[1], RuleUsage{});
    EXPECT_EQ(counted.folder[2], usage(1, 7, {"photos/c.jpg"}));
    // Nothing matched by an own rule is counted again under its kind.
    EXPECT_FALSE(counted.kinds.contains("media"));
    EXPECT_FALSE(counted.kinds.contains("temporary"));

    // A file counts for the first own rule only, in rule order.
    const auto first = folder.count(withRules({"clips", "*.mov"}));
    // Both clips also match *.mov, but the earlier rule has taken them, which leaves only the
    // linked file's 30 bytes for the second.
    EXPECT_EQ(first.folder[0], usage(2, 150, {"clips/a.mov", "clips/b.mov"}));
    EXPECT_EQ(first.folder[1], usage(1, 30, {"y/b.mov"}));
}

TEST(RuleUsages, CleanupOfARealTree) {
    VORNHALE_REQUIRE_PEER(vt::haveGit(), "git");
    Counted folder;
    folder.make("web/package.json", "{}");
    folder.make("web/src/index.ts", "export {}");
    for (int i = 0; i < 12; ++i) folder.make("web/node_modules/dep" + std::to_string(i) + "/index.js", "module");
    // One file inside also has a name outside: it stays a file of its kind.
    const auto shared = folder.make("web/node_modules/dep0/shared.js", "shared!");
    folder.link(shared, "web/src/shared.js");
    // A tracked vendor folder is no cleanup candidate.
    folder.make("lib/package.json", "{}");
    folder.make("lib/node_modules/pinned/index.js", "pinned");
    ASSERT_EQ(vt::git(folder.root(), "init -q").exitCode, 0);
    ASSERT_EQ(vt::git(folder.root(), "add lib").exitCode, 0);
    ASSERT_EQ(vt::git(folder.root(), "commit -q -m lib").exitCode, 0);
    // Git wrote these files itself, so they are entered in the record by hand, with paths relative
    // to the root.
    for (const auto& entry : fs::recursive_directory_iterator(folder.root() / ".git"))
        if (entry.is_regular_file())
            folder.record(fs::relative(entry.path(), folder.root()).string(),
                          static_cast<std::int64_t>(entry.file_size()));

    // Twelve index.js files of 6 bytes ("module") and shared.js of 7 bytes ("shared!") make 79
    // bytes in 13 files.
    const std::int64_t inside = 12 * 6 + 7;
    // A cleanup rule's sample is the folder as a whole, not the files inside it.
    const RuleUsage npm = usage(13, inside, {"web/node_modules"});
    const auto kindOf = [](const std::string& path, std::int64_t size) { return Classifier::ruleFor(path, size)->id; };
    const std::string moduleKind = kindOf("web/node_modules/dep1/index.js", 6);

    RoomPolicy policy;
    policy.cleansUp = true;
    const auto on = folder.count(policy);
    // Comparing the whole map also proves that the tracked lib/node_modules added nothing.
    EXPECT_EQ(on.cleanup, (std::map<std::string, RuleUsage>{{"cleanup:npm:node_modules", npm}}));
    // Only the file with a name outside the cleaned folder counts under its kind.
    ASSERT_TRUE(on.kinds.contains(moduleKind));
    const auto& modules = on.kinds.at(moduleKind);
    // Either of the file's two names will do as the sample; the test does not fix which one is
    // listed.
    const bool sharedThere =
        std::find(modules.samples.begin(), modules.samples.end(), "web/node_modules/dep0/shared.js") !=
            modules.samples.end() ||
        std::find(modules.samples.begin(), modules.samples.end(), "web/src/shared.js") != modules.samples.end();
    EXPECT_TRUE(sharedThere);
    for (const auto& s : modules.samples) EXPECT_NE(s, "web/node_modules/dep1/index.js");

    // Cleanup off, or its rule disabled: the folder is still counted under its rule, and its
    // files count under their kinds as well.
    RoomPolicy off;
    RoomPolicy disabled = policy;
    disabled.disabledRules = {"cleanup:npm:node_modules"};
    for (const auto& p : {off, disabled}) {
        const auto counted = folder.count(p);
        EXPECT_EQ(counted.cleanup, on.cleanup);
        ASSERT_TRUE(counted.kinds.contains(moduleKind));
        // Twelve more, not thirteen: shared.js was already counted under its kind while cleanup
        // was on.
        EXPECT_EQ(counted.kinds.at(moduleKind).files, modules.files + 12);
    }

    // An own rule that keeps a file inside takes the folder out of cleanup.
    const auto kept = folder.count(withRules({"web/node_modules/dep3"}));
    EXPECT_TRUE(kept.cleanup.empty());
    EXPECT_EQ(kept.folder[0], usage(1, 6, {"web/node_modules/dep3/index.js"}));
}

TEST(RuleUsages, KindsFollowTheRecordedClass) {
    Counted folder;
    const auto raw = [](FileClass c) { return rawValue(c); };
    folder.record("movie.mov", 1000, 0, 0, raw(FileClass::media));
    folder.record("notes.txt", 5, 0, 0, raw(FileClass::media));      // no name agrees: nowhere
    folder.record("tool", 40, 0, 0, raw(FileClass::source));         // known by content: source
    folder.record("data/store", 60, 0, 0, raw(FileClass::database)); // known by content: databases
    // The class number outranks the name here: despite its .mov ending, this file is missing from
    // the media count below.
    folder.record("odd/kind.mov", 9, 0, 0, 77);                      // outside the kinds: a document
    const auto twoNames = folder.record("a/x.tmp", 3, 0, 0, raw(FileClass::media));
    folder.link(twoNames, "b/clip.mov"); // the second name agrees

    const auto counted = folder.count(RoomPolicy{});
    // 1000 + 3 bytes; the linked file is listed by the name that agrees with its class, not as
    // a/x.tmp.
    EXPECT_EQ(counted.kinds.at("media"), usage(2, 1003, {"b/clip.mov", "movie.mov"}));
    EXPECT_EQ(counted.kinds.at(idOfKind(FileClass::source)), usage(1, 40, {"tool"}));
    EXPECT_EQ(counted.kinds.at(idOfKind(FileClass::database)), usage(1, 60, {"data/store"}));
    std::int64_t total = 0;
    for (const auto& [id, u] : counted.kinds) total += u.files;
    // Six files were recorded; notes.txt and odd/kind.mov count under no kind, which leaves 2
    // media, 1 source and 1 database.
    EXPECT_EQ(total, 4);
    EXPECT_TRUE(counted.cleanup.empty());
}

TEST(RuleUsages, CancelledBeforeItStarts) {
    Counted folder;
    folder.make("web/package.json", "{}");
    folder.make("web/node_modules/a.js", "a");
    folder.record("movie.mov", 10);
    const auto counted = folder.count(withRules({"*.mov", "*.txt"}), [] { return true; });
    EXPECT_TRUE(counted.kinds.empty());
    EXPECT_TRUE(counted.cleanup.empty());
    // Even a count cancelled at the outset returns one empty entry per own rule, so callers can
    // index by rule.
    EXPECT_EQ(counted.folder, (std::vector<RuleUsage>{RuleUsage{}, RuleUsage{}}));

    // Cancelled after the listing: the files loop stops at once.
    int asked = 0;
    RoomPolicy policy;
    policy.cleansUp = true;
    // The first two checks answer false and the third onwards true, which lets the cleanup folder
    // be counted but no file reach its kind.
    const auto partial = folder.count(policy, [&] { return ++asked > 2; });
    EXPECT_EQ(partial.cleanup.size(), 1u);
    EXPECT_TRUE(partial.kinds.empty());
}

TEST(RuleUsages, FailingQueriesRaise) {
    vt::TempDir dir;
    SQLiteDatabase bare(dir / "bare.sqlite", false);
    // The database has no tables yet, so the count must raise an error instead of returning empty
    // totals.
    EXPECT_THROW(RuleUsages::count(
                     bare, RoomPolicy{}, [](std::string_view) { return nullptr; }, [] { return false; }),
                 SQLiteError);
    // With the files table in place, the missing links table is what makes the next count fail.
    bare.execute("CREATE TABLE files (id INTEGER PRIMARY KEY, path TEXT, size INTEGER, state INTEGER, used INTEGER, "
                 "class INTEGER)");
    // The links table is missing.
    EXPECT_THROW(RuleUsages::count(
                     bare, RoomPolicy{}, [](std::string_view) { return nullptr; }, [] { return false; }),
                 SQLiteError);
}
