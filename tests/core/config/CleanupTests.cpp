/*
 * Builds small kept folders, databases and git repositories on disk and checks how regenerable
 * folders are recognised, listed, selected and deleted. The tests follow the order of that work:
 * the rule table, the match of one path against rules and recorded marker files, the listing of
 * whole folders, the choice of those old enough, then removal from disk. Folder ties the matching
 * and listing calls to one database by turning it into the lookups that Cleanup expects. The
 * matching rests on recorded entries rather than on the disk, so a test has to record its files
 * before it asks. The removal tests use no database and work on plain temporary directories.
 */
#include <gtest/gtest.h>

#include <set>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/config/Cleanup.hpp"
#include "core/record/CleanupRecords.hpp"
#include "core/config/PolicyEvaluator.hpp"
#include "support/KeptFolder.hpp"
#include "support/GitRepo.hpp"
#include "support/TestSupport.hpp"

using namespace vornhale;
using vornhale::testing::TempDir;
namespace fs = std::filesystem;
namespace vt = vornhale::testing;
using vt::git;
using vt::haveGit;

namespace {

::testing::AssertionResult commandOk(const vt::CommandResult& r) {
    // The command's output goes into the failure message, so a git step that fails during setup
    // explains itself in the test log.
    if (r.exitCode == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "exit " << r.exitCode << ": " << r.output;
}

// The kept folder with the questions of cleanup asked against its database.
class Folder : public vt::KeptFolder {
public:
    // The query runs at the time of each call, so entries recorded after the closure was made are
    // still found. The closure captures this and must not outlive the Folder.
    Cleanup::HasEntry hasEntry() {
        return [this](std::string_view d, std::string_view n) { return CleanupRecords::hasEntry(db(), d, n); };
    }
    // One index lookup is obtained when the closure is made and then serves all calls of that
    // closure. Since folderOf makes a new closure each time, indexLookup() is asked again for
    // every path.
    Cleanup::IsTracked isTracked() {
        return [this, lookup = indexLookup()](std::string_view f) { return Cleanup::isTracked(f, hasEntry(), lookup); };
    }

    // Reduces a match to the folder's path and the id of the rule, the two values a test can
    // compare with found(). No match stays std::nullopt, so "nothing to clean" and "wrong rule"
    // fail differently.
    std::optional<std::pair<std::string, std::string>> folderOf(const std::string& path,
                                                                const std::set<std::string>& disabled = {}) {
        const auto match = Cleanup::folder(path, disabled, hasEntry(), isTracked());
        if (!match) return std::nullopt;
        return std::pair{match->folder, match->rule->id()};
    }

    // With the defaults no rule is disabled, the scan runs to its end, and the empty keeping
    // function leaves the items unmarked.
    std::vector<CleanupItem> items(
        const Cleanup::Keeping& keeping = {}, const std::set<std::string>& disabled = {},
        const Cleanup::IsCancelled& cancelled = [] { return false; }) {
        return CleanupRecords::items(db(), disabled, keeping, indexLookup(), cancelled);
    }
};

using Found = std::optional<std::pair<std::string, std::string>>;
Found found(const std::string& folder, const std::string& rule) { return std::pair{folder, rule}; }

} // namespace

// ---- the table ----

TEST(Cleanup, TableAndItsDerivedForms) {
    const auto& rules = Cleanup::rules();
    // The counts fit together: target is shared by three rules, vendor and _build by two each, so
    // four rules repeat a name and 53 rules leave 49 folder names. A rule added to the table
    // changes the first number, and the second one too unless its name is already there.
    ASSERT_EQ(rules.size(), 53u);
    EXPECT_EQ(rules.front().id(), "cleanup:npm:node_modules");
    EXPECT_EQ(rules[4].id(), "cleanup:Carthage:Carthage/Build");
    EXPECT_EQ(rules.back().id(), "cleanup:nyc:.nyc_output");
    std::set<std::string> ids;
    // Rules are disabled by id, so two rules with one id could not be switched off separately. The
    // set is smaller than the table if any id repeats.
    for (const auto& r : rules) ids.insert(r.id());
    EXPECT_EQ(ids.size(), rules.size());

    const auto& names = Cleanup::folderNames();
    EXPECT_EQ(names.size(), 49u);
    // The binary searches that follow need this order; on an unsorted list their answers would
    // mean nothing.
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_TRUE(std::binary_search(names.begin(), names.end(), "Carthage"));
    // A folder name is the first component of a rule's path. For vendor/bundle that is vendor, so
    // bundle must not appear by itself.
    EXPECT_FALSE(std::binary_search(names.begin(), names.end(), "bundle"));

    // Gives the tools in index order, which matters when several rules share a name. A name
    // missing from the index makes at() throw, and the test fails.
    const auto tools = [](std::string_view name) {
        std::vector<std::string> out;
        for (const auto& r : Cleanup::ruleIndex().at(std::string(name))) out.push_back(r.rule->tool);
        return out;
    };
    EXPECT_EQ(tools("target"), (std::vector<std::string>{"Cargo", "Maven", "sbt"}));
    EXPECT_EQ(tools("vendor"), (std::vector<std::string>{"Composer", "Bundler"}));
    EXPECT_EQ(tools("_build"), (std::vector<std::string>{"Mix", "Dune"}));
    // A rule of two components is filed under the first, and the full list is kept so that the
    // second can be compared as well.
    EXPECT_EQ(Cleanup::ruleIndex().at("Carthage").front().components, (std::vector<std::string>{"Carthage", "Build"}));

    // Extension markers are stored without star and dot: a rule's "*.tf" becomes "tf" here and is
    // absent from the exact names checked below.
    EXPECT_EQ(Cleanup::markerExtensions(), (std::set<std::string, std::less<>>{"csproj", "fsproj", "tf", "vbproj"}));
    for (const char* m : {"package.json", "Cargo.toml", "ProjectSettings", "settings.gradle.kts", "dune-project"})
        EXPECT_TRUE(Cleanup::markerNames().contains(std::string_view(m))) << m;
    EXPECT_FALSE(Cleanup::markerNames().contains(std::string_view("*.tf")));

    // Text and kind must convert both ways without loss. The reverse direction is exact about case
    // and gives nothing for unknown or empty text.
    for (auto kind : {CleanupItem::Kind::dependencies, CleanupItem::Kind::buildProducts, CleanupItem::Kind::cache})
        EXPECT_EQ(cleanupKindFromString(toString(kind)), kind);
    EXPECT_EQ(toString(CleanupItem::Kind::buildProducts), "buildProducts");
    EXPECT_EQ(cleanupKindFromString("Cache"), std::nullopt);
    EXPECT_EQ(cleanupKindFromString(""), std::nullopt);
}

TEST(Cleanup, MarkerPaths) {
    // The last component decides, with one addition: the index inside .git counts, because a
    // change to it can change what is tracked, while HEAD does not. A trailing slash after .git is
    // tolerated.
    for (const char* yes : {"package.json", "src/.git", "proj/.git/index", "infra/main.tf", "app/App.csproj",
                            "a/b/Cargo.toml", "game/ProjectSettings", "x/.git/"})
        EXPECT_TRUE(Cleanup::isMarker(yes)) << yes;
    // Case matters in this test, so MAIN.TF is no marker here, although a recorded infra/MAIN.TF
    // does satisfy the Terraform rule in FolderOfAPath. "tf" has no dot and hence no extension,
    // and main.tfvars merely begins with one.
    for (const char* no : {"readme.md", "main.tfvars", "a/.git/HEAD", "", "MAIN.TF", "Package.JSON", "tf", "/"})
        EXPECT_FALSE(Cleanup::isMarker(no)) << no;
}

// ---- which folder a path lies in, against a real state database ----

TEST(Cleanup, FolderOfAPath) {
    // Here recorded lists the entries put into the database and path is the one asked about;
    // neither has to exist on disk. The disabled set comes last with a default, so rows without
    // one can omit it.
    struct Case {
        const char* name;
        std::vector<std::string> recorded;
        std::string path;
        Found expected;
        std::set<std::string> disabled = {};
    };
    // Several rows guard the lookup of extension markers: "_" and "%" are wildcards in SQL LIKE,
    // yet a_b must not accept axb, nor 50% accept 50abc. With both markers present, web/vendor
    // goes to Composer, which precedes Bundler in the index; with Composer's missing, the longer
    // web/vendor/bundle is found. The non-ASCII name is split into two literals because a hex
    // escape takes every hex digit that follows, and the "c" of "cher" is one.
    const Case cases[] = {
        {"npm beside its marker",
         {"a/package.json"},
         "a/node_modules/x.js",
         found("a/node_modules", "cleanup:npm:node_modules")},
        {"npm without marker", {"b/package.json"}, "a/node_modules/x.js", std::nullopt},
        {"top-level file named like a folder", {"package.json"}, "node_modules", std::nullopt},
        {"outermost wins",
         {"a/package.json", "a/node_modules/b/package.json"},
         "a/node_modules/b/node_modules/c.js",
         found("a/node_modules", "cleanup:npm:node_modules")},
        {"inside a git directory", {"proj/package.json"}, "proj/.git/objects/node_modules/x", std::nullopt},
        {"Bundler",
         {"web/Gemfile"},
         "web/vendor/bundle/ruby/gem.rb",
         found("web/vendor/bundle", "cleanup:Bundler:vendor/bundle")},
        {"Composer first",
         {"web/Gemfile", "web/composer.json"},
         "web/vendor/bundle/ruby/gem.rb",
         found("web/vendor", "cleanup:Composer:vendor")},
        {"Carthage build",
         {"app/Cartfile"},
         "app/Carthage/Build/x",
         found("app/Carthage/Build", "cleanup:Carthage:Carthage/Build")},
        {"Carthage checkouts", {"app/Cartfile"}, "app/Carthage/Checkouts/x", std::nullopt},
        {"two-component rule needs a file inside", {"app/Cartfile"}, "app/Carthage/Build", std::nullopt},
        {"extension marker any case",
         {"infra/MAIN.TF"},
         "infra/.terraform/p/x",
         found("infra/.terraform", "cleanup:Terraform:.terraform")},
        {"extension marker only directly", {"infra/modules/main.tf"}, "infra/.terraform/p/x", std::nullopt},
        {"extension marker at the top",
         {"main.tf"},
         ".terraform/p/x",
         found(".terraform", "cleanup:Terraform:.terraform")},
        {"folder marker",
         {"game/ProjectSettings/ProjectVersion.txt"},
         "game/Library/x",
         found("game/Library", "cleanup:Unity:Library")},
        {"folder marker is no file prefix", {"game/ProjectSettingsOld"}, "game/Library/x", std::nullopt},
        {"non-ASCII directory",
         {"B\xC3\xBC"
          "cher/infra/main.tf"},
         "B\xC3\xBC"
         "cher/infra/.terraform/x",
         found("B\xC3\xBC"
               "cher/infra/.terraform",
               "cleanup:Terraform:.terraform")},
        {"no marker needed", {}, "x/__pycache__/m.pyc", found("x/__pycache__", "cleanup:Python:__pycache__")},
        {"marker case is exact", {"a/Package.json"}, "a/node_modules/x.js", std::nullopt},
        {"Cargo disabled", {"r/Cargo.toml"}, "r/target/debug/x", std::nullopt, {"cleanup:Cargo:target"}},
        {"Maven still found",
         {"r/pom.xml"},
         "r/target/debug/x",
         found("r/target", "cleanup:Maven:target"),
         {"cleanup:Cargo:target"}},
        {"underscore directory", {"a_b/x.csproj"}, "a_b/bin/Debug/app.dll", found("a_b/bin", "cleanup:.NET:bin")},
        {"underscore is not a wildcard", {"axb/x.csproj"}, "a_b/bin/Debug/app.dll", std::nullopt},
        {"percent directory", {"50%/x.fsproj"}, "50%/obj/x", found("50%/obj", "cleanup:.NET:obj")},
        {"percent is not a wildcard", {"50abc/x.fsproj"}, "50%/obj/x", std::nullopt},
        {"extension must end the name", {"p/x.csproj.user"}, "p/bin/x", std::nullopt},
        {"empty component kept", {"a/package.json"}, "a//node_modules/x", std::nullopt},
        {"no subfolder", {}, "__pycache__", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new database for each row keeps the markers of one case from satisfying the next.
        Folder folder;
        folder.recordAll(c.recorded);
        EXPECT_EQ(folder.folderOf(c.path, c.disabled), c.expected);
    }
}

TEST(Cleanup, HasEntryFailureCountsAsAbsent) {
    TempDir dir;
    // The queries fail here instead of finding no rows. An exact name, a pattern at the top level
    // and a pattern in a subfolder must all answer false without throwing, unlike the listing in
    // ItemsRaiseTheDatabaseError.
    SQLiteDatabase bare(dir / "bare.sqlite", false); // no files table at all
    EXPECT_FALSE(CleanupRecords::hasEntry(bare, "a", "package.json"));
    EXPECT_FALSE(CleanupRecords::hasEntry(bare, "", "*.tf"));
    EXPECT_FALSE(CleanupRecords::hasEntry(bare, "a", "*.tf"));
}

TEST(Cleanup, GitDecidesWithTheNearestRepository) {
    VORNHALE_REQUIRE_PEER(haveGit(), "git");
    Folder folder;
    const fs::path root = folder.root();
    // Three npm folders, all beside a valid marker, differ only in what git knows: a is tracked, b
    // is not, and inner gets a repository of its own.
    vt::writeText(root / "a/package.json", "{}");
    vt::writeText(root / "a/node_modules/x.js", "1");
    vt::writeText(root / "b/package.json", "{}");
    vt::writeText(root / "b/node_modules/y.js", "2");
    vt::writeText(root / "inner/package.json", "{}");
    vt::writeText(root / "inner/node_modules/z.js", "3");
    ASSERT_TRUE(commandOk(git(root, "init -q")));
    // The paths are named one by one so that b/node_modules and everything below inner stay out of
    // the outer index.
    ASSERT_TRUE(commandOk(git(root, "add a/package.json a/node_modules/x.js b/package.json")));
    ASSERT_TRUE(commandOk(git(root, "commit -q -m one")));
    // A nested repository that tracks only its marker; the outer one tracks nothing of it.
    ASSERT_TRUE(commandOk(git(root / "inner", "init -q")));
    ASSERT_TRUE(commandOk(git(root / "inner", "add package.json")));
    ASSERT_TRUE(commandOk(git(root / "inner", "commit -q -m inner")));
    // Repositories are found through .git entries in the database, so the tree is recorded after
    // both of them exist.
    folder.recordTree();

    EXPECT_EQ(folder.folderOf("a/node_modules/x.js"), std::nullopt); // tracked
    EXPECT_EQ(folder.folderOf("b/node_modules/y.js"), found("b/node_modules", "cleanup:npm:node_modules"));
    // The marker inner tracks lies beside node_modules, not inside it, so it does not hold the
    // folder back.
    EXPECT_EQ(folder.folderOf("inner/node_modules/z.js"), found("inner/node_modules", "cleanup:npm:node_modules"));
    // Git's index lists files, not folders. a/node_modules therefore counts as tracked through
    // x.js inside it.
    EXPECT_TRUE(folder.isTracked()("a/node_modules"));
    EXPECT_FALSE(folder.isTracked()("b/node_modules"));

    // An index that cannot be read keeps every folder of its repository.
    fs::remove(root / ".git/index");
    // The database still holds both .git entries, so the repositories are found and only the
    // reading fails: one index is gone, the other is garbage. Both folders were offered a moment
    // ago and are now withheld, since unknown tracking is treated like tracked files.
    vt::writeText(root / "inner/.git/index", "not an index");
    EXPECT_EQ(folder.folderOf("b/node_modules/y.js"), std::nullopt);
    EXPECT_EQ(folder.folderOf("inner/node_modules/z.js"), std::nullopt);
}

TEST(Cleanup, IsTrackedWalksAncestorsNearestFirst) {
    // Records each question as "directory|name", which makes the order of the walk visible.
    std::vector<std::string> asked;
    const Cleanup::HasEntry none = [&](std::string_view d, std::string_view n) {
        asked.push_back(std::string(d) + "|" + std::string(n));
        return false;
    };
    // An index may be asked for only after a .git entry was found. As none is here, any call fails
    // the test.
    const Cleanup::IndexLookup never = [](std::string_view) -> std::shared_ptr<const GitIndex> {
        ADD_FAILURE() << "no repository to ask";
        return nullptr;
    };
    EXPECT_FALSE(Cleanup::isTracked("a/b/c", none, never));
    // The walk starts at the parent, so "a/b/c" itself is not asked about, and it ends with the
    // empty string, which stands for the top of the kept folder.
    EXPECT_EQ(asked, (std::vector<std::string>{"a/b|.git", "a|.git", "|.git"}));
}

// ---- listing the folders of a kept folder ----

TEST(Cleanup, ItemsOfRealTrees) {
    Folder folder;
    // npm: 600 files, some freed.
    folder.make("web/package.json", "{}");
    // 600 files of 10 bytes make a size of 6000. The first hundred get the state 2 and drop out of
    // the second figure, which leaves 500 × 10 = 5000. The last argument is the time of use,
    // highest at 5000 + 599 = 5599.
    for (int i = 0; i < 600; ++i)
        folder.make("web/node_modules/pkg" + std::to_string(i) + "/index.js", std::string(10, 'j'), i < 100 ? 2 : 0,
                    5000 + i);
    // Cargo, Gradle and a Python cache, of different sizes.
    folder.make("rust/Cargo.toml", "[package]");
    folder.make("rust/src/main.rs", "fn main() {}");
    folder.make("rust/target/debug/app", std::string(3000, 'b'), 0, 7000);
    // State 1 still counts in both figures, so the folder shows 3000 + 4000 = 7000 twice. Its time
    // of use is 7000, the later of the two files, not that of the last one added.
    folder.make("rust/target/debug/deps/lib.rlib", std::string(4000, 'r'), 1, 6000);
    folder.make("android/build.gradle.kts", "plugins {}");
    folder.make("android/build/outputs/app.apk", std::string(2000, 'a'), 0, 100);
    folder.make("tool/__pycache__/m.cpython-311.pyc", std::string(50, 'p'), 0, 0);
    // Names that look regenerable but lack their markers.
    folder.make("docs/build/index.html", std::string(9000, 'h'));
    // At 9000 bytes apiece these two folders would head the list if the marker test were dropped.
    folder.make("notes/target/plan.txt", std::string(9000, 't'));

    const auto items = folder.items();
    // Largest folder first. A folder's time of use is the latest among its files, so one recently
    // used file makes the whole folder recent.
    const std::vector<CleanupItem> expected = {
        {"rust/target", CleanupItem::Kind::buildProducts, "Cargo", "cleanup:Cargo:target", 7000, 7000, 2, 7000, false},
        {"web/node_modules", CleanupItem::Kind::dependencies, "npm", "cleanup:npm:node_modules", 6000, 5000, 600, 5599,
         false},
        {"android/build", CleanupItem::Kind::buildProducts, "Gradle", "cleanup:Gradle:build", 2000, 2000, 1, 100,
         false},
        {"tool/__pycache__", CleanupItem::Kind::cache, "Python", "cleanup:Python:__pycache__", 50, 50, 1, 0, false},
    };
    EXPECT_EQ(items, expected);

    // The caller's keeping test marks the folder or a file inside.
    const auto kept = folder.items(
        [](std::string_view p) { return p == "android/build" || p == "web/node_modules/pkg599/index.js"; });
    // Marked items stay in the list. The test is put to files as well as folders: one match,
    // pkg599/index.js, is enough to mark all of web/node_modules.
    ASSERT_EQ(kept.size(), 4u);
    EXPECT_TRUE(kept[0].path == "rust/target" && !kept[0].kept);
    EXPECT_TRUE(kept[1].path == "web/node_modules" && kept[1].kept);
    EXPECT_TRUE(kept[2].path == "android/build" && kept[2].kept);
    EXPECT_FALSE(kept[3].kept);

    // A disabled rule's folder is not listed.
    const auto withoutGradle = folder.items({}, {"cleanup:Gradle:build"});
    // With the Gradle rule off no other rule claims android/build, so one of the four items
    // disappears.
    EXPECT_EQ(withoutGradle.size(), 3u);
    for (const auto& i : withoutGradle) EXPECT_NE(i.rule, "cleanup:Gradle:build");
}

TEST(Cleanup, ItemsSkipTrackedFoldersAndPagePastEachFolder) {
    VORNHALE_REQUIRE_PEER(haveGit(), "git");
    Folder folder;
    const fs::path root = folder.root();
    // A tracked vendor tree, an untracked one, and enough rows around them to span pages.
    vt::writeText(root / "lib/package.json", "{}");
    vt::writeText(root / "lib/node_modules/vendored/index.js", "tracked");
    vt::writeText(root / "site/package.json", "{}");
    // The numbers exceed one page of rows, so the totals are right only if the scan continues
    // correctly across pages. 700 files of one byte make 700, and 600 files of two bytes make
    // 1200, which puts src first in the result although site comes first by path.
    for (int i = 0; i < 700; ++i) vt::writeText(root / ("site/node_modules/m" + std::to_string(i)), "y");
    for (int i = 0; i < 600; ++i) vt::writeText(root / ("src/__pycache__/c" + std::to_string(i) + ".pyc"), "zz");
    ASSERT_TRUE(commandOk(git(root, "init -q")));
    // All of lib is added but only the marker of site, so the two node_modules folders differ in
    // nothing but tracking.
    ASSERT_TRUE(commandOk(git(root, "add lib site/package.json")));
    ASSERT_TRUE(commandOk(git(root, "commit -q -m vendored")));
    folder.recordTree();

    const auto items = folder.items();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].path, "src/__pycache__");
    EXPECT_EQ(items[0].files, 600);
    EXPECT_EQ(items[0].size, 1200);
    EXPECT_EQ(items[1].path, "site/node_modules");
    EXPECT_EQ(items[1].files, 700);

    // Cancellation before the start gives nothing; after the first folder, that folder alone.
    EXPECT_TRUE(folder.items({}, {}, [] { return true; }).empty());
    // The test answers false once and true from then on. The scan reaches site before src, so the
    // smaller folder is the one returned; ordering by size applies to what was found.
    int asked = 0;
    const auto partial = folder.items({}, {}, [&] { return ++asked > 1; });
    ASSERT_EQ(partial.size(), 1u);
    EXPECT_EQ(partial[0].path, "site/node_modules");
}

TEST(Cleanup, ItemsRaiseTheDatabaseError) {
    TempDir dir;
    SQLiteDatabase bare(dir / "bare.sqlite", false);
    // A listing that fails must not look like an empty one, which would read as "nothing to
    // clean".
    EXPECT_THROW(CleanupRecords::items(
                     bare, {}, {}, [](std::string_view) { return nullptr; }, [] { return false; }),
                 SQLiteError);
}

// ---- which items are due ----

TEST(Cleanup, DueAfterTheKeepingWindow) {
    const std::int64_t now = 2'000'000'000;
    // 14 × 86400 = 1,209,600 seconds, the same span as the policy's keepRecentDays below.
    const std::int64_t window = 14 * 86400;
    const auto itemUsed = [](std::string path, std::int64_t used, bool kept = false) {
        CleanupItem item;
        item.path = std::move(path);
        item.used = used;
        item.kept = kept;
        return item;
    };
    // The limit is inclusive: an age of exactly the window is due, one second less is not. A kept
    // item is left out however old it is, and a time of 0 counts as old. The two extremes test the
    // arithmetic, because now minus INT64_MIN does not fit into 64 bits, yet that item must be due
    // and the one in the future must not.
    const std::vector<CleanupItem> items = {
        itemUsed("exactly", now - window),         itemUsed("a second short", now - window + 1),
        itemUsed("kept", now - 10 * window, true), itemUsed("never used", 0),
        itemUsed("far past", INT64_MIN),           itemUsed("future", INT64_MAX),
    };
    RoomPolicy policy;
    policy.cleansUp = true;
    policy.keepRecentDays = 14;
    std::vector<std::string> paths;
    // The due items keep the order of the input.
    for (const auto& i : cleanupDue(PolicyEvaluator(policy, 524288), items, now)) paths.push_back(i.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"exactly", "never used", "far past"}));

    // A fraction of a day counts in whole seconds.
    policy.keepRecentDays = 0.5;
    // 0.5 × 86400 = 43200, so rounding to whole days in either direction would give a different
    // count.
    const std::vector<CleanupItem> half = {itemUsed("half a day", now - 43200), itemUsed("less", now - 43199)};
    ASSERT_EQ(cleanupDue(PolicyEvaluator(policy, 524288), half, now).size(), 1u);

    // Turning off any one of the three switches leaves nothing due. The items do include old ones,
    // so the empty result comes from the switch.
    for (auto off : {&RoomPolicy::cleansUp, &RoomPolicy::uploads, &RoomPolicy::frees}) {
        RoomPolicy p = policy;
        p.*off = false;
        EXPECT_TRUE(cleanupDue(PolicyEvaluator(p, 524288), items, now).empty());
    }
}

// ---- removal from disk ----

namespace {

CleanupItem itemAt(const std::string& path) {
    CleanupItem item;
    item.path = path;
    return item;
}

// Turns the outcome into a number that can be compared: 0 after a real deletion, else the error
// code. Other exceptions pass through and fail the test.
int removeError(const CleanupItem& item, const fs::path& kept) {
    try {
        Cleanup::remove(item, kept);
    } catch (const PosixError& e) {
        return e.code();
    }
    return 0;
}

} // namespace

TEST(Cleanup, RemoveDeletesTheWholeFolder) {
    TempDir dir;
    const fs::path kept = dir / "kept";
    vt::writeText(kept / "web/package.json", "{}");
    for (int i = 0; i < 20; ++i)
        vt::writeText(kept / ("web/node_modules/p" + std::to_string(i) + "/deep/er/f.js"), "x");
    // A directory can be removed only once it is empty, so the deletion has to work from the
    // inside out. Directories that hold no files need to be covered too.
    fs::create_directories(kept / "web/node_modules/empty/dir");
    Cleanup::remove(itemAt("web/node_modules"), kept);
    EXPECT_FALSE(fs::exists(kept / "web/node_modules"));
    EXPECT_TRUE(fs::exists(kept / "web/package.json"));
}

TEST(Cleanup, RemoveRefusesPathsThatCouldLeave) {
    TempDir dir;
    const fs::path kept = dir / "kept";
    vt::writeText(kept / "a/node_modules/x.js", "x");
    // This folder really exists at the place "../outside/node_modules" leads to from kept, so a
    // missing check would delete it rather than just fail.
    vt::writeText(dir / "outside/node_modules/x.js", "x");
    // The spelling alone is refused: empty, absolute, with a trailing slash, or with an empty, "."
    // or ".." component. Many of these lead to an existing folder, so EINVAL cannot be confused
    // with "not found".
    for (const char* bad : {"", "/a/node_modules", "a/node_modules/", "a//node_modules", "./a", "a/./node_modules",
                            "../outside/node_modules", "a/..", ".", ".."}) {
        EXPECT_EQ(removeError(itemAt(bad), kept), EINVAL) << bad;
    }
    EXPECT_TRUE(fs::exists(kept / "a/node_modules/x.js"));
    EXPECT_TRUE(fs::exists(dir / "outside/node_modules/x.js"));
    // Well-formed paths pass that check and then fail on what the disk holds: a missing folder, a
    // missing parent, and a plain file, which is left in place.
    EXPECT_EQ(removeError(itemAt("a/gone"), kept), ENOENT);
    EXPECT_EQ(removeError(itemAt("nowhere/node_modules"), kept), ENOENT);
    EXPECT_EQ(removeError(itemAt("a/node_modules/x.js"), kept), ENOTDIR);
    EXPECT_TRUE(fs::exists(kept / "a/node_modules/x.js"));
}

TEST(Cleanup, RemoveNeverFollowsALink) {
    TempDir dir;
    const fs::path kept = dir / "kept";
    const fs::path outside = dir / "outside";
    vt::writeText(outside / "node_modules/precious.txt", "keep me");
    vt::writeText(outside / "data/precious.txt", "keep me too");
    fs::create_directories(kept);

    // The item itself is a link to a folder outside.
    fs::create_directory_symlink(outside / "node_modules", kept / "node_modules");
    // A link to a directory does not count as a directory. The refusal also leaves the link itself
    // in place.
    EXPECT_EQ(removeError(itemAt("node_modules"), kept), ENOTDIR);
    EXPECT_TRUE(fs::is_symlink(kept / "node_modules"));

    // A parent on the way is a link: the folder it leads to is outside.
    fs::create_directory_symlink(outside, kept / "web");
    // Both paths exist when the link is followed, so a check of the last component alone would
    // delete folders outside.
    EXPECT_EQ(removeError(itemAt("web/node_modules"), kept), ENOTDIR);
    EXPECT_EQ(removeError(itemAt("web/data"), kept), ENOTDIR);

    // Links inside the folder are removed as links, their targets stay.
    vt::writeText(kept / "app/node_modules/own.js", "x");
    fs::create_directory_symlink(outside / "data", kept / "app/node_modules/linked-dir");
    fs::create_symlink(outside / "data/precious.txt", kept / "app/node_modules/linked-file");
    Cleanup::remove(itemAt("app/node_modules"), kept);
    EXPECT_FALSE(fs::exists(kept / "app/node_modules"));

    // Read after all the removals, so the contents show that none of them reached through a link.
    EXPECT_EQ(vt::readText(outside / "node_modules/precious.txt"), "keep me");
    EXPECT_EQ(vt::readText(outside / "data/precious.txt"), "keep me too");
}

TEST(Cleanup, RemoveStaysOnOneDevice) {
    // Mounting needs root; CI runs as root.
    VORNHALE_REQUIRE_PEER(::geteuid() == 0, "root, to mount a scratch file system");
    TempDir dir;
    const fs::path kept = dir / "kept";
    vt::writeText(kept / "p/node_modules/a.js", "x");
    fs::create_directories(kept / "p/node_modules/mounted");
    fs::create_directories(kept / "q");
    const bool mounted = ::mount("tmpfs", (kept / "p/node_modules/mounted").c_str(), "tmpfs", 0, "size=1m") == 0;
    VORNHALE_REQUIRE_PEER(mounted, "a tmpfs mount");
    vt::writeText(kept / "p/node_modules/mounted/other-device.txt", "stays");
    // This second mount is optional: if it fails, the checks that need it are skipped and the
    // first mount is still tested.
    const bool mountedItem = ::mount("tmpfs", (kept / "q").c_str(), "tmpfs", 0, "size=1m") == 0;
    if (mountedItem) vt::writeText(kept / "q/node_modules/x", "stays");

    // The device boundary lies inside the folder to be removed. These checks are EXPECT rather
    // than ASSERT, because returning early would skip the unmounting at the end and leave a mount
    // inside the temporary directory.
    EXPECT_EQ(removeError(itemAt("p/node_modules"), kept), EXDEV);
    EXPECT_TRUE(fs::exists(kept / "p/node_modules/mounted/other-device.txt"));
    if (mountedItem) {
        // Here q itself is the mount, so the boundary is crossed on the way to the item, before
        // its contents are looked at.
        EXPECT_EQ(removeError(itemAt("q/node_modules"), kept), EXDEV);
        EXPECT_TRUE(fs::exists(kept / "q/node_modules/x"));
        ::umount((kept / "q").c_str());
    }
    ::umount((kept / "p/node_modules/mounted").c_str());
}
