// One event of the history: what its label says for each kind, the path, size and time texts,
// the two layouts with their tooltips, and its landmark.
#include <chrono>

#include <QHelpEvent>

#include <gtest/gtest.h>

#include <unicode/datefmt.h>
#include <unicode/locid.h>

#include "ImageReading.hpp"
#include "ViewsFixture.hpp"
#include "Vornhale/UI/Theme.hpp"
#include "Vornhale/Views/EventRow.hpp"

using namespace vornhale;
using namespace vornhale::testing;
using namespace vornhale::views;
using namespace std::chrono_literals;

namespace {

// Hands made-up history events to EventRow and checks the texts, frames, tooltips and pixels that
// come out. Texts that need no widget are asked of EventRow's static functions, while row() builds
// a shown row for whatever depends on layout or painting. An upload's label is looked up in the
// model's config by the storage id in the event's detail, so a test that changes the config calls
// configChanged() before reading the row again. An event made without a time is dated at the
// moment of the call, cut to whole seconds, and so reads "Just now".
RoomEvent event(std::int64_t id, RoomEvent::Kind kind, std::string path, std::string detail, std::int64_t bytes,
                Date time = iso8601::wholeSeconds(dateNow())) {
    RoomEvent e;
    e.id = id;
    e.time = time;
    e.kind = kind;
    e.path = std::move(path);
    e.detail = std::move(detail);
    e.bytes = bytes;
    return e;
}

class EventRows : public ViewsFixture {
protected:
    // Used both in the config and in every entry: its name stands in for an empty path, and its id
    // F becomes part of the landmark.
    RoomConfig docs = folder("F", "Docs");
    void SetUp() override {
        ViewsFixture::SetUp();
        // "disk" is the id that upload events carry in their detail, "Archive" the name their
        // label shows.
        configure({diskEntry("disk", storage, "Archive")}, {docs});
    }
    // `columns` picks the wide layout, otherwise the stacked one. The entry is set first because
    // the layout decides the height, which resize() then keeps while changing the width. Showing
    // and settling come before any frame is read.
    std::unique_ptr<EventRow> row(const RoomEvent& e, bool columns, int width) {
        auto made = std::make_unique<EventRow>(*model);
        made->setEntry({docs, e}, columns);
        made->resize(width, made->height());
        made->show();
        settle();
        return made;
    }
};

TEST_F(EventRows, EachKindHasItsLabelSymbolAndColour) {
    struct Case {
        RoomEvent::Kind kind;
        std::string detail;
        std::string label;
        std::string symbol;
        bool warning;
    };
    // For an upload the detail is a storage id: "disk" resolves to Archive, while "" and "gone"
    // match no storage and leave the bare "Uploaded". A failure or a note shows its detail word
    // for word, angle brackets included, and falls back to a fixed text when it is empty; the
    // detail "x" of a freed file is ignored.
    const std::vector<Case> cases{
        {RoomEvent::Kind::uploaded, "disk", "Uploaded to Archive", "arrow.up", false},
        {RoomEvent::Kind::uploaded, "", "Uploaded", "arrow.up", false},
        {RoomEvent::Kind::uploaded, "gone", "Uploaded", "arrow.up", false},
        {RoomEvent::Kind::freed, "x", "Space freed on this computer", "cloud", false},
        {RoomEvent::Kind::fetched, "", "Brought back to this computer", "arrow.down", false},
        {RoomEvent::Kind::failed, "", "Failed", "exclamationmark", true},
        {RoomEvent::Kind::failed, "<b>Disk</b> not found", "<b>Disk</b> not found", "exclamationmark", true},
        {RoomEvent::Kind::cleaned, "", "Cleaned up", "trash", false},
        {RoomEvent::Kind::notice, "", "Note", "info", false},
        {RoomEvent::Kind::notice, "Storage switched off", "Storage switched off", "info", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const RoomEvent e = event(1, c.kind, "a/b.txt", c.detail, 10);
        EXPECT_EQ(EventRow::label(e, model->config()).toStdString(), c.label);
        EXPECT_EQ(EventRow::symbol(c.kind), c.symbol);
        EXPECT_EQ(EventRow::labelColor(c.kind), c.warning ? ui::Warning() : ui::InkSecondary());
    }
    // A failure in Warning, glyph and label; a note in the neutral colours.
    auto failed = row(event(1, RoomEvent::Kind::failed, "a.txt", "", 0), true, 880);
    const QImage failedPicture = render(*failed, "event-failed");
    auto note = row(event(2, RoomEvent::Kind::notice, "a.txt", "", 0), true, 880);
    const QImage notePicture = render(*note, "event-note");
    // Near the left rim of the circle, halfway down the row, so the sample meets the circle's fill
    // and not the glyph in its middle.
    const QPointF circleEdge(3, EventRow::columnsHeight / 2.0);
    QColor warningCircle = ui::Warning().light;
    // The row is painted without a background, so the pixel keeps the circle's own transparency
    // and the expected colour needs the same alpha.
    warningCircle.setAlphaF(0.14f);
    EXPECT_TRUE(ui::test::coloursNear(ui::test::pixelAt(failedPicture, circleEdge), warningCircle, 6));
    QColor inkCircle = ui::Ink().light;
    inkCircle.setAlphaF(0.06f);
    EXPECT_TRUE(ui::test::coloursNear(ui::test::pixelAt(notePicture, circleEdge), inkCircle, 6));
}

TEST_F(EventRows, AnUploadsLabelFollowsItsStoragesNameAndItsRemoval) {
    auto shown = row(event(5, RoomEvent::Kind::uploaded, "a.txt", "disk", 10), true, 880);
    EXPECT_EQ(shown->labelText().toStdString(), "Uploaded to Archive");
    // The event keeps the id "disk" through the rename, so an upload from before it takes on the
    // new name.
    AppConfig renamed = model->config();
    renamed.providers.front().config.name = "Vault";
    model->setConfig(renamed);
    shown->configChanged();
    EXPECT_EQ(shown->labelText().toStdString(), "Uploaded to Vault");
    // The tooltip has to follow the rename as well, not just the drawn text.
    EXPECT_EQ(shown->toolTipAt(shown->labelFrame().center()).toStdString(), "Uploaded to Vault");
    AppConfig removed = model->config();
    removed.providers.clear();
    model->setConfig(removed);
    shown->configChanged();
    // With its storage gone the id resolves to nothing, and the label loses its "to" part.
    EXPECT_EQ(shown->labelText().toStdString(), "Uploaded");
}

TEST_F(EventRows, AnEmptyPathShowsTheFolderAndLeavesTheColumnsTooltipEmpty) {
    auto columns = row(event(1, RoomEvent::Kind::notice, "", "Checked", 0), true, 880);
    EXPECT_EQ(EventRow::pathText(columns->entry()).toStdString(), "Docs");
    // The folder's name is drawn in place of the path but is not offered as the path's tooltip.
    EXPECT_EQ(columns->toolTipAt(columns->pathFrame().center()).toStdString(), "");
    EXPECT_EQ(columns->toolTipAt(columns->labelFrame().center()).toStdString(), "Checked");
    auto withPath = row(event(2, RoomEvent::Kind::notice, "deep/x <i>.txt", "", 0), true, 880);
    // The path comes back unescaped, so "<i>" stays the literal text of a file name.
    EXPECT_EQ(withPath->toolTipAt(withPath->pathFrame().center()).toStdString(), "deep/x <i>.txt");
    auto stacked = row(event(3, RoomEvent::Kind::notice, "deep/x.txt", "Checked", 0), false, 600);
    EXPECT_EQ(stacked->toolTipAt(stacked->pathFrame().center()).toStdString(), "") << "no tooltip on the stacked path";
    EXPECT_EQ(stacked->toolTipAt(stacked->labelFrame().center()).toStdString(), "Checked");
}

TEST_F(EventRows, SizesBelowAByteAreEmptyAndTheStackedColumnKeepsItsWidth) {
    EXPECT_EQ(EventRow::sizeText(0).toStdString(), "");
    EXPECT_EQ(EventRow::sizeText(-4).toStdString(), "");
    EXPECT_EQ(EventRow::sizeText(1).toStdString(), "1 byte");
    // Units are decimal: 1,500,000 bytes are 1.5 MB.
    EXPECT_EQ(EventRow::sizeText(1'500'000).toStdString(), "1.5 MB");
    auto none = row(event(1, RoomEvent::Kind::freed, "a.bin", "", 0), false, 600);
    auto some = row(event(2, RoomEvent::Kind::freed, "a.bin", "", 2'000'000), false, 600);
    // The size column is reserved even when it stays blank, so paths line up from row to row.
    EXPECT_EQ(none->sizeFrame(), some->sizeFrame());
    EXPECT_EQ(none->pathFrame(), some->pathFrame()) << "the path's room does not grow without a size";
    EXPECT_EQ(none->height(), EventRow::stackedHeight);
    EXPECT_EQ(some->height(), EventRow::stackedHeight);
    const QImage empty = render(*none, "event-stacked-no-size");
    const QImage full = render(*some, "event-stacked-size");
    // The picture has two pixels to a point, so the frame is doubled. The area spans the row's
    // full height to catch anything drawn above or below the text.
    const auto sizeArea = [](const EventRow& r) {
        return QRect(int(r.sizeFrame().left() * 2), 0, int(r.sizeFrame().width() * 2), 2 * EventRow::stackedHeight);
    };
    EXPECT_TRUE(ui::test::opaqueBounds(empty.copy(sizeArea(*none))).isEmpty())
        << "nothing drawn where the size would stand";
    // Shows that the area is the right one; otherwise the check for emptiness would also pass on a
    // wrong spot.
    EXPECT_FALSE(ui::test::opaqueBounds(full.copy(sizeArea(*some))).isEmpty());
}

TEST_F(EventRows, TimesReadJustNowThenRelativeThenTheTimeOfDay) {
    const Date now = iso8601::wholeSeconds(dateNow());
    // The expected time is formatted with the machine's default locale, so it does not tie the
    // test to a 12 or 24 hour clock.
    std::unique_ptr<icu::DateFormat> shortTime(icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, icu::Locale::getDefault()));
    ASSERT_TRUE(shortTime);
    const auto timeOfDay = [&](Date date) {
        icu::UnicodeString text;
        // ICU's UDate counts milliseconds since the epoch.
        shortTime->format(UDate(std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count()), text);
        std::string out;
        text.toUTF8String(out);
        return out;
    };
    struct Case {
        std::int64_t age; // seconds before now; negative: ahead
        std::string text;
    };
    // Each limit is tried from both sides. 59 seconds is still "Just now" and 60 is a minute;
    // 43,199 seconds is 11:59:59 and is rounded down to 11 hours, while 43,200, exactly twelve
    // hours, switches to the time of day. A time an hour ahead reads "Just now".
    const std::vector<Case> cases{
        {0, "Just now"},          {59, "Just now"},         {60, "1 min. ago"}, {-3600, "Just now"},
        {43'199, "11 hr. ago"},   {43'200, timeOfDay(now - 43'200s)}, {200'000, timeOfDay(now - 200'000s)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.age);
        EXPECT_EQ(EventRow::timeText(now - std::chrono::seconds(c.age), now).toStdString(), c.text);
    }
    EXPECT_EQ(EventRow::timeText(now - 43'200s, now).toStdString().find("20"), std::string::npos)
        << "no date, the day heads its group";
}

TEST_F(EventRows, TheTimeMovesOnEvery30SecondsOfItsOwnTimeline) {
    ui::UiClock clock;
    // In manual mode the timeline moves when the test advances it, so the tick falls at a known
    // point.
    clock.setMode(ui::UiClock::Mode::manual);
    const Date start = iso8601::wholeSeconds(clockNow());
    EventRow shown(*model, nullptr, clock);
    // Dated 40 seconds back, so the event passes the one-minute mark between two ticks.
    shown.setEntry({docs, event(1, RoomEvent::Kind::freed, "a", "", 1, start - 40s)}, true);
    EXPECT_EQ(shown.shownTimeText().toStdString(), "Just now");
    // Two clocks move here: advance() the time of day that ages are measured from, clock.advance()
    // the timeline that ticks. The time of day goes first so that a tick reads the new time. After
    // 25 seconds the event is 65 seconds old, yet the text stays as it was until the tick.
    advance(25s);
    clock.advance(25);
    EXPECT_EQ(shown.shownTimeText().toStdString(), "Just now") << "read when the row was built";
    advance(5s);
    clock.advance(5);
    // At the tick the event is 40 + 30 = 70 seconds old, which gives one minute.
    EXPECT_EQ(shown.shownTimeText().toStdString(), "1 min. ago") << "the tick at 30 s";
}

TEST_F(EventRows, TheLandmarkJoinsFolderAndEventAndTheLayoutsKeepTheirHeights) {
    const RoomEvent e = event(42, RoomEvent::Kind::fetched, "photos/cat.jpg", "", 3'000);
    // The folder's id comes first, then the event's.
    EXPECT_EQ(EventRow::landmarkName({docs, e}), "event/F/42");
    QWidget holder;
    holder.resize(880, 100);
    // A child of the holder, because the recorder looks for landmarks from the holder down.
    // Declared after it, the row is destroyed first, so the holder does not delete it a second
    // time.
    EventRow columns(*model, &holder);
    columns.setEntry({docs, e}, true);
    columns.setGeometry(0, 0, 880, EventRow::columnsHeight);
    holder.show();
    settle();
    auto frames = ui::LandmarkRecorder(&holder).frames();
    ASSERT_TRUE(frames.count("event/F/42"));
    EXPECT_EQ(frames["event/F/42"].height(), 34);
    EXPECT_EQ(columns.labelFrame().width(), 230);
    EXPECT_EQ(columns.timeFrame().right(), 880);
    // Columns stand 14 apart; the path starts after the first column of 24 and one such gap.
    EXPECT_EQ(columns.sizeFrame().right() + 14, columns.timeFrame().left());
    EXPECT_EQ(columns.pathFrame().left(), 24 + 14);
    render(columns, "event-columns");
    // The same row changes layout in place, and setEntry() alone takes its height from 34 to 44.
    columns.setEntry({docs, e}, false);
    EXPECT_EQ(columns.height(), 44);
    columns.resize(600, columns.height());
    render(columns, "event-stacked");
    EXPECT_EQ(columns.accessibleName().toStdString(),
              "photos/cat.jpg, Brought back to this computer, Docs, 3 KB, Just now");
}

} // namespace
