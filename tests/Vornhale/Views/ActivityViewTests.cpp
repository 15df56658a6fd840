// The activity view over real state databases: the first load, new events held back while the
// list is scrolled down, the button that shows them, day groups, the empty texts, the strip's
// geometry and edge fading, and the poll that reloads every third second while the view is shown.
#include <chrono>
#include <cstdlib>

#include <QAbstractButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include <unicode/timezone.h>

#include "ImageReading.hpp"
#include "ViewsFixture.hpp"
#include "Vornhale/Demo/Demo.hpp"
#include "Vornhale/UI/UiClock.hpp"
#include "Vornhale/Views/ActivityView.hpp"
#include "Vornhale/Views/EventRow.hpp"
#include "Vornhale/Views/LaneCell.hpp"
#include "Vornhale/Views/TransferRow.hpp"
#include "core/record/RoomStore.hpp"
#include "platform/Formatters.hpp"

using namespace vornhale;
using namespace vornhale::testing;
using namespace vornhale::views;
using namespace std::chrono_literals;

namespace {

// Two clocks run in these tests. `clock` drives the view's poll and its fades and slides, and
// moves only when a test advances it. The fixture's own `advance` moves the time that statuses and
// waiting gaps are measured by. Events reach the view through the folder databases, transfers
// through the folder status.
class Activity : public ViewsFixture {
protected:
    RoomConfig docs = folder("F", "Docs");
    RoomConfig music = folder("M", "Music");
    ui::UiClock clock;
    // An hour back, so events logged some seconds after it still lie in the past.
    Date base = iso8601::wholeSeconds(dateNow()) - 3600s;

    void SetUp() override {
        ViewsFixture::SetUp();
        // Manual before any view exists, so no poll or fade runs on real time between two checks.
        clock.setMode(ui::UiClock::Mode::manual);
        configure({disk(storage)}, {docs, music});
    }
    // Logs into the folder's state database as its engine does.
    void log(const std::string& id, RoomEvent::Kind kind, const std::string& path, Date time,
             const std::string& detail = "") {
        // The store is open for this one call only. Each folder's database numbers its events from
        // 1, which is why the tests can expect ids such as "F/1" and "M/1" from the order of their
        // log calls.
        RoomStore store(layout(id).database(), false);
        RoomEvent e;
        e.time = time;
        e.kind = kind;
        e.path = path;
        e.detail = detail;
        e.bytes = 1000;
        store.log(e);
    }
    // Logs one event a minute, oldest first, all before `base`. With 60, event 1 lies 60 minutes
    // before it and event 60 one minute before it, so anything logged at `base` or later is newer
    // than the whole list.
    void logMany(int count) {
        for (int i = 0; i < count; ++i)
            log("F", RoomEvent::Kind::uploaded, "old/" + std::to_string(i) + ".txt", base - std::chrono::minutes(count - i), "disk");
    }
    // Sized before it is shown, so the first layout already has the tested width. The settling
    // lets the first load finish; tests can read events and rows straight away without a tick.
    std::unique_ptr<ActivityView> view(int width = 880, int height = 600) {
        auto made = std::make_unique<ActivityView>(*bridge, nullptr, clock);
        made->resize(width, height);
        made->show();
        settle();
        return made;
    }
    static QScrollBar* scroll(ActivityView& shown) { return shown.historyList()->verticalScrollBar(); }
    // Lets the poll run `seconds` ticks.
    void tick(int seconds = 1) {
        // One second at a time, settling after each, so the work of one tick is done before the
        // next one comes.
        for (int i = 0; i < seconds; ++i) {
            clock.advance(1);
            settle();
        }
    }
    // Transfers the folder's engine reports, as it writes them into its status.
    void reportTransfers(const std::string& id, const std::vector<Transfer>& transfers) {
        // The list replaces the previous one whole: a transfer left out counts as ended. The
        // status is stamped with the current time so that it is fresh, and the model is refreshed
        // by hand instead of waiting for it to notice.
        RoomStatus s = status(id, clockNow());
        s.transfers = transfers;
        write(s);
        model->refresh();
        settle();
    }
    // Each call draws a new id, so two uploads of the same name are two transfers. A test that
    // reports one transfer several times has to keep the value and pass it again.
    static Transfer upload(const std::string& name) {
        return Transfer{Uuid::random(), Transfer::Direction::up, name, "disk", 1000, 100, dateNow()};
    }
};

TEST_F(Activity, TheFirstLoadShowsAtOnceNewestFirstAcrossFolders) {
    log("F", RoomEvent::Kind::uploaded, "a.txt", base, "disk");
    log("M", RoomEvent::Kind::fetched, "song.mp3", base + 10s);
    log("F", RoomEvent::Kind::freed, "b.bin", base + 20s);
    auto shown = view();
    ASSERT_EQ(shown->events().size(), 3u);
    EXPECT_FALSE(shown->lastChangeAnimated()) << "the first load is shown without animation";
    // M's event lies between F's two in time, so this order only comes out when the folders are
    // merged by time and not listed one after the other.
    EXPECT_EQ(shown->events()[0].id(), "F/2");
    EXPECT_EQ(shown->events()[1].id(), "M/1");
    EXPECT_EQ(shown->events()[2].id(), "F/1");
    EXPECT_EQ(shown->reloads(), 1);
    const auto rows = shown->builtRows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]->entry().id(), "F/2");
    EXPECT_EQ(rows[1]->labelText().toStdString(), "Brought back to this computer");
    EXPECT_EQ(rows[2]->labelText().toStdString(), "Uploaded to Disk");
    auto frames = ui::LandmarkRecorder(shown.get()).frames();
    for (const char* name : {"activity-now", "activity-now-header", "activity-history", "activity-history-header"})
        EXPECT_TRUE(frames.count(name)) << name;
    EXPECT_EQ(frames["activity-now-header"].height(), 30);
    EXPECT_EQ(frames["activity-history-header"].height(), 30 + 16 + 12);
    // A margin of 24 points on each side: the row starts at 24 and is 880 − 48 = 832 wide.
    EXPECT_EQ(frames["event/F/2"].left(), 24);
    EXPECT_EQ(frames["event/F/2"].width(), 880 - 48);
    render(*shown, "history");
}

TEST_F(Activity, ScrolledDownNewEventsWaitBehindTheButtonAndComeInAtTheTop) {
    logMany(60);
    auto shown = view();
    ASSERT_EQ(shown->events().size(), 60u);
    // A copy, not a reference, so it still holds the old list after the view has changed its own.
    // It serves to show that nothing moved and later to find a row that was there before.
    const auto before = shown->events();
    QAbstractButton* button = shown->newerButton();
    EXPECT_FALSE(button->isEnabled());
    EXPECT_EQ(shown->newerOpacity(), 0);

    // The top reaches down to 2 points: 3 counts as scrolled away here, and 2 counts as the top
    // again further down.
    scroll(*shown)->setValue(3);
    EXPECT_FALSE(shown->atTop()) << "3 points down is away from the top";
    log("F", RoomEvent::Kind::freed, "new/1.bin", base + 1s);
    // Any three ticks in a row contain exactly one reload, so three are enough wherever the poll's
    // count stands.
    tick(3);
    EXPECT_EQ(shown->events(), before) << "the list does not move";
    ASSERT_EQ(shown->newer().size(), 1u);
    EXPECT_EQ(button->text().toStdString(), "1 new");
    EXPECT_TRUE(button->isEnabled());
    // The button's opacity runs on the same clock, so a further second is needed to see it fully
    // faded in.
    clock.advance(1);
    EXPECT_NEAR(shown->newerOpacity(), 1, 0.01);

    log("F", RoomEvent::Kind::freed, "new/2.bin", base + 2s);
    log("M", RoomEvent::Kind::freed, "new/3.bin", base + 3s);
    // The waiting events add up over reloads and folders: the one from before and these two make
    // 3, not just the latest 2.
    tick(3);
    EXPECT_EQ(shown->events(), before);
    EXPECT_EQ(shown->newer().size(), 3u);
    EXPECT_EQ(button->text().toStdString(), "3 new");
    const QImage waiting = render(*shown, "history-waiting");
    EXPECT_GT(button->width(), 40);
    const QImage header = ui::renderToImage(*button->parentWidget(), 2, ui::Appearance::light);
    // The header is painted at 2 pixels a point, so positions and sizes in points are doubled
    // before cutting the button out.
    const QPoint at = button->pos() * 2;
    EXPECT_FALSE(ui::test::opaqueBounds(header.copy(QRect(at, button->size() * 2))).isEmpty()) << "the button shows";

    // Reaching the top takes in the waiting events by itself: there is no tick here, so no poll is
    // involved. 60 events and 3 waiting ones make 63.
    scroll(*shown)->setValue(2);
    settle();
    EXPECT_TRUE(shown->atTop());
    EXPECT_EQ(shown->events().size(), 63u);
    // M had no events before, so its first one, logged at `base` + 3 s, is M/1 and the newest of
    // all.
    EXPECT_EQ(shown->events().front().id(), "M/1") << "the newest comes in at the top";
    EXPECT_TRUE(shown->lastChangeAnimated());
    EXPECT_TRUE(shown->newer().empty());
    EXPECT_FALSE(button->isEnabled());
    ASSERT_NE(shown->rowOf("M/1"), nullptr);
    EXPECT_LT(shown->rowOf("M/1")->opacity(), 0.1) << "the new rows come in from clear";
    EXPECT_EQ(shown->rowOf(before.front().id())->opacity(), 1) << "the rows shown before stay as they were";
    // A tenth of a second is part of the way through the fade, so the row must be neither clear
    // nor fully shown.
    clock.advance(0.1);
    EXPECT_GT(shown->rowOf("M/1")->opacity(), 0.1);
    EXPECT_LT(shown->rowOf("M/1")->opacity(), 1);
    clock.advance(1);
    EXPECT_EQ(shown->rowOf("M/1")->opacity(), 1);
    EXPECT_NEAR(shown->newerOpacity(), 0, 0.01) << "the button fades out";
    // A second more than the fade needs, because the picture must show no trace of the button,
    // while the opacity check above allows 0.01.
    clock.advance(1);
    const QImage gone = ui::renderToImage(*button->parentWidget(), 2, ui::Appearance::light);
    EXPECT_TRUE(ui::test::opaqueBounds(gone.copy(QRect(button->pos() * 2, button->size() * 2))).isEmpty());
}

// Two different comparisons are at work. Whether an event is new goes by its id, which a rename
// leaves alone; whether the list at the top needs replacing goes by the whole entry, which
// includes the folder's name.
TEST_F(Activity, AShownEventIsNeverNewButAtTheTopAChangedOneReplacesTheList) {
    logMany(60);
    auto shown = view();
    scroll(*shown)->setValue(200);
    AppConfig renamed = model->config();
    renamed.rooms.front().name = "Papers";
    model->setConfig(renamed);
    settle();
    tick(3);
    EXPECT_TRUE(shown->newer().empty()) << "the same events under a renamed folder are not new";
    // The entries shown keep the folder as it was when they were loaded, until the list itself is
    // replaced.
    EXPECT_EQ(shown->events().front().room.name, "Docs");
    scroll(*shown)->setValue(0);
    tick(3);
    EXPECT_EQ(shown->events().front().room.name, "Papers") << "at the top the changed entries replace the list";
    EXPECT_TRUE(shown->lastChangeAnimated());
}

TEST_F(Activity, TheButtonLoadsEverythingWithoutScrolling) {
    logMany(60);
    auto shown = view();
    scroll(*shown)->setValue(300);
    log("M", RoomEvent::Kind::fetched, "fresh.txt", base + 1s);
    tick(3);
    ASSERT_EQ(shown->newer().size(), 1u);
    // The click does what scrolling to the top does for the waiting events, but leaves the scroll
    // position alone, so the view is still away from the top afterwards.
    QTest::mouseClick(shown->newerButton(), Qt::LeftButton);
    settle();
    EXPECT_EQ(shown->events().size(), 61u);
    EXPECT_TRUE(shown->newer().empty());
    EXPECT_EQ(scroll(*shown)->value(), 300) << "the list stays where it was";
    EXPECT_FALSE(shown->atTop());
}

// Both events are number 1 in their own database, with the same path and time. Only the folder in
// front of the number keeps them apart; without it the two would share one row.
TEST_F(Activity, EqualEventIdsInTwoFoldersAreTwoEntries) {
    log("F", RoomEvent::Kind::freed, "same.bin", base);
    log("M", RoomEvent::Kind::freed, "same.bin", base);
    auto shown = view();
    ASSERT_EQ(shown->events().size(), 2u);
    EXPECT_EQ(shown->events()[0].id(), "F/1");
    EXPECT_EQ(shown->events()[1].id(), "M/1");
    EXPECT_NE(shown->rowOf("F/1"), nullptr);
    EXPECT_NE(shown->rowOf("M/1"), nullptr);
    EXPECT_NE(shown->rowOf("F/1"), shown->rowOf("M/1"));
}

// The test's own time zone, ICU's default and TZ both, put back afterwards.
class TimeZoneFor {
public:
    // `createDefault` hands over a zone that the caller owns. It is kept here and given back to
    // ICU by the destructor, so it must not be deleted as well.
    explicit TimeZoneFor(const char* zone) : before_(icu::TimeZone::createDefault()) {
        // Copied into a string before `setenv`, since the pointer from `getenv` need not stay
        // valid once the variable is changed.
        if (const char* tz = std::getenv("TZ")) beforeTZ_ = tz;
        setenv("TZ", zone, 1);
        icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone(zone));
    }
    ~TimeZoneFor() {
        icu::TimeZone::adoptDefault(before_);
        setenv("TZ", beforeTZ_.c_str(), 1);
    }

private:
    icu::TimeZone* before_;
    std::string beforeTZ_ = "UTC";
};

TEST_F(Activity, OneMinuteEitherSideOfMidnightFallsIntoTwoDays) {
    dayFormatter(); // made in the process's zone, before the test's
    // Declared before the view, so it is destroyed after it: the view lives entirely within this
    // zone.
    const TimeZoneFor losAngeles("America/Los_Angeles");
    // 1 March 2026, 23:59 and 2 March, 00:01 in Los Angeles (UTC−8): both on 2 March in UTC.
    const Date late = *iso8601::parse("2026-03-02T07:59:00Z");
    const Date early = *iso8601::parse("2026-03-02T08:01:00Z");
    log("F", RoomEvent::Kind::freed, "late.bin", late);
    log("F", RoomEvent::Kind::freed, "early.bin", early);
    auto shown = view();
    const auto days = shown->days();
    ASSERT_EQ(days.size(), 2u);
    // A day is named by the moment of its local midnight. At UTC−8 that is 08:00 UTC, so 07:59
    // belongs to 1 March and 08:01 to 2 March. Grouping by UTC days would put both into one.
    EXPECT_EQ(days[0].day, *iso8601::parse("2026-03-02T08:00:00Z")) << "the newer day first";
    EXPECT_EQ(days[1].day, *iso8601::parse("2026-03-01T08:00:00Z"));
    ASSERT_EQ(days[0].entries.size(), 1u);
    EXPECT_EQ(days[0].entries[0].event.path, "early.bin");
    EXPECT_EQ(days[1].entries[0].event.path, "late.bin");
    EXPECT_EQ(ActivityView::dayTitle(days[0].day).toStdString(), "Monday, March 2, 2026");
    EXPECT_EQ(ActivityView::dayTitle(days[1].day).toStdString(), "Sunday, March 1, 2026");
    // The title can be asked for with any moment of the day, not just its midnight.
    EXPECT_EQ(ActivityView::dayTitle(iso8601::wholeSeconds(dateNow())).toStdString(), "Today");
    render(*shown, "history-two-days");
}

TEST_F(Activity, ThePausedAndTheNoFolderTexts) {
    auto shown = view();
    ASSERT_NE(shown->emptyCard(), nullptr);
    EXPECT_EQ(shown->emptyCardMessage().toStdString(), "Uploads, and files coming back, show here while they are under way.");
    ASSERT_NE(shown->emptyHistory(), nullptr);
    EXPECT_EQ(shown->emptyHistoryMessage().toStdString(),
              "Files are uploaded once left alone for a minute after their last change.");
    // With nothing running the count is left blank and not shown as 0.
    EXPECT_EQ(shown->countText().toStdString(), "");
    // Pausing changes the text of the card for running transfers, while having no folders changes
    // the text of the history.
    model->setPaused(true);
    settle();
    EXPECT_EQ(shown->emptyCardMessage().toStdString(),
              "Network operations are paused. Resume them to upload or download files.");
    configure({disk(storage)}, {});
    EXPECT_EQ(shown->emptyHistoryMessage().toStdString(),
              "Once Vornhale keeps a folder, this is where you see what was uploaded, what gave up its space and what "
              "came back.");
    render(*shown, "empty");
}

TEST_F(Activity, TheStripsColumnsAndTileWidthsFollowItsWidth) {
    struct Case {
        int width;
        int columns;
        int tile;
    };
    // Five transfers are more than the four columns of the widest case, so lanes run beyond the
    // edge in each case.
    reportTransfers("F", {upload("1"), upload("2"), upload("3"), upload("4"), upload("5")});
    // The expected tiles agree with (width − 12 × columns) / (columns + 0.3), cut to whole points,
    // which leaves part of the next tile in view. For 600 points and 2 columns that is 576 / 2.3 =
    // 250.4, so 250.
    for (const Case c : {Case{336, 1, 249}, Case{600, 2, 250}, Case{1000, 3, 292}, Case{1200, 4, 267}}) {
        SCOPED_TRACE(c.width);
        EXPECT_EQ(ActivityView::laneColumns(c.width), c.columns);
        EXPECT_EQ(ActivityView::tileWidth(c.width), c.tile);
        // The strip is 48 points narrower than the view, 24 on each side, so the view is made that
        // much wider to give the strip the tested width.
        auto shown = view(c.width + 48);
        EXPECT_EQ(shown->countText().toStdString(), "5");
        const auto frames = ui::LandmarkRecorder(shown.get()).frames();
        ASSERT_TRUE(frames.count("lane/0"));
        EXPECT_EQ(frames.at("lane/0").width(), c.tile);
        EXPECT_EQ(frames.at("lane/0").height(), 76);
        EXPECT_EQ(frames.at("lane/1").left() - frames.at("lane/0").right(), 12);
        EXPECT_EQ(frames.at("lane/0").left(), 24);
        render(*shown, "strip-" + std::to_string(c.width));
    }
}

TEST_F(Activity, RowsStandInColumnsFrom808PointsAndStackBelow) {
    log("F", RoomEvent::Kind::freed, "a.bin", base);
    EXPECT_TRUE(ActivityView::rowColumns(808));
    EXPECT_FALSE(ActivityView::rowColumns(807));
    // The limit applies to the view's whole width, margins included: at 808 the rows themselves
    // are only 760 wide and still stand in columns.
    for (const auto& [width, columns] : {std::pair{808, true}, std::pair{807, false}}) {
        SCOPED_TRACE(width);
        auto shown = view(width);
        ASSERT_EQ(shown->builtRows().size(), 1u);
        EXPECT_EQ(shown->builtRows().front()->columns(), columns);
        EXPECT_EQ(shown->builtRows().front()->height(), columns ? 34 : 44);
    }
    // A resize across the line lays the rows out again.
    auto shown = view(900);
    shown->resize(700, 600);
    settle();
    EXPECT_FALSE(shown->builtRows().front()->columns());
}

TEST_F(Activity, AnEdgeFadesOnlyWhereMoreLanesLieBeyondIt) {
    // The figures are offset, content and visible width. One point of slack is allowed at each
    // end: 900 − 600 leaves 300 to scroll, so the trailing edge stops fading at 299, and the
    // leading edge starts only beyond 1.
    EXPECT_FALSE(ActivityView::leadingFades({1, 900, 600}));
    EXPECT_TRUE(ActivityView::leadingFades({1.5, 900, 600}));
    EXPECT_TRUE(ActivityView::trailingFades({0, 900, 600}));
    EXPECT_TRUE(ActivityView::trailingFades({298.9, 900, 600}));
    EXPECT_FALSE(ActivityView::trailingFades({299, 900, 600}));

    reportTransfers("F", {upload("1"), upload("2"), upload("3"), upload("4")});
    // 648 less the margins of 48 gives a strip of 600. Four tiles of 250 and three gaps of 12 make
    // 1036, so 436 points remain to scroll.
    auto shown = view(648);
    QScrollArea* strip = shown->laneStrip();
    ASSERT_NE(strip, nullptr);
    const ActivityView::Strip start = shown->strip();
    EXPECT_EQ(start.offset, 0);
    EXPECT_EQ(start.visible, 600);
    EXPECT_EQ(start.content, 4 * 250 + 3 * 12);
    const double middle = 24 + 98 / 2.0 + 0; // through the tiles, below the header
    // Paints the view anew on each call, since the fade depends on the scroll position of the
    // moment. `x` counts from the strip's left edge, and 38 is half the height of a tile of 76.
    const auto alphaAt = [&](double x) {
        const QImage picture = render(*shown, "strip-fade");
        const QPoint top = strip->mapTo(shown.get(), QPoint(0, 0));
        return ui::test::pixelAt(picture, {top.x() + x, top.y() + 38.0}).alpha();
    };
    (void)middle;
    // Both probes lie 3 points inside an edge of the 600 point strip, at 3 and at 597, well within
    // a fade where there is one.
    EXPECT_EQ(alphaAt(3), 255) << "not scrolled: the leading edge does not fade";
    EXPECT_LT(alphaAt(597), 40) << "more lanes beyond the trailing edge";

    strip->horizontalScrollBar()->setValue(strip->horizontalScrollBar()->maximum());
    settle();
    EXPECT_EQ(shown->strip().offset, start.content - start.visible);
    EXPECT_LT(alphaAt(3), 40) << "scrolled: the leading edge fades";
    EXPECT_EQ(alphaAt(597), 255) << "the end is in view";
}

TEST_F(Activity, ThePollReloadsOnEveryThirdSecondAndStopsWithTheView) {
    auto shown = view();
    EXPECT_TRUE(shown->isPolling());
    EXPECT_EQ(shown->reloads(), 1) << "once on coming on screen";
    std::vector<int> reloadedAt;
    for (int second = 1; second <= 10; ++second) {
        const int before = shown->reloads();
        tick();
        // The view counts each second, but loads only on each third: ten ticks give loads at 3, 6
        // and 9.
        EXPECT_EQ(shown->ticks(), second);
        if (shown->reloads() != before) reloadedAt.push_back(second);
    }
    EXPECT_EQ(reloadedAt, (std::vector<int>{3, 6, 9}));

    shown->hide();
    EXPECT_FALSE(shown->isPolling());
    const int hidden = shown->reloads();
    // Six ticks would bring two loads if the poll were still running.
    tick(6);
    EXPECT_EQ(shown->reloads(), hidden) << "no reload while the view is away";
    shown->show();
    settle();
    EXPECT_EQ(shown->reloads(), hidden + 1) << "coming back loads once, and the count starts again";
    EXPECT_EQ(shown->ticks(), 0);
    shown.reset();
    // `clock` outlives the view, so a poll left registered on it would reach into a destroyed view
    // here.
    tick(6); // no poll of a view that is gone
}

TEST_F(Activity, AGapBetweenRunningTransfersClosesOnThePollAfterFourSeconds) {
    const Transfer a = upload("a"), b = upload("b"), c = upload("c");
    reportTransfers("F", {a, b, c});
    auto shown = view();
    ASSERT_EQ(shown->lanes().ids.size(), 3u);
    reportTransfers("F", {a, c});
    // The lane stays in the list without a tile, which keeps c at index 2 instead of letting it
    // jump the moment b ends.
    EXPECT_EQ(shown->lanes().ids.size(), 3u) << "b's lane waits as a gap";
    EXPECT_EQ(shown->laneCells()[1]->tile(), nullptr);
    EXPECT_EQ(shown->laneCells()[2]->tile()->nameText().toStdString(), "c");
    // This moves the time the gap's age is measured by, not the clock of the poll. The gap is old
    // enough now but closes only on a tick.
    advance(4s);
    reportTransfers("F", {a, c}); // keeps the folder's status fresh
    // This is the view's first tick, so closing a gap does not wait for the third second as
    // reloading events does.
    tick();
    ASSERT_EQ(shown->lanes().ids.size(), 2u);
    EXPECT_EQ(shown->laneCells()[1]->tile()->nameText().toStdString(), "c");
    reportTransfers("F", {});
    EXPECT_TRUE(shown->lanes().ids.empty());
    // The strip fades out as the empty card fades in.
    EXPECT_NE(shown->emptyCard(), nullptr);
    // Both stand side by side during the fade. The strip is removed only once its share has
    // reached 0, and the empty card likewise once the share is back at 1.
    EXPECT_NE(shown->laneStrip(), nullptr);
    clock.advance(0.1);
    EXPECT_GT(shown->lanesShare(), 0);
    EXPECT_LT(shown->lanesShare(), 1);
    clock.advance(1);
    EXPECT_EQ(shown->lanesShare(), 0);
    EXPECT_EQ(shown->laneStrip(), nullptr);
    EXPECT_NE(shown->emptyCard(), nullptr);
    // And back.
    reportTransfers("F", {upload("d")});
    EXPECT_NE(shown->laneStrip(), nullptr);
    clock.advance(1);
    EXPECT_EQ(shown->lanesShare(), 1);
    EXPECT_EQ(shown->emptyCard(), nullptr);
}

TEST_F(Activity, WhenAGapClosesTheLaterTransfersSlideIntoTheirNewLanesWithASpring) {
    const Transfer a = upload("a"), b = upload("b"), c = upload("c");
    reportTransfers("F", {a, b, c});
    auto shown = view();
    ASSERT_EQ(shown->laneCells().size(), 3u);
    // Measured from the cells themselves, so the test holds for whatever tile width this view size
    // gives.
    const int step = shown->laneCells()[1]->x() - shown->laneCells()[0]->x();
    ASSERT_GT(step, 0);
    EXPECT_EQ(shown->laneCells()[2]->x(), 2 * step) << "the first placing does not move";
    reportTransfers("F", {a, c});
    advance(4s);
    reportTransfers("F", {a, c});
    tick(); // the gap closes on this poll
    ASSERT_EQ(shown->lanes().ids.size(), 2u);
    // Fetched again after the gap has closed, as c now sits at index 1. The same cell is then
    // followed through the whole slide.
    LaneCell* moving = shown->laneCells()[1];
    ASSERT_NE(moving->tile(), nullptr);
    EXPECT_EQ(moving->tile()->nameText().toStdString(), "c");
    // The lane is already c's new one, but the cell is drawn at its old place and travels from
    // there; starting at `step` would show as a jump.
    EXPECT_EQ(moving->x(), 2 * step) << "c starts where it was drawn";
    clock.advance(0.1);
    EXPECT_LT(moving->x(), 2 * step);
    EXPECT_GT(moving->x(), step);
    EXPECT_EQ(shown->laneCells()[0]->x(), 0) << "a kept its lane and does not move";
    clock.advance(1);
    EXPECT_EQ(moving->x(), step);
    // A lane that only empties moves nothing.
    reportTransfers("F", {c});
    EXPECT_EQ(shown->laneCells()[1]->x(), step);
}

TEST(ActivityDemo, DemoModeShowsTheMadeUpWorldsHistory) {
    // The demo keeps a pointer to the model it fills: this one lives as long as the process.
    static AppModel world;
    Navigation navigation;
    ui::ModelBridge bridge(world, navigation);
    // Started before the view is made, so that the view's first load already finds the demo's
    // events.
    Demo::shared().start(Demo::Variant::plain, world, false);
    // Switches the demo off even when a failed ASSERT leaves the test early, so later tests do not
    // run in demo mode. Being declared before the view, it acts only after the view is gone.
    struct Off {
        ~Off() { Demo::shared().isActive = false; }
    } off;
    ui::UiClock clock;
    clock.setMode(ui::UiClock::Mode::manual);
    ActivityView view(bridge, nullptr, clock);
    view.resize(880, 600);
    view.show();
    for (int turn = 0; turn < 3; ++turn) QCoreApplication::processEvents();
    const auto made = Demo::shared().recentEvents(world, ActivityView::historyLimit);
    ASSERT_FALSE(made.empty());
    // Must stop the test on a mismatch, since the loop below indexes both lists by the same
    // number.
    ASSERT_EQ(view.events().size(), made.size());
    for (std::size_t i = 0; i < made.size(); ++i) {
        EXPECT_EQ(view.events()[i].room, made[i].first);
        EXPECT_EQ(view.events()[i].event, made[i].second);
    }
    EXPECT_FALSE(view.builtRows().empty());
}

} // namespace
