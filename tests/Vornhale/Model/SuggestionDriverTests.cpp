// The worth-keeping driver of the model: its schedule on a clock held still by the test, its
// record and progress files in a container of the test's own, the look-here folder's access
// through real bookmarks of real folders, and the panels shown by the desktop portal's stand-in
// on a private session bus.
#include "ModelFolders.hpp"
#include "ScanTree.hpp"

#include <gmock/gmock.h>

#include "Vornhale/CommandLine/FolderChooser.hpp"
#include "platform/Bookmark.hpp"
#include "support/PortalChooser.hpp"

namespace vornhale::testing {
namespace {

using ::testing::ElementsAre;

// Polls every 10 ms and tests the condition at least once. The limit runs on the steady clock, so
// the model's clock being held still does not keep it from expiring.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds bound = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

Date at(std::int64_t unixSeconds) { return Date(std::chrono::seconds(unixSeconds)); }

// Both sizes get the same number, so the folder counts as wholly unused.
FolderSuggestion suggestion(const std::string& path, std::int64_t unused = 600'000'000) {
    return FolderSuggestion{path, unused, unused, 3, at(1'700'000'000)};
}

std::vector<std::string> pathsOf(const std::vector<FolderSuggestion>& suggestions) {
    std::vector<std::string> paths;
    for (const auto& s : suggestions) paths.push_back(s.path);
    return paths;
}

// Fixture with a home folder of its own and a clock that moves only when a test says so. Tests
// that replace the model must hand it the same clock again, and the folder panel too if they use
// one.
class SuggestionDriver : public ModelFolders {
protected:
    // The order of these members matters: `look` is initialised from `home`, which in turn needs
    // `dir` from the base class.
    fs::path home = dir / "home";
    fs::path look = home; // the look-here folder
    std::optional<std::string> savedHome;
    // The model's clock, held still: a schedule's limits are exact to the microsecond.
    std::atomic<std::int64_t> clockMicros{std::int64_t{1'800'000'000} * 1'000'000};

    void SetUp() override {
        ModelFolders::SetUp();
        fs::create_directories(home);
        // HOME is changed for the whole process, so the old value is kept for TearDown. The model
        // is made after the change, so it sees this home from its first use.
        if (const char* h = std::getenv("HOME")) savedHome = h;
        ::setenv("HOME", home.c_str(), 1);
        model = std::make_unique<AppModel>(AppModel::Options{.clock = [this] { return frozenNow(); }});
    }
    void TearDown() override {
        // The model goes first, which ends a run still under way while the clock, the HOME value
        // and the folders it uses are still there.
        model.reset();
        if (savedHome) ::setenv("HOME", savedHome->c_str(), 1);
        ModelFolders::TearDown();
    }

    // The value is atomic because a run may ask for the time from another thread while the test
    // sets it.
    Date frozenNow() const { return Date(std::chrono::microseconds(clockMicros.load())); }
    void hold(Date when) { clockMicros = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count(); }

    // Tests compare stored bookmarks with ones made here, so two bookmarks of the same unchanged
    // folder must encode to the same bytes. The folder has to exist.
    static Bytes bookmarkOf(const fs::path& folder) {
        return Bookmark::create(folder, Bookmark::Scope::securityScoped).encode();
    }
    // A record of the look-here folder with its bookmark, scanned `ago` seconds before the clock.
    SuggestionScan record(double ago, bool complete = true, std::vector<FolderSuggestion> found = {},
                          std::vector<std::string> dismissed = {}) const {
        SuggestionScan scan;
        scan.root = look.string();
        scan.rootBookmark = bookmarkOf(look);
        scan.suggestions = std::move(found);
        // `ago` may have fractions, which are kept down to the microsecond of the held clock. The
        // time is fixed here, so a test that moves the clock must do so before it calls this.
        scan.scannedAt = frozenNow() - std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::duration<double>(ago));
        scan.complete = complete;
        scan.dismissed = std::move(dismissed);
        return scan;
    }
    void save(const SuggestionScan& scan) const { scan.write(container / "suggestions.json"); }
    // Reads the file, not the model, so it shows what the next start of the application would
    // find.
    std::optional<SuggestionScan> saved() const { return SuggestionScan::read(container / "suggestions.json"); }
    fs::path progressFile() const { return container / "suggestions-progress.plist"; }

    // A saved walk of the look-here folder with nothing left to list, whose one folder "Saved"
    // is offered when a run resumes from it; its run began `ago` seconds before the clock.
    SuggestionScanner::Progress savedWalk(double ago) const {
        SuggestionScanner::Progress progress;
        progress.root = look.string();
        // The start of a walk is not stored by itself; it follows from the cutoff, which lies one
        // cutoffInterval before it. Subtracting `ago` and the interval from now therefore gives a
        // walk that began `ago` seconds back.
        progress.cutoff = unixSeconds(frozenNow()) - ago - SuggestionScanner::cutoffInterval();
        SuggestionScanner::SavedNode top;
        // The top node carries the full path as its name, the ones below it just their own.
        top.name = look.string();
        top.changed = progress.cutoff - 1;
        SuggestionScanner::SavedNode child;
        child.name = "Saved";
        child.depth = 1;
        // An index into `nodes`, so the top node has to stay first in the list.
        child.parent = 0;
        child.bytes = child.unused = 700'000'000;
        child.files = 2;
        // Ten seconds older than the cutoff, which fits the whole 700'000'000 bytes being counted
        // as unused.
        child.changed = progress.cutoff - 10;
        child.listed = true;
        progress.nodes = {top, child};
        return progress;
    }

    // Waits for the run under way to end.
    void awaitRunEnd() const { ASSERT_TRUE(eventually([&] { return !model->lookingForFolders(); })); }
    // The number of runs begun while the object lives.
    class RunCount {
    public:
        // The property is announced when a run begins and when it ends. Asking the model for its
        // present value separates the two, so a run counts once.
        explicit RunCount(AppModel& model) : model_(model) {
            token_ = model.observe([this](ModelProperty property) {
                if (property == ModelProperty::lookingForFolders && model_.lookingForFolders()) ++count_;
            });
        }
        // The observer holds a pointer to this object and has to be taken out before it goes. The
        // model must still exist then, so a RunCount may not outlive the model it was given.
        ~RunCount() { model_.stopObserving(token_); }
        int count() const { return count_; }

    private:
        AppModel& model_;
        int token_ = 0;
        std::atomic<int> count_{0};
    };

    // The panel receives the label before the message, while chooseFolder wants the message first,
    // so the two change places here. It is set on the present model only; a model made later needs
    // it again.
    void usePortal() {
        model->setFolderPanel([](const fs::path& start, const std::string& label, const std::string& message) {
            return CommandLineInterface::chooseFolder(start, message, label);
        });
    }
};

// The run count also rules out a run that began and ended before the model was asked.
TEST_F(SuggestionDriver, WithoutASavedRecordNothingIsScannedAndTheUserIsInvited) {
    RunCount runs(*model);
    model->startSuggestions();
    EXPECT_FALSE(model->suggestionScan());
    EXPECT_TRUE(model->needsLookAccess());
    EXPECT_FALSE(model->lookingForFolders());
    EXPECT_EQ(runs.count(), 0);
    EXPECT_FALSE(fs::exists(container / "suggestions.json"));
    EXPECT_TRUE(model->suggestions().empty());
}

TEST_F(SuggestionDriver, ARunIsDueByTheAgeAndCompletenessOfTheLastOne) {
    struct Case {
        bool complete;
        double ago;
        bool due;
    };
    // A complete run lasts a day and a partial one an hour, and the limit itself is not yet due:
    // 86400 s waits while one microsecond more starts a run, and a partial record waits at 3600 s
    // and starts at 3601 s.
    const std::vector<Case> cases = {
        {true, 3601, false}, {true, 86400, false}, {true, 86400.000001, true}, {true, 86401, true},
        {false, 3600, false}, {false, 3601, true}, {false, 90000, true},
    };
    for (const Case& c : cases) {
        model = std::make_unique<AppModel>(AppModel::Options{.clock = [this] { return frozenNow(); }});
        const SuggestionScan before = record(c.ago, c.complete);
        // The record must be on disk before startSuggestions, which reads it.
        save(before);
        RunCount runs(*model);
        model->startSuggestions();
        const std::string what = std::to_string(c.ago) + (c.complete ? " complete" : " partial");
        EXPECT_EQ(model->lookingForFolders(), c.due) << what;
        awaitRunEnd();
        EXPECT_EQ(runs.count(), c.due ? 1 : 0) << what;
        ASSERT_TRUE(saved()) << what;
        if (c.due) {
            // Exact equality is possible because the clock stands still during the run.
            EXPECT_EQ(saved()->scannedAt, frozenNow()) << what;
            EXPECT_TRUE(saved()->complete) << what;
        } else {
            EXPECT_EQ(*saved(), before) << what;
        }
        EXPECT_FALSE(fs::exists(progressFile())) << what;
    }
}

TEST_F(SuggestionDriver, AnUnfinishedRunIsResumedOnlyFromAWalkBegunLessThanAWeekAgo) {
    struct Case {
        std::string what;
        std::optional<double> begunAgo; // none: a file that is not a progress record
        bool resumed;
    };
    // A week is 604800 s. At 604799 s the walk is resumed, at exactly 604800 s it is thrown away,
    // and so is a file that cannot be read as progress; in those cases the run starts from the
    // top.
    const std::vector<Case> cases = {
        {"begun six days ago", 6 * 86400.0, true},
        {"begun a second short of a week ago", 604799.0, true},
        {"begun a week ago", 604800.0, false},
        {"begun eight days ago", 8 * 86400.0, false},
        {"not a progress record", std::nullopt, false},
    };
    for (const Case& c : cases) {
        model = std::make_unique<AppModel>(AppModel::Options{.clock = [this] { return frozenNow(); }});
        // A partial record of 3601 s ago is just due, so startSuggestions begins a run in all
        // cases and the progress file alone makes the difference.
        save(record(3601, false));
        if (c.begunAgo)
            savedWalk(*c.begunAgo).write(progressFile());
        else
            writeText(progressFile(), "not a property list");
        model->startSuggestions();
        awaitRunEnd();
        ASSERT_TRUE(model->suggestionScan()) << c.what;
        // No folder "Saved" exists on disk, so its path can only come from the saved walk. A fresh
        // walk of the empty home finds nothing.
        const std::vector<std::string> expected =
            c.resumed ? std::vector<std::string>{(look / "Saved").string()} : std::vector<std::string>{};
        EXPECT_EQ(pathsOf(model->suggestionScan()->suggestions), expected) << c.what;
        EXPECT_TRUE(model->suggestionScan()->complete) << c.what;
        // A complete run leaves no progress, resumed or not.
        EXPECT_FALSE(fs::exists(progressFile())) << c.what;
    }
}

TEST_F(SuggestionDriver, LookAgainStartsAfreshWhateverTheProgressSays) {
    // Ten seconds is far too recent for the schedule, so the run below happens because it was
    // asked for.
    save(record(10, false));
    savedWalk(60).write(progressFile());
    model->loadSuggestions();
    // The call returns after the run has ended, so the results can be checked without waiting.
    // With false, the saved walk is ignored, and its folder "Saved" does not appear.
    model->lookForFolders(false);
    ASSERT_TRUE(model->suggestionScan());
    EXPECT_TRUE(model->suggestionScan()->suggestions.empty());
    EXPECT_FALSE(fs::exists(progressFile()));
    EXPECT_EQ(saved()->scannedAt, frozenNow());
}

TEST_F(SuggestionDriver, StartingAgainDuringARunStartsNothingMore) {
    save(record(90000));
    RunCount runs(*model);
    {
        // The run cannot store its outcome while the main thread is held here.
        std::lock_guard main(model->mainThread());
        model->startSuggestions();
        ASSERT_TRUE(model->lookingForFolders());
        for (int i = 0; i < 5; ++i) model->startSuggestions();
        model->lookForFolders(false); // dropped too, and so returns at once
    }
    awaitRunEnd();
    // The finished run stamped the record with the held time, which makes its age 0 s, so these
    // further starts find nothing due.
    for (int i = 0; i < 5; ++i) model->startSuggestions();
    EXPECT_EQ(runs.count(), 1);
}

TEST_F(SuggestionDriver, AFolderThatCanNoLongerBeReachedResetsTheRecordAndSavesIt) {
    struct Case {
        std::string what;
        std::function<void(SuggestionScan&)> spoil;
    };
    // Each way of losing the folder is applied to a record that was good when made: bookmarkOf
    // needs the folder, so it may be removed or replaced only afterwards.
    const std::vector<Case> cases = {
        {"the folder removed", [&](SuggestionScan&) { fs::remove_all(look); }},
        {"a file in its place",
         [&](SuggestionScan&) {
             fs::remove_all(look);
             writeText(look, "");
         }},
        {"no bookmark bytes that decode", [&](SuggestionScan& scan) { scan.rootBookmark = Bytes{1, 2, 3}; }},
    };
    for (const Case& c : cases) {
        // Every case gets a folder of its own, numbered by its position in the list, since the
        // earlier ones have destroyed theirs.
        look = dir / ("look-" + std::to_string(&c - cases.data()));
        fs::create_directories(look);
        model = std::make_unique<AppModel>(AppModel::Options{.clock = [this] { return frozenNow(); }});
        SuggestionScan scan = record(90000, true, {suggestion((look / "Old").string())}, {"/gone", "/gone"});
        c.spoil(scan);
        save(scan);
        model->startSuggestions();
        awaitRunEnd();
        ASSERT_TRUE(saved()) << c.what;
        const SuggestionScan reset = *saved();
        EXPECT_EQ(reset.root, look.string()) << c.what;
        EXPECT_FALSE(reset.rootBookmark) << c.what;
        EXPECT_TRUE(reset.suggestions.empty()) << c.what;
        // The root and the dismissed paths stay, duplicates included, while the suggestions and
        // the bookmark go. The scan time falls back to distantPast, as if the folder had never
        // been scanned.
        EXPECT_EQ(reset.scannedAt, SuggestionScanner::distantPast()) << c.what;
        EXPECT_TRUE(reset.complete) << c.what;
        EXPECT_THAT(reset.dismissed, ElementsAre("/gone", "/gone")) << c.what;
        EXPECT_EQ(model->suggestionScan(), reset) << c.what;
        EXPECT_TRUE(model->needsLookAccess()) << c.what;
        // No access: no automatic run, and the look-here questions answer no.
        RunCount runs(*model);
        // Even with a scan time that old, a start does nothing as long as there is no bookmark.
        model->startSuggestions();
        EXPECT_EQ(runs.count(), 0) << c.what;
        EXPECT_FALSE(model->isInScanRoot((look / "Big").string())) << c.what;
        EXPECT_FALSE(model->accessRoot((look / "Big").string())) << c.what;
    }
}

TEST_F(SuggestionDriver, AFolderReplacedAtItsPathIsOpenedWithABookmarkMadeAnew) {
    // The saved bookmark belongs to the folder that is about to be moved away, not to the new one
    // that takes over its path.
    save(record(90000));
    // Moved away first, so that the new folder cannot be given the old one's inode.
    fs::rename(look, dir / "old-home");
    fs::create_directories(look);
    model->loadSuggestions();
    const auto opened = model->openLookAccess();
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, look);
    EXPECT_EQ(model->lookAccess(), look);
    ASSERT_TRUE(saved());
    // Opening has also saved the new bookmark. It equals one made from the new folder and resolves
    // without being stale, so the next start need not repeat this.
    EXPECT_EQ(saved()->rootBookmark, bookmarkOf(look));
    const auto resolved = Bookmark::decode(*saved()->rootBookmark)->resolve();
    ASSERT_TRUE(resolved);
    EXPECT_FALSE(resolved->stale);
}

TEST_F(SuggestionDriver, DismissedPathsSurviveRunsResetsAndANewFolder) {
    PortalChooser portal(dir / "bus");
    usePortal();
    save(record(90000, true, {suggestion((look / "A").string()), suggestion((look / "B").string())}));
    model->loadSuggestions();
    // Dismissed twice on purpose: the list keeps both entries as they came, and later steps must
    // neither merge nor drop them.
    model->dismissSuggestion(suggestion((look / "A").string()));
    model->dismissSuggestion(suggestion((look / "A").string()));
    EXPECT_THAT(saved()->dismissed, ElementsAre((look / "A").string(), (look / "A").string()));
    EXPECT_EQ(pathsOf(model->suggestions()), std::vector<std::string>{(look / "B").string()});

    model->lookForFolders(true);
    EXPECT_THAT(saved()->dismissed, ElementsAre((look / "A").string(), (look / "A").string()));

    // Look Here on another folder.
    const fs::path other = dir / "other";
    fs::create_directories(other);
    // The answer has to be ready before chooseLookFolder is called, since that call waits for the
    // panel.
    portal.answer(other);
    model->chooseLookFolder();
    ASSERT_TRUE(saved());
    EXPECT_EQ(saved()->root, other.string());
    EXPECT_THAT(saved()->dismissed, ElementsAre((look / "A").string(), (look / "A").string()));

    // And a reset after the folder went, seen by the next start of the application.
    fs::remove_all(other);
    // A new model has just the file to go by, so the dismissed paths must have been saved there.
    model = std::make_unique<AppModel>(AppModel::Options{.clock = [this] { return frozenNow(); }});
    model->loadSuggestions();
    // The folder is gone, so this resets the record instead of scanning, and the reset keeps the
    // dismissed paths.
    model->lookForFolders(true);
    EXPECT_FALSE(saved()->rootBookmark);
    EXPECT_THAT(saved()->dismissed, ElementsAre((look / "A").string(), (look / "A").string()));
}

TEST_F(SuggestionDriver, ASuggestionInOrAroundAKeptFolderIsNotOffered) {
    struct Case {
        std::string kept;
        bool offered;
    };
    // A kept folder hides a suggestion that is the same as it, lies inside it or contains it.
    // Whole path components are compared: "/Users/a/Mov" and "/Users/a/Movies Old" share letters
    // with "/Users/a/Movies" but are neither above nor below it.
    const std::vector<Case> cases = {
        {"/Users/a/Movies", false},    {"/Users/a/Movies/Old", false}, {"/Users/a", false},
        {"/Users/a/Movies Old", true}, {"/Users/a/Mov", true},         {"/Users/ab", true},
    };
    SuggestionScan scan = record(0, true, {suggestion("/Users/a/Movies"), suggestion("/Users/b/Music")});
    // Set once for all cases. The offered list still changes with each configuration, so the
    // filter works when the list is asked for and leaves the record whole.
    model->setSuggestionScan(scan);
    for (const Case& c : cases) {
        AppConfig config;
        config.rooms.push_back(RoomConfig("f1", "Kept", MountKind::fskit, c.kept, {}));
        model->setConfig(config);
        const std::vector<std::string> offered =
            c.offered ? std::vector<std::string>{"/Users/a/Movies", "/Users/b/Music"} : std::vector<std::string>{"/Users/b/Music"};
        EXPECT_EQ(pathsOf(model->suggestions()), offered) << c.kept;
    }
}

TEST_F(SuggestionDriver, TheScannerIsHandedTheKeptFoldersTheLocalStoragesAndTheContainer) {
    AppConfig config;
    config.rooms.push_back(RoomConfig("f1", "Work", MountKind::fskit, "/srv/work", {}));
    config.providers.push_back(diskEntry("d1", "~/Backups"));
    ProviderEntry off = diskEntry("d2", "/mnt/off");
    // A disabled storage is still listed, as its folder holds stored data all the same.
    off.enabled = false;
    config.providers.push_back(off);
    config.providers.push_back(diskEntry("d3", "~"));
    ProviderEntry pathless = diskEntry("d4", "/x");
    pathless.config.settings.clear();
    config.providers.push_back(pathless);
    model->setConfig(config);
    // Kept folders come first, then the storages in the order of the configuration, then the
    // container. A leading "~" is replaced by the home folder, and the storage without a path is
    // left out.
    EXPECT_THAT(model->takenPaths(),
                ElementsAre("/srv/work", home.string() + "/Backups", "/mnt/off", home.string(), container.string()));
}

TEST_F(SuggestionDriver, APathIsInTheLookHereFolderWhenItLiesStrictlyBelowIt) {
    struct Case {
        fs::path root;
        std::string path;
        bool inside;
    };
    const fs::path a = dir / "Users" / "a";
    fs::create_directories(a / "x");
    fs::create_directories(dir / "Users" / "ab");
    fs::create_directory_symlink(a / "x", dir / "Users" / "link");
    // Links and ".." are followed before comparing: "link/y" ends in a/x and counts, "a/../ab/x"
    // ends in ab and does not. The last component need not exist. For the root "/" anything below
    // it counts.
    const std::vector<Case> cases = {
        {a, a.string(), false},
        {a, a.string() + "/", false},
        {a, (a / "Big").string(), true},
        {a, (a / "x" / "y").string(), true},
        {a, (dir / "Users" / "ab" / "x").string(), false},
        {a, (dir / "Users" / "link" / "y").string(), true}, // through a link into it
        {a, (a / ".." / "ab" / "x").string(), false},
        {"/", "/Big", true},
    };
    for (const Case& c : cases) {
        SuggestionScan scan;
        scan.root = c.root.string();
        scan.rootBookmark = bookmarkOf(c.root);
        model->setSuggestionScan(scan);
        EXPECT_EQ(model->isInScanRoot(c.path), c.inside) << c.root << " " << c.path;
    }
    // Without a bookmark, or without any record, the answer is no even for a path that lies below
    // the root.
    SuggestionScan noBookmark;
    noBookmark.root = a.string();
    model->setSuggestionScan(noBookmark);
    EXPECT_FALSE(model->isInScanRoot((a / "Big").string()));
    model->setSuggestionScan(std::nullopt);
    EXPECT_FALSE(model->isInScanRoot((a / "Big").string()));
}

TEST_F(SuggestionDriver, TheAccessRootIsTheParentReachedThroughTheLookHereFolder) {
    fs::create_directories(look / "Projects");
    fs::create_directory_symlink(look / "Projects", look / "Link");
    model->setSuggestionScan(record(0));
    EXPECT_FALSE(model->accessRoot((dir / "elsewhere" / "new").string()));
    EXPECT_FALSE(model->lookAccess()) << "nothing is opened for a path outside";
    // Asking for a path inside opens the look-here folder as a side effect, which the next line
    // checks; the refused path before it opened nothing.
    EXPECT_EQ(model->accessRoot((look / "Projects" / "new").string()), look / "Projects");
    EXPECT_EQ(model->lookAccess(), look);
    // The parent is returned with its link resolved, so both ways to Projects give the same
    // folder.
    EXPECT_EQ(model->accessRoot((look / "Link" / "new").string()), look / "Projects");
    EXPECT_EQ(model->accessRoot((look / "new").string()), look);
    EXPECT_FALSE(model->accessRoot((look / "Missing" / "new").string())) << "a parent that is not there";
}

TEST_F(SuggestionDriver, AllowStoresABookmarkOnlyForTheLookHereFolderItself) {
    PortalChooser portal(dir / "bus");
    usePortal();
    fs::create_directories(look / "Big");
    const fs::path other = dir / "other";
    fs::create_directories(other);
    fs::create_directory_symlink(look, dir / "link");
    const FolderSuggestion big = suggestion((look / "Big").string());
    struct Case {
        std::string what;
        std::optional<fs::path> answer; // none: cancelled
        bool allowed;
    };
    // The answer is compared by the folder it leads to, so a link to the look-here folder is
    // accepted, while a folder inside it is refused even though it contains the very suggestion.
    const std::vector<Case> cases = {
        {"cancelled", std::nullopt, false},
        {"another folder", other, false},
        {"a folder inside it", look / "Big", false},
        {"the folder through a link", dir / "link", true},
        {"the folder itself", look, true},
    };
    for (const Case& c : cases) {
        SuggestionScan scan = record(0);
        scan.rootBookmark = Bytes{9, 9}; // one that no longer serves
        save(scan);
        // Starts each case without access opened by the one before, so lookAccess at the end shows
        // the effect of this answer.
        model = std::make_unique<AppModel>(AppModel::Options{.clock = [this] { return frozenNow(); }});
        usePortal();
        model->loadSuggestions();
        if (c.answer)
            portal.answer(*c.answer);
        else
            portal.cancel();
        // The portal keeps its calls over all cases, so the new one is found by comparing with the
        // count before.
        const std::size_t asked = portal.calls().size();
        EXPECT_EQ(model->regainAccess(big), c.allowed) << c.what;
        ASSERT_EQ(portal.calls().size(), asked + 1) << c.what;
        const auto call = portal.calls().back();
        EXPECT_EQ(call["options"]["accept_label"], "Allow");
        EXPECT_EQ(call["options"]["directory"], true);
        EXPECT_EQ(call["options"]["current_folder"]["text"], look.string());
        EXPECT_EQ(call["title"], "Vornhale can no longer open \u201chome\u201d, where it found \u201cBig\u201d. Click Allow to "
                                 "let it in again.");
        if (c.allowed) {
            EXPECT_EQ(saved()->rootBookmark, bookmarkOf(*c.answer)) << c.what;
            EXPECT_EQ(model->suggestionScan()->rootBookmark, bookmarkOf(*c.answer)) << c.what;
            EXPECT_TRUE(model->lookAccess()) << c.what;
        } else {
            // A refused or cancelled panel leaves the record as it was in the file and in the
            // model, even though its bookmark no longer works.
            EXPECT_EQ(*saved(), scan) << c.what;
            EXPECT_EQ(model->suggestionScan(), scan) << c.what;
            EXPECT_FALSE(model->lookAccess()) << c.what;
        }
    }
    // Allowed, but the suggested folder itself is gone: the answer is no.
    fs::remove_all(look / "Big");
    portal.answer(look);
    EXPECT_FALSE(model->regainAccess(big));
    EXPECT_EQ(saved()->rootBookmark, bookmarkOf(look));
}

TEST_F(SuggestionDriver, LookHereAsksThePortalAndScansTheFolderChosen) {
    PortalChooser portal(dir / "bus");
    usePortal();
    ScanTree tree;
    tree.old("Old/a.bin", justOver);
    portal.cancel();
    model->chooseLookFolder();
    EXPECT_FALSE(model->suggestionScan()) << "a cancel changes nothing";
    ASSERT_EQ(portal.calls().size(), 1u);
    EXPECT_EQ(portal.calls()[0]["options"]["accept_label"], "Look Here");
    // With no record yet, the panel opens at the home folder.
    EXPECT_EQ(portal.calls()[0]["options"]["current_folder"]["text"], home.string());
    EXPECT_EQ(portal.calls()[0]["title"], "Vornhale looks here for big folders you have not used for a while. Nothing "
                                          "moves until you choose one to keep.");

    portal.answer(tree.root());
    hold(dateNow());
    model->chooseLookFolder();
    ASSERT_TRUE(saved());
    EXPECT_EQ(saved()->root, tree.root().string());
    EXPECT_EQ(saved()->rootBookmark, bookmarkOf(tree.root()));
    EXPECT_EQ(pathsOf(saved()->suggestions), std::vector<std::string>{tree.path("Old")});
    EXPECT_FALSE(model->needsLookAccess());
}

TEST_F(SuggestionDriver, LookHereDuringARunDropsThatRunsOutcomeAndTouchesNoFile) {
    PortalChooser portal(dir / "bus");
    usePortal();
    ScanTree tree;
    tree.old("Old/a.bin", justOver);
    look = tree.root();
    // The clock has to be set before the record is made: record() counts its 90000 s back from the
    // held time, and moving the clock afterwards would change the age.
    hold(dateNow());
    const SuggestionScan before = record(90000);
    save(before);
    // The raw bytes are kept, so even rewriting an equal record in another form would be noticed.
    const std::string bytesBefore = readText(container / "suggestions.json");
    const fs::path other = dir / "other";
    fs::create_directories(other);
    portal.answer(other);
    RunCount runs(*model);
    {
        // While the main thread is held, the run cannot hand over what it found. The new folder is
        // therefore in place before the outcome arrives, which then belongs to a root that is no
        // longer the model's and is dropped.
        std::lock_guard main(model->mainThread());
        model->startSuggestions();
        ASSERT_TRUE(model->lookingForFolders());
        model->chooseLookFolder(); // its own run is dropped: one is under way
    }
    awaitRunEnd();
    EXPECT_EQ(runs.count(), 1);
    ASSERT_TRUE(model->suggestionScan());
    EXPECT_EQ(model->suggestionScan()->root, other.string());
    EXPECT_TRUE(model->suggestionScan()->suggestions.empty());
    // The newly chosen folder lives in memory alone at this point; the file receives it when the
    // next run stores its outcome.
    EXPECT_EQ(readText(container / "suggestions.json"), bytesBefore);
    EXPECT_FALSE(fs::exists(progressFile()));
    // The new folder is due at once.
    model->startSuggestions();
    awaitRunEnd();
    EXPECT_EQ(saved()->root, other.string());
}

TEST_F(SuggestionDriver, AModelThatGoesDuringARunKeepsItsWalkForTheNextStart) {
    ScanTree tree;
    // Forty folders with a hundred subfolders each, which gives the walk enough to list that it is
    // still under way when the model goes.
    for (int i = 0; i < 4000; ++i) tree.folder("f" + std::to_string(i % 40) + "/g" + std::to_string(i));
    look = tree.root();
    const SuggestionScan before = record(90000);
    save(before);
    model->startSuggestions();
    ASSERT_TRUE(model->lookingForFolders());
    model.reset(); // asks the run to stop; it stops at its next check
    ASSERT_TRUE(fs::exists(progressFile()));
    const auto progress = SuggestionScanner::Progress::decode(files::readFile(progressFile()));
    EXPECT_EQ(progress.root, look.string());
    // Folders still waiting to be listed show that the walk was cut short and that a later run has
    // somewhere to go on from.
    EXPECT_FALSE(progress.waiting.empty());
    EXPECT_EQ(*saved(), before) << "nothing else is stored";
}

} // namespace
} // namespace vornhale::testing
