// The storage list over a model of storages: the empty state and the command line adding and
// removing storages while it shows, the rows with their columns, conditions and second lines,
// hover and clicks, the header's total, and the list that builds only the rows in view.
#include <csignal>

#include <QAbstractScrollArea>
#include <QEnterEvent>
#include <QLabel>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include "ImageReading.hpp"
#include "ViewsFixture.hpp"
#include "Vornhale/UI/PageBlocks.hpp"
#include "Vornhale/UI/StatusMark.hpp"
#include "Vornhale/UI/TextLine.hpp"
#include "Vornhale/UI/Theme.hpp"
#include "Vornhale/UI/UiClock.hpp"
#include "Vornhale/Views/CapacityBar.hpp"
#include "Vornhale/Views/StorageRow.hpp"
#include "Vornhale/Views/StorageView.hpp"
#include "support/ManualClock.hpp"
#include "support/RoomRunnerProcess.hpp"
#include "Vornhale/UI/VerbatimText.hpp"

using namespace vornhale;
using namespace vornhale::testing;
using namespace vornhale::views;
using namespace std::chrono_literals;

namespace {

// The storage list is checked from its inputs to what it shows. Each test writes a configuration,
// and where needed a room's status, into the fixture's container, builds a view over the bridge,
// and reads back its rows, marks, header and landmarks. Written statuses reach the view only once
// the model has read them, and settle() then lets the event loop bring the widgets up to date.
// Clicks are judged by what the shared navigation holds afterwards.
class StorageList : public ViewsFixture {
protected:
    // The view is shown at a fixed size and settled before it is returned, so geometry can be
    // measured at once. A clock passed in must outlive the view, so a test declares its clock
    // first.
    std::unique_ptr<StorageView> view(ui::UiClock& clock = ui::UiClock::shared()) {
        auto made = std::make_unique<StorageView>(*bridge, nullptr, clock);
        made->resize(880, 600);
        made->show();
        settle();
        return made;
    }
    // Only the kind is replaced after diskEntry() has built the entry, so a bucket or server made
    // here still carries a disk's settings. That is enough for rows, which show just the kind's
    // title.
    static ProviderEntry named(const std::string& id, const std::string& name,
                               ProviderKind kind = ProviderKind::localFolder) {
        ProviderEntry entry = diskEntry(id, "/nowhere/" + id, name);
        entry.config.kind = kind;
        return entry;
    }
    // The command line run as its own process over this container; its exit code.
    int commandLine(const std::string& words) {
        // The words go to the shell as they are, so a caller quotes any path in them, while the
        // container, home and program are quoted here. HOME points into the test's directory to
        // keep the user's own out of it, and input from /dev/null makes a prompt meet end of file
        // instead of waiting.
        const auto ran = vornhale::testing::run("VORNHALE_CONTAINER=" + shellQuote(container.string()) +
                                                " HOME=" + shellQuote(dir.path().string()) + " " +
                                                shellQuote(VORNHALE_PROGRAM) + " " + words + " </dev/null");
        lastOutput = ran.output;
        return ran.exitCode;
    }
    // Kept so that a failed assertion on the exit code can print what the command said.
    std::string lastOutput;
    // The providers given here replace whatever status() filled in. This only writes: a view
    // already showing needs model->refresh() and settle() afterwards. The time matters too, since
    // a report an hour old leaves the room counted as not running.
    void report(const std::string& room, std::map<std::string, ProviderStatus> providers, Date at) {
        RoomStatus s = status(room, at);
        s.providers = std::move(providers);
        write(s);
    }
};

TEST_F(StorageList, WithoutStorageOnlyTheEmptyStateShowsAndItsButtonAsksForTheSheet) {
    configure({}, {});
    auto shown = view();
    EXPECT_EQ(shown->content(), StorageView::Content::empty);
    EXPECT_EQ(shown->header(), nullptr);
    EXPECT_EQ(shown->scrollArea(), nullptr);
    // The cast is unchecked, but a null pointer stays null through it, so the assertion below
    // still catches a missing empty state.
    auto* empty = static_cast<ui::EmptyState*>(shown->emptyState());
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(qobject_cast<QLabel*>(empty->titleLabel())->text(), "No storage yet");
    EXPECT_EQ(
        empty->messageLabel()->accessibleName(),
        "A cloud drive, a bucket, a server or a disk. Add as many as you have; each folder chooses which to use.");
    // The cast yields null when the action is missing or is no button, and the assertion then ends
    // the test before anything is read from it.
    auto* button = qobject_cast<QAbstractButton*>(shown->emptyAction());
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), "Add Storage…");
    // "summary" is the landmark of the header, so its absence shows from the outside too that no
    // header was built.
    EXPECT_TRUE(ui::LandmarkRecorder(shown.get()).frames().count("summary") == 0);
    render(*shown, "storage-empty");
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(navigation.sheet(), Navigation::Sheet::addStorage);
}

TEST_F(StorageList, TheListFollowsStoragesTheCommandLineAddsAndRemoves) {
    VORNHALE_REQUIRE_PEER(fs::exists(VORNHALE_PROGRAM), std::string("the command line at ") + VORNHALE_PROGRAM);
    configure({}, {});
    // The storages are changed by another process and this test never calls refresh(), so the view
    // can follow only through this observation. It has to be on before the first command runs.
    model->observeConfigChanges();
    auto shown = view();
    ASSERT_EQ(shown->content(), StorageView::Content::empty);

    // The folder exists before it is added because the command line measures the disk behind it,
    // which the row's total relies on below.
    fs::create_directories(dir / "backup");
    ASSERT_EQ(commandLine("storage add folder Backup path=" + shellQuote((dir / "backup").string())), 0) << lastOutput;
    // Settling belongs inside the condition: the change is handled on this thread's event loop,
    // which would not turn while the test merely waited.
    ASSERT_TRUE(eventually(
        [&] {
            settle();
            return shown->content() == StorageView::Content::list;
        },
        30s))
        << "the list follows the saved configuration";
    ASSERT_EQ(model->config().providers.size(), 1u);
    // The command line chose the id and the test knows only the name, so the id is read back from
    // the saved configuration.
    const std::string id = model->config().providers[0].config.id;
    ASSERT_EQ(shown->builtRows().size(), 1u);
    StorageRow* row = shown->rowOf(id);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->nameLabel()->text(), "Backup");
    EXPECT_EQ(row->summary().entry, model->config().providers[0]);
    EXPECT_TRUE(row->summary().total) << "the command line's test measured the disk";
    EXPECT_NE(shown->header(), nullptr);
    EXPECT_EQ(shown->emptyState(), nullptr);
    render(*shown, "storage-first");

    ASSERT_EQ(commandLine("storage rm Backup"), 0) << lastOutput;
    ASSERT_TRUE(eventually(
        [&] {
            settle();
            return shown->content() == StorageView::Content::empty;
        },
        30s));
    EXPECT_EQ(shown->header(), nullptr);
    EXPECT_NE(shown->emptyState(), nullptr);
    model->stopObservingConfigChanges();
}

TEST_F(StorageList, EachConditionHasItsMarkAndItsSecondLine) {
    using State = ProviderStatus::State;
    // A missing state means that no room reported on the storage, which differs from a report of
    // ready. Both have to read "Ready".
    struct Case {
        std::string id;
        std::string name;
        ProviderKind kind;
        bool enabled;
        std::optional<State> state;
        std::optional<std::string> message;
        std::string mark;
        ui::ThemeColor markColor;
        std::optional<std::string> second; // none: no second line
        ui::ThemeColor secondColor;
    };
    // The second line is the kind's title, left out when the name already says the same. A message
    // takes its place only for needsAttention and waiting: "waiting" and "waiting-same" are both
    // called WebDAV, yet the first shows its message and the second no line at all. A full storage
    // keeps its title despite a message, and a disabled one reads "Off" whatever was reported.
    const std::vector<Case> cases{
        {"ready-same", "Folder or disk", ProviderKind::localFolder, true, std::nullopt, std::nullopt, "Ready",
         ui::Success(), std::nullopt, ui::InkSecondary()},
        {"ready-named", "Archive", ProviderKind::localFolder, true, State::ready, std::nullopt, "Ready", ui::Success(),
         "Folder or disk", ui::InkSecondary()},
        {"attention", "SSH server", ProviderKind::sftp, true, State::needsAttention, "Sign-in is required.",
         "Needs attention", ui::Warning(), "Sign-in is required.", ui::Warning()},
        {"waiting", "WebDAV", ProviderKind::webdav, true, State::waiting, "The server did not answer.",
         "Trying again shortly", ui::InkTertiary(), "The server did not answer.", ui::InkSecondary()},
        {"waiting-quiet", "Nas", ProviderKind::webdav, true, State::waiting, std::nullopt, "Trying again shortly",
         ui::InkTertiary(), "WebDAV", ui::InkSecondary()},
        {"waiting-same", "WebDAV", ProviderKind::webdav, true, State::waiting, std::nullopt, "Trying again shortly",
         ui::InkTertiary(), std::nullopt, ui::InkSecondary()},
        {"full", "Bucket", ProviderKind::s3, true, State::full, "No room left.", "Full", ui::Warning(), "S3-compatible",
         ui::InkSecondary()},
        {"full-same", "S3-compatible", ProviderKind::s3, true, State::full, "No room left.", "Full", ui::Warning(),
         std::nullopt, ui::InkSecondary()},
        {"off", "Drive", ProviderKind::googleDrive, false, State::needsAttention, "Sign-in is required.", "Off",
         ui::InkTertiary(), "Google Drive", ui::InkSecondary()},
    };
    std::vector<ProviderEntry> entries;
    std::map<std::string, ProviderStatus> reported;
    std::vector<std::string> ids;
    for (const Case& c : cases) {
        ProviderEntry entry = named(c.id, c.name, c.kind);
        entry.enabled = c.enabled;
        entries.push_back(entry);
        ids.push_back(c.id);
        // A case without a state is left out of the report altogether, though the room lists its
        // id, so its "Ready" comes from the absence of a report.
        if (c.state) {
            ProviderStatus s;
            s.state = *c.state;
            s.message = c.message;
            reported[c.id] = s;
        }
    }
    RoomConfig room = folder("R1", "Docs", MountKind::fileProvider, ids);
    configure(entries, {room});
    report("R1", reported, clockNow());
    model->refresh();
    auto shown = view();
    // The list builds only rows near the viewport, and rowOf() gives null for the rest. Nine cases
    // make 58 * 9 + 120 = 642 pixels, enough for every row and the header.
    shown->resize(880, 58 * int(cases.size()) + 120);
    settle();
    render(*shown, "storage-conditions");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        StorageRow* row = shown->rowOf(c.id);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->conditionMark()->text().toStdString(), c.mark);
        EXPECT_EQ(row->conditionMark()->color(), c.markColor);
        EXPECT_EQ(row->conditionMark()->progress(), std::nullopt);
        EXPECT_TRUE(row->conditionMark()->leading());
        EXPECT_EQ(row->nameLabel()->text().toStdString(), c.name);
        // With no second line expected there is no text to compare, and c.second must not be
        // dereferenced, so the case ends here.
        if (!c.second) {
            EXPECT_TRUE(row->secondLabel()->isHidden());
            continue;
        }
        EXPECT_FALSE(row->secondLabel()->isHidden());
        EXPECT_EQ(row->secondLabel()->text().toStdString(), *c.second);
        EXPECT_EQ(row->secondLabel()->color(), c.secondColor);
        // True only when the line shown is the message itself. "full" has a message but shows
        // "S3-compatible", so its tooltip must be empty; "attention" shows its message, so its
        // tooltip must not be.
        const bool message = c.message && *c.second == *c.message;
        EXPECT_EQ(row->secondLabel()->toolTip().isEmpty(), !message) << "only a message carries itself as tooltip";
    }
}

TEST_F(StorageList, TroubleARunningEngineReportsShowsInTheRows) {
    VORNHALE_REQUIRE_PEER(fs::exists(VORNHALE_ROOM_RUNNER), std::string("the room runner at ") + VORNHALE_ROOM_RUNNER);
    // One storage's folder is gone (a disk not plugged in: the engine tries again), the other's
    // place is a file (the user has to change it).
    const fs::path blocked = dir / "a-file";
    writeText(blocked, "not a folder");
    RoomConfig room = folder("R1", "Docs", MountKind::fileProvider, {"gone", "blocked"});
    room.policy.rules = {FolderRule("**", true, false)};
    configure({diskEntry("gone", dir / "gone", "Travel disk"), diskEntry("blocked", blocked, "Folder or disk")},
              {room});
    fs::create_directories(layout("R1").tree());
    const fs::path file = layout("R1").tree() / "notes.bin";
    writeText(file, std::string(300'000, 'n'));
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(2));
    // The engine is a process of its own over the same container, so the view learns of its
    // troubles through the statuses that the model reads on each refresh below.
    RoomRunnerProcess runner(RoomRunnerProcess::Options{.container = container,
                                                        .room = "R1",
                                                        .log = dir / "runner.log",
                                                        .program = VORNHALE_ROOM_RUNNER,
                                                        .extraArguments = {"--tend-interval", "0.2"}});
    auto shown = view();
    // Nothing is returned both while the room has no status and while its status does not mention
    // the storage, so the wait can ask before the engine has reported anything. The count check
    // keeps at() from throwing.
    const auto stateOf = [&](const std::string& id) -> std::optional<ProviderStatus> {
        const auto statuses = model->statuses();
        const auto status = statuses.find("R1");
        if (status == statuses.end() || !status->second.providers.count(id)) return std::nullopt;
        return status->second.providers.at(id);
    };
    // Both states must hold in the same round, with the room running, because each refresh may
    // bring a new status. The view was built before the wait, so its rows also have to change
    // while showing.
    ASSERT_TRUE(eventually(
        [&] {
            model->refresh();
            settle();
            const auto gone = stateOf("gone");
            const auto blockedState = stateOf("blocked");
            return model->isRunning("R1") && gone && gone->state == ProviderStatus::State::waiting && blockedState &&
                   blockedState->state == ProviderStatus::State::needsAttention;
        },
        90s))
        << runner.output();
    render(*shown, "storage-engine-trouble");
    StorageRow* gone = shown->rowOf("gone");
    ASSERT_NE(gone, nullptr);
    // The wording is the engine's, so it is taken from the model instead of being spelled out. No
    // refresh happens after the wait, which keeps the rows and the model on the same status.
    const auto waitingMessage = stateOf("gone")->message;
    ASSERT_TRUE(waitingMessage);
    EXPECT_EQ(gone->conditionMark()->text(), "Trying again shortly");
    EXPECT_EQ(gone->conditionMark()->color(), ui::InkTertiary());
    EXPECT_EQ(gone->secondLabel()->text().toStdString(), *waitingMessage);
    EXPECT_EQ(gone->secondLabel()->color(), ui::InkSecondary());
    StorageRow* blockedRow = shown->rowOf("blocked");
    ASSERT_NE(blockedRow, nullptr);
    EXPECT_EQ(blockedRow->conditionMark()->text(), "Needs attention");
    EXPECT_EQ(blockedRow->conditionMark()->color(), ui::Warning());
    EXPECT_EQ(blockedRow->secondLabel()->text().toStdString(), *stateOf("blocked")->message)
        << "the message, though the name equals the kind's title";
    EXPECT_EQ(blockedRow->secondLabel()->color(), ui::Warning());
    // The runner has to end in order when asked to terminate: exit code 0, not death by the
    // signal.
    EXPECT_EQ(runner.stop(SIGTERM), 0);
}

TEST_F(StorageList, NamesAndMessagesShowAsTyped) {
    // Tags and an entity together: read as markup, the tags would vanish and "&amp;" would turn
    // into "&", so an exact match proves plain text.
    const std::string message = "<b>late</b> &amp; <i>slow</i>";
    configure({named("A", "<h1>Alpha</h1>")}, {folder("R1", "Docs", MountKind::fileProvider, {"A"})});
    ProviderStatus s;
    s.state = ProviderStatus::State::waiting;
    s.message = message;
    report("R1", {{"A", s}}, clockNow());
    model->refresh();
    auto shown = view();
    StorageRow* row = shown->rowOf("A");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->nameLabel()->text().toStdString(), "<h1>Alpha</h1>");
    EXPECT_EQ(row->secondLabel()->text().toStdString(), message);
    // Qt reads a tooltip that looks like rich text as markup, so the tooltip holds an escaped form
    // while the label holds the message itself.
    EXPECT_EQ(row->secondLabel()->toolTip(), ui::verbatimToolTip(QString::fromStdString(message)));
    EXPECT_NE(row->secondLabel()->toolTip().toStdString(), message) << "escaped, so that it is not read as markup";
    render(*shown, "storage-verbatim");
}

TEST_F(StorageList, RowsStandInTheirColumnsWithTheirLandmarks) {
    ProviderEntry a = named("A", "Alpha");
    a.probe = ProviderProbe(ProviderQuota(1'000'000'000, std::nullopt, 600'000'000), ProviderCapabilities{}, 1, 1, 0.1,
                            dateNow());
    // The order Z, A, M is sorted neither by id nor by name, so a list that sorted its storages
    // would fail the position checks below.
    configure({named("Z", "Zeta", ProviderKind::s3), a, named("M", "Mid", ProviderKind::oneDrive)},
              {folder("R1", "Docs", MountKind::fileProvider, {"A"})});
    ProviderStatus kept;
    // The kept amount comes from the room's report, while the free space and the total come from
    // the probe above. The two labels thus have separate sources.
    kept.storedBytes = 200'000'000;
    report("R1", {{"A", kept}}, clockNow());
    model->refresh();
    auto shown = view();
    render(*shown, "storage-rows");
    auto frames = ui::LandmarkRecorder(shown.get()).frames();
    ASSERT_TRUE(frames.count("summary"));
    EXPECT_EQ(frames["summary"].height(), 54);
    EXPECT_EQ(frames["summary"].left(), 24);
    // The first row is compared with the header's lower edge and each later row with the top of
    // the one before it.
    double previous = frames["summary"].bottom();
    for (const std::string id : {"Z", "A", "M"}) {
        SCOPED_TRACE(id);
        // Asserted first because operator[] on a map would insert an empty rectangle for a missing
        // landmark and hide its absence.
        ASSERT_TRUE(frames.count("storage-row/" + id));
        const QRectF row = frames["storage-row/" + id];
        EXPECT_GT(row.top(), previous) << "in the order they were added";
        previous = row.top();
        EXPECT_EQ(row.height(), 58);
        StorageRow* shownRow = shown->rowOf(id);
        // Tiles and columns may sit at different depths inside the row, so every position is
        // mapped into the row's own coordinates.
        const auto left = [&](QWidget* w) { return w->mapTo(shownRow, QPoint(0, 0)).x(); };
        EXPECT_EQ(left(shownRow->tile()), 24);
        EXPECT_EQ(shownRow->tile()->width(), 30);
        EXPECT_EQ(left(shownRow->nameColumn()), 24 + 30 + 16);
        EXPECT_EQ(shownRow->conditionColumn()->width(), 190);
        EXPECT_EQ(shownRow->spaceColumn()->width(), 235);
        // The name column takes the width that is left. In a row 880 wide the space column starts
        // at 880 - 235 - 52 = 593 and the condition column at 593 - 16 - 190 = 387, so the name
        // column, starting at 70, is 387 - 16 - 70 = 301 wide.
        EXPECT_EQ(left(shownRow->conditionColumn()),
                  left(shownRow->nameColumn()) + shownRow->nameColumn()->width() + 16);
        EXPECT_EQ(left(shownRow->spaceColumn()), left(shownRow->conditionColumn()) + 190 + 16);
        EXPECT_EQ(shownRow->width() - left(shownRow->spaceColumn()) - 235, 16 + 12 + 24)
            << "then the chevron and the inset";
        const QRectF bar = frames["storage-bar/" + id];
        EXPECT_EQ(bar.height(), 7);
        EXPECT_EQ(bar.width(), 235);
        EXPECT_EQ(shownRow->conditionMark()->mapTo(shownRow, QPoint(0, 0)).x(), left(shownRow->conditionColumn()))
            << "leading in its column";
    }
    StorageRow* alpha = shown->rowOf("A");
    EXPECT_EQ(alpha->keptLabel()->text(), "200 MB kept");
    EXPECT_EQ(alpha->spaceLabel()->text(), "600 MB free of 1 GB");
    // The bar has to draw from the same figures as the labels beside it.
    EXPECT_EQ(alpha->capacityBar()->summary(), alpha->summary());
    EXPECT_EQ(alpha->accessibleName(), "Alpha");
    EXPECT_EQ(alpha->accessibleDescription(), "Opens the storage\u2019s page");
    // Zeta has neither a report nor a probe: the missing report counts as nothing kept, and the
    // missing quota reads as no limit.
    EXPECT_EQ(shown->rowOf("Z")->keptLabel()->text(), "0 bytes kept");
    EXPECT_EQ(shown->rowOf("Z")->spaceLabel()->text(), "No limit");

    // Without the recorder there are no landmarks at all.
    ui::landmarkRecording = false;
    auto plain = view();
    EXPECT_TRUE(ui::LandmarkRecorder(plain.get()).frames().empty());
}

TEST_F(StorageList, AClickAnywhereInTheRowOpensItsPage) {
    configure({named("A", "Alpha"), named("B", "Beta")}, {});
    auto shown = view();
    StorageRow* row = shown->rowOf("B");
    ASSERT_NE(row, nullptr);
    // The tile ends at 54 and the name starts at 70, so x = 62 falls between them, where no child
    // widget of either column lies.
    const int tileRight = 24 + 30;
    const int between = tileRight + 8; // the gap between the tile and the name
    // The points take in a corner, the gap, the lower edge of the 58 pixel row, the right end, and
    // the middle of the chevron, which runs from 36 to 24 pixels before the right edge.
    for (const QPoint point : {QPoint(2, 2), QPoint(between, 29), QPoint(400, 56), QPoint(row->width() - 3, 1),
                               QPoint(row->width() - 30, 29)}) {
        SCOPED_TRACE(point.x());
        // Both are reset before each click. Otherwise a click that did nothing would pass on what
        // the previous one left behind.
        navigation.setSection(Navigation::Section::folders);
        navigation.setSelectedStorage(std::nullopt);
        QTest::mouseClick(row, Qt::LeftButton, {}, point);
        EXPECT_EQ(navigation.section(), Navigation::Section::storage);
        EXPECT_EQ(navigation.selectedStorage(), "B");
    }
}

TEST_F(StorageList, HoveringFadesTheWellIn) {
    configure({named("A", "Alpha")}, {});
    // Declared before the view, so that it is destroyed after it. In manual mode its time moves
    // only through advance(), which makes every stage of the fade repeatable.
    ui::UiClock clock;
    clock.setMode(ui::UiClock::Mode::manual);
    auto shown = view(clock);
    StorageRow* row = shown->rowOf("A");
    ASSERT_NE(row, nullptr);
    const QPointF inside(400, 29);
    EXPECT_EQ(ui::test::pixelAt(render(*row, "storage-row-resting"), inside).alpha(), 0);
    QEnterEvent enter(inside, row->mapToGlobal(inside), row->mapToGlobal(inside));
    QCoreApplication::sendEvent(row, &enter);
    EXPECT_TRUE(row->hovering());
    // No time has passed since the pointer entered, so the fade must still be near its beginning
    // instead of jumping to the full colour.
    EXPECT_LT(ui::test::pixelAt(render(*row, "storage-row-hover-start"), inside).alpha(), 20);
    clock.advance(0.15);
    // The finished well is the light colour at 55 percent, an alpha of about 0.55 * 255 = 140.
    // That is far above the limit of 20 at the start, so the two pictures cannot be mistaken for
    // each other.
    QColor well = ui::Well().light;
    well.setAlphaF(0.55f);
    EXPECT_TRUE(ui::test::coloursNear(ui::test::pixelAt(render(*row, "storage-row-hovered"), inside), well, 3));
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(row, &leave);
    EXPECT_FALSE(row->hovering());
    // Fading out must also be complete after 0.15 s, back to a row that paints nothing at this
    // point.
    clock.advance(0.15);
    EXPECT_EQ(ui::test::pixelAt(render(*row, "storage-row-left"), inside).alpha(), 0);
}

TEST_F(StorageList, TheTotalCountsEveryFolderThatReportedAndReadsZeroInGB) {
    configure({named("A", "Alpha"), named("B", "Beta")}, {folder("R1", "Docs", MountKind::fileProvider, {"A"}),
                                                          folder("R2", "Old", MountKind::fileProvider, {"A", "B"})});
    auto shown = view();
    // The header writes zero in GB, unlike a row, which reads "0 bytes kept".
    EXPECT_EQ(shown->totalText(), "0 GB") << "nothing kept anywhere";
    ProviderStatus a, b;
    a.storedBytes = 1'500'000'000;
    b.storedBytes = 500'000'000;
    report("R1", {{"A", a}}, clockNow());
    // A folder stopped long ago still counts.
    report("R2", {{"A", a}, {"B", b}, {"gone", a}}, clockNow() - 1h);
    model->refresh();
    settle();
    EXPECT_FALSE(model->isRunning("R2"));
    EXPECT_EQ(StorageView::keptTotal(*model), 3'500'000'000);
    EXPECT_EQ(shown->totalText(), "3.5 GB");
    EXPECT_EQ(shown->header()->accessibleName(), "3.5 GB\nkept in your storage");
    render(*shown, "storage-total");
}

TEST_F(StorageList, OnlyRowsNearTheViewportAreBuiltAndTheListComesBackAsLeft) {
    std::vector<ProviderEntry> entries;
    for (int i = 0; i < 200; ++i) entries.push_back(named("S" + std::to_string(i), "Storage " + std::to_string(i)));
    configure(entries, {});
    auto shown = view();
    // The division drops the partly visible row and the 1 brings it back. For a viewport 546 high,
    // 546 / 58 is 9, so 10 rows count as visible and at most 12 of the 200 may be built.
    const int visible = shown->scrollArea()->viewport()->height() / 58 + 1;
    auto rows = shown->builtRows();
    EXPECT_LE(int(rows.size()), visible + 2);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.front()->storageID(), "S0");

    // Ten pixels into the row with index 40, so that S40 is cut off at the top and still has to be
    // the one named.
    shown->scrollArea()->verticalScrollBar()->setValue(58 * 40 + 10);
    settle();
    EXPECT_EQ(navigation.storageScrollID(), "S40") << "scrolling names the storage at the top";
    EXPECT_LE(int(shown->builtRows().size()), visible + 2) << "rows were reused, not added";
    EXPECT_EQ(shown->rowOf("S0"), nullptr);

    // Opening a page and coming back builds the list anew, scrolled as it was left.
    navigation.openStorage("S41");
    // With the view destroyed, the place in the list can survive only in navigation. The page
    // opened was S41 while the remembered top is S40, so returning to the opened storage instead
    // would be noticed.
    shown.reset();
    navigation.setSelectedStorage(std::nullopt);
    auto again = view();
    ASSERT_NE(again->rowOf("S40"), nullptr);
    // The row comes back flush with the top: the id is remembered, not the ten pixels scrolled
    // past it.
    EXPECT_EQ(again->rowOf("S40")->y(), 0);
    EXPECT_EQ(navigation.storageScrollID(), "S40");

    // The other direction: here navigation leads and the view that is already showing has to
    // follow.
    navigation.setStorageScrollID("S150");
    settle();
    ASSERT_NE(again->rowOf("S150"), nullptr);
    EXPECT_EQ(again->rowOf("S150")->y(), 0) << "setting the id scrolls that row to the top";
    render(*again, "storage-scrolled");
}

} // namespace
