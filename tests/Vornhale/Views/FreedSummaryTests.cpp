// The freed summary and this Mac's disk over statuses the test writes as status.json files,
// values no engine writes among them: negative amounts, freed bytes above the free space, a
// status of a folder that is not kept.
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

#include "ImageReading.hpp"
#include "ViewsFixture.hpp"
#include "Vornhale/UI/DetailsOnHover.hpp"
#include "Vornhale/UI/LegendRow.hpp"
#include "Vornhale/UI/TextFormatting.hpp"
#include "Vornhale/UI/UiClock.hpp"
#include "Vornhale/UI/Theme.hpp"
#include "Vornhale/Views/DiskGauge.hpp"
#include "Vornhale/Views/FoldersView.hpp"
#include "Vornhale/Views/FreedSummary.hpp"
#include "platform/Formatters.hpp"

using namespace vornhale;
using namespace vornhale::testing;
using namespace vornhale::views;

namespace {

// Writes folder statuses with chosen disk sizes and byte totals, builds the folders view over
// them, and checks what the freed summary and its disk gauge make of them. The view adds up the
// amounts of the kept folders, and the gauge turns the resulting figures into bar segments, texts,
// an accessible sentence and a legend on hover. The model learns of the statuses when it is
// refreshed, so a test reports them first and builds the view afterwards.
std::string bytes(std::int64_t count) { return byteCountFormatter().string(count); }

class Summary : public ViewsFixture {
protected:
    void SetUp() override {
        ViewsFixture::SetUp();
        configure({disk(storage)}, {folder("R1", "Docs"), folder("R2", "Music")});
    }
    void report(const std::string& id, std::int64_t total, std::int64_t free, RoomTotals totals) {
        RoomStatus s = status(id, clockNow());
        s.diskTotal = total;
        s.diskFree = free;
        s.totals = totals;
        write(s);
    }
    std::unique_ptr<FoldersView> view() {
        // Refreshing before the view is built lets the model read the status files written by
        // report(); settling afterwards lets layout and queued updates finish, so sizes and texts
        // can be read at once.
        model->refresh();
        auto made = std::make_unique<FoldersView>(*bridge);
        made->resize(880, 600);
        made->show();
        settle();
        return made;
    }
    static RoomTotals totals(std::int64_t local, std::int64_t synced, std::int64_t freed) {
        RoomTotals t;
        t.localBytes = local;
        t.syncedBytes = synced;
        t.freedBytes = freed;
        return t;
    }
};

TEST_F(Summary, WithoutADiskOnlyTheTitleAndAnEmptyTrackShow) {
    auto shown = view();
    DiskGauge* gauge = shown->summary()->gauge();
    EXPECT_EQ(shown->summary()->figureText().toStdString(), ui::byteCountText(0));
    // Without a status there are no figures at all, which is different from figures of zero:
    // segments() and freeText() are handed the empty value and have to give back nothing.
    EXPECT_FALSE(gauge->figures());
    EXPECT_TRUE(DiskGauge::segments(gauge->figures()).empty());
    EXPECT_EQ(DiskGauge::freeText(gauge->figures()), "");
    EXPECT_EQ(gauge->property("vornhaleAccessibleValue").toString(), "Not known yet");
    EXPECT_EQ(gauge->accessibleName(), "This computer’s disk");
    const QImage picture = render(*gauge, "gauge-unknown");
    const QRectF bar = gauge->barFrame();
    QColor track = ui::Ink().light;
    track.setAlphaF(0.08f);
    for (const double share : {0.1, 0.5, 0.9})
        EXPECT_TRUE(ui::test::coloursNear(ui::test::pixelAt(picture, {bar.left() + bar.width() * share, bar.center().y()}),
                                          track, 3))
            << "the empty track at " << share;
    EXPECT_EQ(ui::test::pixelAt(picture, {gauge->width() - 10.0, 8}).alpha(), 0) << "no free-space figure";
}

TEST_F(Summary, TheFiguresAndSegmentsFollowTheKeptFoldersStatuses) {
    struct Case {
        std::string name;
        std::int64_t total, free;
        RoomTotals first, second;
        // In this order: disk total, disk free, local, synced, everything else, freed. Everything
        // else is the total less free, local and synced, and stops at zero: the plain case gives
        // 100 - 50 - 2 - 3 = 45 G, while folders above used would give 10 - 5 - 4 - 3 = -2 and
        // gets 0.
        DiskGauge::Figures figures;
        // Widths from the left: everything else, local, synced, freed, then the rest of the free
        // space, with amounts of zero or less left out. Freed is capped at the free space: 3 G
        // freed with 50 G free leaves 47 G, but 5 G freed with 1 G free gives a freed segment of 1
        // G and no rest.
        std::vector<std::int64_t> segments;
    };
    const std::int64_t G = 1'000'000'000;
    const std::vector<Case> cases{
        {"plain", 100 * G, 50 * G, totals(1 * G, 3 * G, 2 * G), totals(1 * G, 0, 1 * G),
         {100 * G, 50 * G, 2 * G, 3 * G, 45 * G, 3 * G}, {45 * G, 2 * G, 3 * G, 3 * G, 47 * G}},
        {"freed above free", 100 * G, 1 * G, totals(0, 0, 4 * G), totals(0, 0, 1 * G),
         {100 * G, 1 * G, 0, 0, 99 * G, 5 * G}, {99 * G, 1 * G}},
        {"folders above used", 10 * G, 5 * G, totals(4 * G, 3 * G, 0), totals(0, 0, 0),
         {10 * G, 5 * G, 4 * G, 3 * G, 0, 0}, {4 * G, 3 * G, 5 * G}},
        {"negative amounts", 10 * G, -7, totals(-1, -2, -3), totals(0, 0, 0),
         {10 * G, -7, -1, -2, 10 * G + 10, -3}, {10 * G + 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        report("R1", c.total, c.free, c.first);
        report("R2", c.total, c.free, c.second);
        auto shown = view();
        DiskGauge* gauge = shown->summary()->gauge();
        const auto figures = gauge->figures();
        ASSERT_TRUE(figures);
        EXPECT_EQ(*figures, c.figures);
        std::vector<std::int64_t> widths;
        for (const auto& segment : DiskGauge::segments(figures)) widths.push_back(segment.bytes);
        EXPECT_EQ(widths, c.segments);
        EXPECT_EQ(shown->summary()->figureText().toStdString(), ui::byteCountText(c.figures.freedBytes));
        // Texts show a negative amount as zero although the figures keep it: a free space of -7
        // stays -7 in the figures and reads as zero bytes here.
        const auto shownAmount = [](std::int64_t b) { return bytes(b < 1 ? 0 : b); };
        EXPECT_EQ(DiskGauge::freeText(figures).toStdString(), shownAmount(c.free) + " free");
        EXPECT_EQ(gauge->property("vornhaleAccessibleValue").toString().toStdString(),
                  shownAmount(c.free) + " free of " + shownAmount(c.total) + ", " + shownAmount(c.figures.freedBytes) +
                      " freed by Vornhale. Your kept folders take " +
                      shownAmount(c.figures.localBytes + c.figures.syncedBytes) + ".");
        render(*shown, "summary-" + c.name);
    }
}

TEST_F(Summary, TheLegendOnHoverSaysNotKnownYetWithoutADiskAndKeepsWholeFiguresAboveTheFreeSpace) {
    // The legend opens after a hover of four tenths of a second on the shared clock.
    ui::UiClock::shared().setMode(ui::UiClock::Mode::manual);
    // Puts the shared clock back on real time when the test ends, also when an ASSERT returns
    // early; later tests in this process would otherwise find it standing still.
    struct Restore {
        ~Restore() { ui::UiClock::shared().setMode(ui::UiClock::Mode::real); }
    } restore;
    // LegendRow has no meta-object of its own, so findChildren cannot tell it from a QWidget.
    const auto rowsOf = [](QWidget* legend) {
        std::vector<ui::LegendRow*> found;
        for (auto* child : legend->findChildren<QWidget*>())
            if (auto* row = dynamic_cast<ui::LegendRow*>(child)) found.push_back(row);
        return found;
    };
    const auto legendOf = [](FoldersView& shown) -> QWidget* {
        DiskGauge* gauge = shown.summary()->gauge();
        QTest::mouseMove(&shown, QPoint(2, 2));
        QTest::mouseMove(gauge, gauge->barFrame().center().toPoint());
        ui::UiClock::shared().advance(0.5);
        auto* hover = gauge->findChild<ui::DetailsOnHover*>();
        return hover && hover->shown() ? hover->popover() : nullptr;
    };
    {
        auto shown = view();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(shown.get()));
        QWidget* legend = legendOf(*shown);
        ASSERT_NE(legend, nullptr);
        EXPECT_TRUE(rowsOf(legend).empty());
        std::vector<std::string> texts;
        for (const auto* label : legend->findChildren<QLabel*>()) texts.push_back(label->text().toStdString());
        EXPECT_EQ(texts, std::vector<std::string>{"Not known yet"});
    }
    const std::int64_t G = 1'000'000'000;
    report("R1", 100 * G, 1 * G, totals(0, 2 * G, 4 * G));
    report("R2", 100 * G, 1 * G, totals(3 * G, 0, 1 * G));
    auto shown = view();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(shown.get()));
    QWidget* legend = legendOf(*shown);
    ASSERT_NE(legend, nullptr);
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto* row : rowsOf(legend))
        rows.emplace_back(row->label().toStdString(), row->bytesText().toStdString());
    // Freed above the free space: the bar caps, the legend keeps the whole figure.
    const std::vector<std::pair<std::string, std::string>> expected{
        {"Everything else", bytes(94 * G)},
        {"Kept folders, only on this computer", bytes(3 * G)},
        {"Kept folders, also uploaded", bytes(2 * G)},
        {"Freed by Vornhale", bytes(5 * G)},
    };
    // Everything else is 100 - 1 - 3 - 2 = 94 G, with local taken from R2 and synced from R1.
    // Freed stays at 4 + 1 = 5 G although 1 G is free, and the free space has no row.
    EXPECT_EQ(rows, expected);
    render(*legend, "gauge-legend");
}

TEST_F(Summary, OfTwoDisksTheFirstStatusMetGivesTheDiskAndTheSumsStillTakeEveryFolder) {
    const std::int64_t G = 1'000'000'000;
    report("R1", 100 * G, 50 * G, totals(1 * G, 0, 2 * G));
    report("R2", 400 * G, 7 * G, totals(0, 3 * G, 4 * G));
    auto shown = view();
    const auto figures = shown->summary()->gauge()->figures();
    ASSERT_TRUE(figures);
    // The disk is R1's 100 G one, and the 400 G and 7 G of R2 are ignored, yet R2's amounts count:
    // synced 3 G, freed 2 + 4 = 6 G, and everything else 100 - 50 - 1 - 3 = 46 G.
    EXPECT_EQ(*figures, (DiskGauge::Figures{100 * G, 50 * G, 1 * G, 3 * G, 46 * G, 6 * G}));
}

TEST_F(Summary, AFolderNotKeptMaySupplyTheDiskButAddsNothing) {
    // A disk total of zero does not count as a disk, so the figures have to take theirs from the
    // stray status, while the sums stay at R1's 5 bytes.
    report("R1", 0, 0, totals(5, 5, 5));
    model->refresh();
    auto statuses = model->statuses();
    RoomStatus stray = status("X", clockNow());
    stray.totals = totals(1'000, 2'000, 3'000);
    statuses["X"] = stray;
    // X is not in the configuration, so its status is put into the model directly. The view is
    // then built by hand, because view() would refresh the model first and could drop it.
    model->setStatuses(statuses);
    auto shown = std::make_unique<FoldersView>(*bridge);
    shown->resize(880, 600);
    shown->show();
    settle();
    const auto figures = shown->summary()->gauge()->figures();
    ASSERT_TRUE(figures);
    EXPECT_EQ(figures->diskTotal, stray.diskTotal);
    EXPECT_EQ(figures->localBytes, 5);
    EXPECT_EQ(figures->freedBytes, 5);
    EXPECT_EQ(shown->summary()->figureText().toStdString(), ui::byteCountText(5));
}

TEST_F(Summary, TheStripIs54HighTheGauge280WideAndEverythingElseInkAtAThird) {
    const std::int64_t G = 1'000'000'000;
    report("R1", 100 * G, 50 * G, totals(1 * G, 1 * G, 1 * G));
    auto shown = view();
    auto frames = ui::LandmarkRecorder(shown.get()).frames();
    EXPECT_EQ(frames["summary"].height(), 54);
    EXPECT_EQ(frames["summary-disk"].width(), 280);
    EXPECT_EQ(frames["summary-disk"].bottom(), frames["summary"].bottom()) << "at the strip's bottom";
    EXPECT_EQ(frames["summary-figure"].right() + 24, frames["summary-disk"].left());
    EXPECT_EQ(frames["summary"].left(), 24);
    DiskGauge* gauge = shown->summary()->gauge();
    const QImage picture = render(*gauge, "gauge-known");
    const QRectF bar = gauge->barFrame();
    QColor other = ui::Ink().light;
    other.setAlphaF(0.32f);
    // Everything else is 100 - 50 - 1 - 1 = 48 of 100 G, nearly half of the bar, so a point 40
    // from the left lies well inside it.
    EXPECT_TRUE(ui::test::coloursNear(ui::test::pixelAt(picture, {bar.left() + 40, bar.center().y()}), other, 3))
        << "Everything else leads the bar";
    // The header's right half holds the free-space figure, which ends at the gauge's right edge.
    const QRectF header = ui::test::opaqueBounds(picture.copy(QRect(gauge->width(), 0, gauge->width(), int(bar.top() * 2))));
    ASSERT_FALSE(header.isEmpty()) << "the free space stands at the header's right";
    // The picture has two pixels to a point: the cut from pixel 280 starts at the gauge's middle,
    // and the bounds come back in points from there. Adding half the width, 140, must therefore
    // give the right edge, 280.
    EXPECT_NEAR(header.right() + gauge->width() / 2.0, gauge->width(), 2);
}

} // namespace
