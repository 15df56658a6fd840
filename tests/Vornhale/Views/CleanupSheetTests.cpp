// The cleanup sheet over a folder's state database: loading, the empty box, the rows with what
// would go at once and the summary; then over a real engine's record of a tree with projects,
// turning cleanup on and the keeper deleting what was due. Turning on keeps what changed in the
// folder's entry while the sheet was open: a rename from the command line, a give-back.
#include <csignal>

#include <gtest/gtest.h>

#include <QScrollArea>
#include <QScrollBar>

#include "RuleListFixture.hpp"
#include "Vornhale/Model/CleanupKeeper.hpp"
#include "ImageReading.hpp"
#include "Vornhale/UI/ControlPainting.hpp"
#include "Vornhale/UI/RenderToImage.hpp"
#include "Vornhale/UI/ScrollBars.hpp"
#include "Vornhale/UI/SheetFrame.hpp"
#include "Vornhale/UI/SheetHost.hpp"
#include "Vornhale/UI/TextFormatting.hpp"
#include "platform/Formatters.hpp"
#include "support/GitRepo.hpp"
#include "support/RoomRunnerProcess.hpp"

using namespace vornhale;
using namespace vornhale::testing;
using namespace vornhale::views;
using namespace std::chrono_literals;
using Paths = std::vector<std::string>;

namespace {

// Puts a real CleanupSheet in a shown window and compares what it displays with records whose
// sizes and ages the test chose, then checks what pressing its buttons leaves in the config.
// Records and config have to be in place before the sheet is presented, because being shown starts
// its loading, and loaded() has to pass before rows, due paths or summary are read.
// SheetOverEngine swaps the hand-made records for those of a running room runner over files on
// disk, so that the keeper has something to delete. Ages count back from the fixture's clock
// through now().
constexpr std::int64_t day = 86400;

// Whole seconds since the epoch, the unit in which the records carry `used` and which touch takes
// after its @; a fraction of a second is cut off.
std::int64_t secondsAt(Date date) { return std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch()).count(); }

// Holds the window the sheets are presented in and the helpers that read a sheet back through its
// widgets' object names. A test calls start() first, since present() needs a configured folder.
class Sheet : public RuleListFixture {
protected:
    std::unique_ptr<QWidget> window;

    void SetUp() override {
        RuleListFixture::SetUp();
        window = ui::test::shownWindow(900, 800);
        ui::test::showAndActivate(*window);
    }
    // The order matters: the sheet is built on the fixture's bridge and stands in the window, so
    // it is dismissed first, the window goes next, and the base fixture takes down its own parts
    // last.
    void TearDown() override {
        ui::SheetHost::dismiss(*window);
        settle();
        window.reset();
        RuleListFixture::TearDown();
    }
    std::int64_t now() const { return secondsAt(clockNow()); }

    // A project: its marker beside a regenerable folder of one file, last used at `used`.
    std::vector<Indexed> project(const std::string& top, const std::string& marker, const std::string& folder,
                                 std::int64_t size, std::int64_t used) {
        // The marker's 10 bytes lie beside the regenerable folder, not in it, so they are missing
        // from the sizes the tests expect: a project of 5000 shows as 5000, not 5010.
        return {{.path = top + "/" + marker, .size = 10, .used = used},
                {.path = top + "/" + folder + "/x.bin", .size = size, .used = used}};
    }
    // Joins the projects into one list so that a single index() call hands over all of them.
    void records(const std::vector<std::vector<Indexed>>& projects) {
        std::vector<Indexed> all;
        for (const auto& one : projects) all.insert(all.end(), one.begin(), one.end());
        index(all);
    }
    // `count` node projects p0, p1, ... in use now, none due.
    void recordPackages(int count) {
        // Sizes run 100, 101, 102 and so on, so no two projects are the same size.
        std::vector<std::vector<Indexed>> projects;
        for (int i = 0; i < count; ++i)
            projects.push_back(project("p" + std::to_string(i), "package.json", "node_modules", 100 + i, now()));
        records(projects);
    }

    // The folder must be in the config, as the looked-up entry is dereferenced unchecked. The
    // sheet comes back possibly still loading, so callers go through loaded() before reading it.
    // The pointer is for looking at the sheet while it is presented; no test deletes it.
    CleanupSheet* present(const std::string& id = "R1") {
        auto* sheet = new CleanupSheet(*bridge, *model->config().room(id), nullptr, clock);
        ui::SheetHost::present(*window, sheet);
        settle();
        return sheet;
    }
    // Loading finishes through the event loop, so each poll settles before it asks. The ASSERT
    // leaves just this helper: after a timeout the failure is recorded, but the calling test
    // carries on with a sheet that is still loading.
    static void loaded(CleanupSheet& sheet) {
        ASSERT_TRUE(eventually([&] {
            settle();
            return !sheet.isLoading();
        }, 60s));
        settle();
    }
    // Each row's object name is its item's path. The list keeps the order of the rows, so
    // comparing it checks the sorting as well as the contents.
    static Paths shownPaths(const CleanupSheet& sheet) {
        Paths paths;
        for (QWidget* row : sheet.itemRows()) paths.push_back(row->objectName().toStdString());
        return paths;
    }
    // A missing label gives "(none)" and an empty one gives "", so a test can tell a label that
    // was left out from one without text.
    static std::string textOf(QWidget* inside, const char* name) {
        auto* label = inside->findChild<QLabel*>(name);
        return label ? label->text().toStdString() : "(none)";
    }
    static std::string size(std::int64_t bytes) { return byteCountFormatter().string(bytes); }
};

TEST_F(Sheet, LoadsWithTurnOnDisabledThenShowsNothingMatchesInTheSmallBox) {
    start(); // no state database: no candidates
    // Built by hand because present() settles before it returns, and the loading state could be
    // over by then.
    auto* sheet = new CleanupSheet(*bridge, *model->config().room("R1"), nullptr, clock);
    EXPECT_TRUE(sheet->isLoading());
    ui::SheetHost::present(*window, sheet); // shown: the list starts loading
    EXPECT_FALSE(sheet->turnOnButton()->isEnabled());
    EXPECT_EQ(sheet->listBox()->height(), 150);
    const auto texts = sheet->listBox()->findChildren<QLabel*>();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back()->text(), "Looking through Docs…");
    render(*window, "cleanup-loading");
    loaded(*sheet);
    // items() is dereferenced here, so after loading it must hold a list, even one without
    // entries.
    EXPECT_TRUE(sheet->items()->empty());
    EXPECT_EQ(sheet->listBox()->height(), 150);
    // findChildren also returns hidden labels, such as one left from the loading state, so the
    // texts are filtered by visibility.
    QStringList shown;
    for (QLabel* label : sheet->listBox()->findChildren<QLabel*>())
        if (label->isVisible()) shown << label->text();
    EXPECT_TRUE(shown.contains("Nothing matches yet"));
    EXPECT_TRUE(shown.contains("No dependencies, build products or caches are in this folder now."));
    EXPECT_FALSE(sheet->summary()->isVisible());
    EXPECT_TRUE(sheet->turnOnButton()->isEnabled()) << "what matches later is cleaned up too";
    render(*window, "cleanup-empty");
    click(sheet->cancelButton());
    EXPECT_EQ(ui::SheetHost::presented(*window), nullptr);
    // Cancelling closes the sheet and leaves the stored policy as it was.
    EXPECT_FALSE(stored().policy.cleansUp);
}

TEST_F(Sheet, DueItemsComeFirstMarkedAndTheSummaryCountsThem) {
    start();
    // Two projects unused for 30 and 20 days are due; the one used 30 seconds ago is not.
    records({project("a", "package.json", "node_modules", 5000, now() - 30 * day),
             project("b", "Cargo.toml", "target", 9000, now() - 30),
             project("c", "pom.xml", "target", 3000, now() - 20 * day)});
    CleanupSheet* sheet = present();
    loaded(*sheet);
    // b/target is the largest at 9000 bytes and still comes last, because being due outranks size.
    EXPECT_EQ(shownPaths(*sheet), (Paths{"a/node_modules", "c/target", "b/target"}));
    EXPECT_EQ(sheet->due(), (std::set<std::string>{"a/node_modules", "c/target"}));
    // Three rows need less than the 150 of the empty box, so the box shrinks to them.
    EXPECT_EQ(sheet->listBox()->height(), 117);
    const auto rows = sheet->itemRows();
    EXPECT_NE(rows[0]->findChild<QWidget*>("due"), nullptr);
    EXPECT_EQ(rows[0]->findChild<QWidget*>("due")->toolTip(), tip("Deleted right away"));
    EXPECT_EQ(rows[2]->findChild<QWidget*>("due"), nullptr);
    EXPECT_EQ(textOf(rows[2], "used"), "In use");
    EXPECT_EQ(textOf(rows[0], "used"),
              "Used " + ui::relativeTimeText(Date(std::chrono::seconds(now() - 30 * day)), clockNow()));
    EXPECT_EQ(textOf(rows[0], "size"), size(5000));
    // One file, not two: pom.xml marks the project but is not part of what would be deleted.
    EXPECT_EQ(rows[1]->toolTip(),
              tip(QString::fromStdString("Maven · 1 files, " + size(3000) + " of them on this computer")));
    // 5000 + 9000 + 3000 = 17000: the total takes in the folder that is not due, while the line
    // below counts the two that are.
    EXPECT_EQ(textOf(sheet->summary(), "count"), "3 folders, " + size(17000));
    EXPECT_EQ(textOf(sheet->summary(), "deleted"), "2 deleted right away");
    render(*window, "cleanup-items");
    // Two minutes after its last use a folder no longer reads "In use", as the one used 30 seconds
    // ago does above.
    EXPECT_EQ(CleanupSheet::usedText(now() - 120, clockNow()).toStdString(),
              "Used " + ui::relativeTimeText(Date(std::chrono::seconds(now() - 120)), clockNow()));
}

TEST_F(Sheet, SixItemsFillTheTallestBoxAndOneItemSummarisesAlone) {
    start();
    recordPackages(6);
    CleanupSheet* sheet = present();
    loaded(*sheet);
    EXPECT_EQ(sheet->itemRows().size(), 6u);
    // Three rows took 117, about 39 each, so six would want some 234. The box stops at 230 and the
    // rest is reached by scrolling.
    EXPECT_EQ(sheet->listBox()->height(), 230);
    auto* scroll = sheet->listBox()->findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0) << "it scrolls";
    EXPECT_EQ(textOf(sheet->summary(), "deleted"), "(none)") << "nothing due";
    // The first sheet has to go before the config is replaced and another sheet is presented in
    // the same window.
    ui::SheetHost::dismiss(*window);

    AppConfig config = model->config();
    // R1 leaves the config, and the single project is recorded under R2, so the six projects above
    // cannot enter the second summary.
    config.rooms.clear();
    model->setConfig(config);
    docs = folder("R2", "One");
    configure({disk(storage)}, {docs});
    index({{.path = "x/package.json"}, {.path = "x/node_modules/a", .size = 4000, .used = now()}}, "R2");
    sheet = present("R2");
    loaded(*sheet);
    // One item takes the singular "folder", and as it was used just now the label for deletions is
    // left out altogether.
    EXPECT_EQ(textOf(sheet->summary(), "count"), "1 folder, " + size(4000));
    EXPECT_EQ(textOf(sheet->summary(), "deleted"), "(none)");
}

TEST_F(Sheet, TheRowsStandOnTheBoxsRoundedOutlinedSurfaceWithAThemedBarInsideItsCornersInEitherLook) {
    start();
    recordPackages(7); // more than the tallest box shows
    CleanupSheet* sheet = present();
    loaded(*sheet);
    QWidget& box = *sheet->listBox();
    auto* scroll = box.findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    QScrollBar& bar = *scroll->verticalScrollBar();
    // The box's outline as a path with corners of 8, against which the bar's position is tested
    // below.
    const QPainterPath shape = ui::continuousRoundedRect(QRectF(box.rect()), 8);
    // scrollKnobRect answers in the bar's own coordinates, so the result is moved into the box's.
    // It is a lambda because the knob has to be measured again after each change of the scroll
    // value.
    const auto knob = [&] { return ui::scrollKnobRect(bar).translated(QPointF(bar.mapTo(&box, QPoint(0, 0)))); };
    for (const ui::Appearance appearance : {ui::Appearance::light, ui::Appearance::dark}) {
        SCOPED_TRACE(appearance == ui::Appearance::dark ? "dark" : "light");
        const QColor surface = ui::Surface().resolved(appearance);
        const QColor ink = ui::Ink().resolved(appearance);
        // Both ends of the scroll range are tried, since the knob comes close to the top corners
        // at one and to the bottom corners at the other.
        for (const bool atEnd : {false, true}) {
            bar.setValue(atEnd ? bar.maximum() : 0);
            settle();
            const QImage image = ui::renderToImage(box, 2, appearance);
            // Between each row's path and its figures: the box's Surface, not the stock window grey.
            int rowsSeen = 0;
            for (QWidget* row : sheet->itemRows()) {
                // Halfway across the box at the height of the row's centre, where neither the path
                // nor the figures are drawn.
                const QPointF middle(box.width() / 2.0, row->mapTo(&box, row->rect().center()).y());
                // A row scrolled out of view, or with its centre within 2 of the edge, would be
                // sampled outside the box or on its outline.
                if (middle.y() < 2 || middle.y() > box.height() - 2) continue;
                ++rowsSeen;
                EXPECT_TRUE(ui::test::coloursNear(ui::test::pixelAt(image, middle), surface, 1))
                    << ui::test::pixelAt(image, middle).name().toStdString() << " at " << middle.y();
            }
            // Keeps the loop above from passing because it skipped every row.
            EXPECT_GE(rowsSeen, 5);
            // Rounded, its very corner clear; outlined in Ink at 10 % along its edge.
            EXPECT_EQ(ui::test::pixelAt(image, {0.5, 0.5}).alpha(), 0);
            // The outline is translucent, so the expected colour is a tenth of Ink mixed into the
            // Surface; the tolerance of 3 allows for rounding in the blend.
            EXPECT_TRUE(ui::test::coloursNear(ui::test::pixelAt(image, {0.5, box.height() / 2.0}), ui::mixedColor(surface, ink, 0.1), 3));
            // The bar: a capsule of Ink over the Surface that ends inside the box's corners.
            const QRectF shown = knob();
            ASSERT_FALSE(shown.isEmpty());
            // The knob's whole bounding rectangle must lie inside the rounded shape, which asks
            // for more than the capsule itself would need.
            EXPECT_TRUE(shape.contains(shown)) << shown.top() << " to " << shown.bottom() << " of " << box.height();
            EXPECT_TRUE(ui::test::coloursNear(ui::test::pixelAt(image, shown.center()), ui::mixedColor(surface, ink, 0.32), 3));
        }
    }
}

TEST_F(Sheet, AFolderThatDoesNotUploadOrIsGivenBackShowsNothingDeletedRightAway) {
    // Set before start(), so the folder is already being given back when the sheet opens.
    docs.leaving = Leaving(clockNow(), 0);
    start();
    records({project("a", "package.json", "node_modules", 5000, now() - 30 * day)});
    CleanupSheet* sheet = present();
    loaded(*sheet);
    // The folder is still listed, though it has gone unused for 30 days; being given back takes
    // away just the due mark.
    EXPECT_EQ(shownPaths(*sheet), (Paths{"a/node_modules"}));
    EXPECT_TRUE(sheet->due().empty()) << "the keeper deletes nothing in a folder being given back";
    EXPECT_EQ(textOf(sheet->summary(), "deleted"), "(none)");
}

TEST_F(Sheet, TurningOnKeepsAGiveBackBegunWhileTheSheetWasOpen) {
    start();
    CleanupSheet* sheet = present();
    loaded(*sheet);
    // Another part of the application marks the folder as being given back meanwhile.
    AppConfig config = model->config();
    // The sheet was opened on the entry as it stood before this change, so writing that entry back
    // whole would lose the give-back. Turning on has to change the policy in the current entry.
    config.rooms.front().leaving = Leaving(clockNow(), 0);
    model->setConfig(config);
    model->save();
    click(sheet->turnOnButton());
    EXPECT_EQ(ui::SheetHost::presented(*window), nullptr);
    EXPECT_TRUE(stored().policy.cleansUp);
    EXPECT_TRUE(stored().leaving.has_value()) << "the give-back under way stays";
    // Checked in the model too, as the stored config and the one in memory could differ.
    EXPECT_TRUE(model->config().room("R1")->leaving.has_value());
}

TEST_F(Sheet, AFolderRenamedFromTheCommandLineWhileTheSheetIsOpenKeepsItsNewName) {
    VORNHALE_REQUIRE_PEER(fs::exists(VORNHALE_PROGRAM), std::string("vornhale at ") + VORNHALE_PROGRAM);
    start();
    // The rename is made by another process, so the model learns of it by watching the config. The
    // watch has to be running before the command is.
    model->observeConfigChanges();
    CleanupSheet* sheet = present();
    loaded(*sheet);
    // The container is passed in the environment so that the program works on this test's config.
    const auto renamed = run("VORNHALE_CONTAINER=" + shellQuote(container.string()) + " " + VORNHALE_PROGRAM +
                             " folder set Docs name=Papers");
    ASSERT_EQ(renamed.exitCode, 0) << renamed.output;
    // The click waits until the model has the new name; an earlier one would test a race between
    // the two changes and not the merge.
    ASSERT_TRUE(eventually([&] { return model->config().room("R1")->name == "Papers"; }, 30s));
    click(sheet->turnOnButton());
    EXPECT_EQ(stored().name, "Papers");
    EXPECT_TRUE(stored().policy.cleansUp);
    model->stopObservingConfigChanges();
}

TEST_F(Sheet, TurningOnForAFolderNoLongerConfiguredChangesNothingAndCloses) {
    start();
    CleanupSheet* sheet = present();
    loaded(*sheet);
    AppConfig config = model->config();
    config.rooms.clear();
    model->setConfig(config);
    model->save();
    click(sheet->turnOnButton());
    EXPECT_EQ(ui::SheetHost::presented(*window), nullptr);
    // Read from the file itself: turning on must not write the removed folder back.
    EXPECT_TRUE(ConfigStore::load(container / "config.json").rooms.empty());
}

// A tree the room runner records: projects whose regenerable folders were last used long ago,
// one just now, and one inside a git repository that tracks it.
class SheetOverEngine : public Sheet {
protected:
    fs::path tree() const { return layout("R1").tree(); }
    // The date is set after writing, since writing gives the file the present time. The parent
    // folders are made on demand.
    void put(const std::string& path, std::size_t bytes, std::int64_t used) {
        const fs::path at = tree() / path;
        fs::create_directories(at.parent_path());
        writeText(at, std::string(bytes, 'r'));
        ASSERT_EQ(run("touch -d @" + std::to_string(used) + " " + shellQuote(at.string())).exitCode, 0);
    }
    // Hides the project() of Sheet and takes the date before the size, so mixing up the two would
    // still compile. The second file gets the remainder: 5001 bytes would be split into 2500 and
    // 2501.
    void project(const std::string& top, const std::string& marker, const std::string& folder, std::int64_t used,
                 std::size_t bytes) {
        put(top + "/" + marker, 10, used);
        put(top + "/" + folder + "/dep/one", bytes / 2, used);
        put(top + "/" + folder + "/dep/two", bytes - bytes / 2, used);
    }
    // The answer comes back as text, which is why counts are compared with strings such as "4".
    std::string query(const std::string& sql) { return sqliteReadOnly(layout("R1").database(), sql).output; }
    // Made for polling: a store that cannot be opened or read counts as having no events yet, and
    // the next poll tries again.
    std::vector<RoomEvent> cleaned() const {
        std::vector<RoomEvent> found;
        try {
            RoomStore store(layout("R1").database(), true);
            for (auto& event : store.events(1000))
                if (event.kind == RoomEvent::Kind::cleaned) found.push_back(std::move(event));
        } catch (const std::exception&) {
            // Not readable this moment: none seen.
        }
        return found;
    }
};

TEST_F(SheetOverEngine, AfterTurnOnTheKeeperDeletesTheDueFoldersInTheFolder) {
    VORNHALE_REQUIRE_PEER(fs::exists(VORNHALE_ROOM_RUNNER), std::string("the room runner at ") + VORNHALE_ROOM_RUNNER);
    VORNHALE_REQUIRE_PEER(haveGit(), "git");
    // Read once, so all the ages below count from the same moment.
    const std::int64_t at = now();
    fs::create_directories(tree());
    project("web", "package.json", "node_modules", at - 30 * day, 5000);
    project("rust", "Cargo.toml", "target", at - 20 * day, 7000);
    project("java", "pom.xml", "target", at - 30, 3000);
    // As old as web, so being tracked by git is what keeps it off the list.
    project("repo", "package.json", "node_modules", at - 30 * day, 3000);
    ASSERT_EQ(git(tree() / "repo", "init -q").exitCode, 0);
    ASSERT_EQ(git(tree() / "repo", "add -A").exitCode, 0);
    ASSERT_EQ(git(tree() / "repo", "commit -qm tracked").exitCode, 0);
    ASSERT_EQ(run("touch -d @" + std::to_string(at - 30 * day) + " " +
                  shellQuote((tree() / "repo/node_modules/dep/one").string()))
                  .exitCode,
              0);
    // Reached at the tree itself, which is where the keeper deletes.
    docs = folder("R1", "Docs", MountKind::fileProvider);
    docs.path = tree().string();
    start();

    RoomRunnerProcess runner(RoomRunnerProcess::Options{
        .container = container, .room = "R1", .log = dir / "runner.log", .program = VORNHALE_ROOM_RUNNER});
    // Each of the four projects has one dep/two, so four matches mean that the runner has recorded
    // all of them, the repository's too.
    ASSERT_TRUE(eventually([&] { return query("SELECT count(*) FROM files WHERE path LIKE '%/dep/two'") == "4"; }, 90s))
        << runner.output();

    CleanupSheet* sheet = present();
    loaded(*sheet);
    // The repository's folder is git's: left alone here.
    EXPECT_EQ(shownPaths(*sheet), (Paths{"rust/target", "web/node_modules", "java/target"}));
    EXPECT_EQ(sheet->due(), (std::set<std::string>{"rust/target", "web/node_modules"}));
    EXPECT_EQ(textOf(sheet->itemRows()[2], "used"), "In use");
    // 7000 + 5000 + 3000 = 15000; the repository's 3000 bytes are not counted.
    EXPECT_EQ(textOf(sheet->summary(), "count"), "3 folders, " + size(15000));
    EXPECT_EQ(sheet->frame()->findChildren<QLabel*>().size() > 0, true);
    render(*window, "cleanup-engine");
    click(sheet->turnOnButton());
    EXPECT_TRUE(stored().policy.cleansUp);

    // The next tick of the application's timer looks at the folder.
    model->tick();
    // Without this wait the checks on the files could run before the keeper has finished deleting.
    model->cleanupKeeper().waitForRuns();
    EXPECT_FALSE(fs::exists(tree() / "web/node_modules"));
    EXPECT_FALSE(fs::exists(tree() / "rust/target"));
    EXPECT_TRUE(fs::exists(tree() / "web/package.json"));
    EXPECT_TRUE(fs::exists(tree() / "java/target/dep/one")) << "in use";
    EXPECT_TRUE(fs::exists(tree() / "repo/node_modules/dep/one")) << "tracked by git";
    // The events may reach the database later than the files disappear, hence the polling.
    ASSERT_TRUE(eventually([&] { return cleaned().size() >= 2; }, 60s)) << runner.output();
    std::set<std::string> paths;
    for (const auto& event : cleaned()) paths.insert(event.path);
    // Equality also rules out an event for java or repo, which a count of at least two would let
    // through.
    EXPECT_EQ(paths, (std::set<std::string>{"rust/target", "web/node_modules"}));
    EXPECT_EQ(runner.stop(SIGTERM), 0) << runner.output();
}

} // namespace
