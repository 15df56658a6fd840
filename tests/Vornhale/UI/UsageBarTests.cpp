// The usage bar drawn at DPR 2, its legend and the hover popover on a manual clock.
#include <limits>
#include <memory>

#include <QApplication>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "ImageReading.hpp"
#include "Vornhale/UI/DetailsOnHover.hpp"
#include "Vornhale/UI/LegendRow.hpp"
#include "Vornhale/UI/RenderToImage.hpp"
#include "Vornhale/UI/Theme.hpp"
#include "Vornhale/UI/UsageBar.hpp"
#include "Vornhale/UI/UsageDetails.hpp"

using namespace vornhale;
using namespace vornhale::ui;
using vornhale::ui::test::coloursNear;
using vornhale::ui::test::pixelAt;

namespace {

// Takes the light variant of a theme colour, to match the Appearance::light that the images here
// are rendered in.
QColor light(const ThemeColor& color, double opacity = 1) {
    QColor c = color.light;
    c.setAlphaF(static_cast<float>(opacity));
    return c;
}

// Renders at scale 2, so a bar of 100 by 12 points gives an image of 200 by 24 pixels. The bar is
// resized by hand because no layout does it here.
QImage barImage(const FolderUsage& usage, int width, int height = 12) {
    UsageBar bar(usage, height);
    bar.resize(width, height);
    return renderToImage(bar, 2, Appearance::light);
}

// Whether any pixel of the image, read in points along the middle line, is the colour.
bool showsColour(const QImage& image, const QColor& colour) {
    // Steps through device pixels, not points, and reads the middle row alone; a colour that
    // appears just above or below it is not found.
    for (int x = 0; x < image.width(); ++x)
        if (coloursNear(image.pixelColor(x, image.height() / 2), colour, 3)) return true;
    return false;
}

TEST(UsageBar, OneByteBesideAMillionGetsTheMinimumAndTheRestLessTheGap) {
    // One byte's true share of 100 points is about 0.0001, so it is raised to the minimum of 4.
    // With a gap of 2 the other segment starts at 6 and keeps 100 - 4 - 2 = 94.
    const FolderUsage usage{1, 0, 1'000'000, 0};
    UsageBar bar(usage);
    const auto placed = bar.placed(100);
    ASSERT_EQ(placed.size(), 2u);
    EXPECT_EQ(placed[0].segment.id, "mac");
    EXPECT_DOUBLE_EQ(placed[0].frame.width(), 4);
    EXPECT_EQ(placed[1].segment.id, "uploaded");
    EXPECT_NEAR(placed[1].frame.x(), 6, 1e-9);
    EXPECT_NEAR(placed[1].frame.width(), 94, 1e-9);

    const QImage image = barImage(usage, 100);
    ASSERT_EQ(image.size(), QSize(200, 24));
    EXPECT_TRUE(coloursNear(pixelAt(image, {2.5, 6}), light(LocalOnly()))) << "mac at 0 … 4";
    EXPECT_EQ(pixelAt(image, {4.25, 6}).alpha(), 0) << "the gap at 4 … 6";
    EXPECT_EQ(pixelAt(image, {5.75, 6}).alpha(), 0);
    // Only some paint is asked for here, since this point may fall on either a hatch line or the
    // fainter tint between the lines.
    EXPECT_GT(pixelAt(image, {6.25, 6}).alpha(), 0) << "uploaded from 6";
    // The hatching: the tint and the lines in the accent colour, nothing else.
    EXPECT_TRUE(showsColour(image, light(AccentColor())));
    // The tint is the accent colour at 0.22 opacity; finding it as well as the full accent shows
    // that both parts of the hatching were drawn.
    EXPECT_TRUE(showsColour(image, light(AccentColor(), 0.22)));
}

TEST(UsageBar, TheCapsuleEndsAreTransparentAtTheCorners) {
    const QImage image = barImage({0, 0, 0, 5'000}, 100);
    EXPECT_TRUE(coloursNear(pixelAt(image, {50, 6}), light(AccentColor())));
    // At scale 2 the last pixel starts at 99.5 across and 11.5 down, so these four points are the
    // image's corner pixels.
    for (const QPointF corner : {QPointF(0, 0), QPointF(99.5, 0), QPointF(0, 11.5), QPointF(99.5, 11.5)})
        EXPECT_EQ(pixelAt(image, corner).alpha(), 0) << corner.x() << "," << corner.y();
    // The ends have a radius of 6, half the height, so the curve touches the edge at y 6.
    // Antialiasing may leave that pixel partly covered, hence more than half opaque instead of an
    // exact colour.
    EXPECT_GT(pixelAt(image, {0.25, 6}).alpha(), 128) << "the middle of the end is drawn";
    EXPECT_TRUE(coloursNear(pixelAt(image, {6, 0.25}), light(AccentColor()))) << "from one radius in, square";
}

TEST(UsageBar, AOneByteWaitIsThreePointsAtTheTrailingEnd) {
    // The waiting byte is part of the local count and gets no segment of its own: one segment is
    // placed, with a waiting part at its end raised to 3 points.
    const FolderUsage usage{10'000'000'000, 1, 0, 0};
    UsageBar bar(usage);
    const auto placed = bar.placed(200);
    ASSERT_EQ(placed.size(), 1u);
    EXPECT_DOUBLE_EQ(placed[0].waitingWidth, 3);
    const QImage image = barImage(usage, 200);
    // The waiting part begins at 200 - 3 = 197, so the samples at 196.75 and 197.25 are the
    // neighbouring pixels on either side of that edge.
    EXPECT_TRUE(coloursNear(pixelAt(image, {196.75, 6}), light(LocalOnly())));
    EXPECT_TRUE(coloursNear(pixelAt(image, {197.25, 6}), light(Waiting())));
    EXPECT_TRUE(coloursNear(pixelAt(image, {199, 6}), light(Waiting())));
}

TEST(UsageBar, AllWaitingShowsNoLocalOnly) {
    // All 4,000 local bytes are waiting, so the waiting colour must cover the whole local segment.
    // That segment holds four fifths of the bytes, which puts x 80 well inside it.
    const QImage image = barImage({4'000, 4'000, 1'000, 0}, 200);
    EXPECT_FALSE(showsColour(image, light(LocalOnly())));
    EXPECT_TRUE(coloursNear(pixelAt(image, {80, 6}), light(Waiting())));
}

TEST(UsageBar, NoFilesIsOneFaintTrackAcrossAndReadsNoFilesYet) {
    const QImage image = barImage({}, 100);
    for (const double x : {6.0, 50.0, 94.0})
        EXPECT_TRUE(coloursNear(pixelAt(image, {x, 6}), light(Ink(), 0.08))) << x;
    EXPECT_EQ(pixelAt(image, {0, 0}).alpha(), 0);
    UsageBar bar(FolderUsage{});
    EXPECT_EQ(bar.accessibleName(), "Where the files are");
    EXPECT_EQ(bar.property("vornhaleAccessibleValue").toString(), "No files yet");
    // Changing the usage must also refresh the accessible value; otherwise the bar would go on
    // reading the empty text from its construction.
    bar.setUsage({1'500'000, 0, 0, 0});
    EXPECT_EQ(bar.property("vornhaleAccessibleValue").toString().toStdString(), FolderUsage({1'500'000, 0, 0, 0}).summary());
}

TEST(UsageBar, OnlyFreedIsOneSolidSegmentAcross) {
    // A lone segment loses nothing to gaps, so it takes the full 150 whatever its byte count.
    UsageBar bar({0, 0, 0, 7});
    const auto placed = bar.placed(150);
    ASSERT_EQ(placed.size(), 1u);
    EXPECT_EQ(placed[0].segment.id, "freed");
    EXPECT_EQ(placed[0].segment.fill, BarFill::solid(AccentColor()));
    EXPECT_DOUBLE_EQ(placed[0].frame.width(), 150);
}

TEST(UsageBar, HugeDamagedCountsNeitherOverflowNorReadAsNoFiles) {
    // Adding two of these counts already exceeds the 64-bit range, so the total has to stop at the
    // maximum. A wrapped sum could turn out negative or zero and read as an empty folder.
    const std::int64_t huge = std::numeric_limits<std::int64_t>::max();
    const FolderUsage usage{huge, 0, huge, huge};
    EXPECT_EQ(usageTotal(usage), huge);
    UsageBar bar(usage);
    const auto placed = bar.placed(100);
    // The waiting count is zero and makes no segment, so the three huge counts make three.
    ASSERT_EQ(placed.size(), 3u);
    for (const auto& place : placed) EXPECT_GE(place.frame.width(), 4);
    EXPECT_NE(bar.property("vornhaleAccessibleValue").toString(), "No files yet");
    // The lower end is held too: the minimum plus -1 stays at the minimum.
    EXPECT_EQ(usageTotal({std::numeric_limits<std::int64_t>::min(), 0, -1, 0}), std::numeric_limits<std::int64_t>::min());
}

// ---- The legend.

TEST(UsageDetails, ShowsEveryRowInOrderWithTheWaitingOneIndented) {
    // The waiting megabyte is counted within the 3 MB of the first row and not subtracted from it,
    // which is why its row is indented beneath.
    UsageDetails details({3'000'000, 1'000'000, 0, 2'000'000});
    details.adjustSize();
    const auto& rows = details.rows();
    ASSERT_EQ(rows.size(), 4u);
    const std::vector<std::pair<QString, QString>> wanted{{"Only on this computer", "3 MB"},
                                                          {"Waiting to upload", "1 MB"},
                                                          {"Local and uploaded", "0 GB"},
                                                          {"Space freed", "2 MB"}};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i]->label(), wanted[i].first) << i;
        EXPECT_EQ(rows[i]->bytesText(), wanted[i].second) << i;
        EXPECT_GE(rows[i]->width(), LegendRow::minimumRowWidth);
    }
    EXPECT_EQ(rows[0]->fill(), BarFill::solid(LocalOnly()));
    EXPECT_EQ(rows[1]->fill(), BarFill::solid(Waiting()));
    // The fills are the ones the bar uses for the same parts; a legend swatch that differed would
    // no longer explain the bar.
    EXPECT_EQ(rows[2]->fill(), BarFill::hatched(AccentColor()));
    EXPECT_EQ(rows[3]->fill(), BarFill::solid(AccentColor()));
    EXPECT_EQ(rows[0]->x(), 14);
    EXPECT_EQ(rows[0]->y(), 12);
    EXPECT_EQ(rows[1]->x(), 14 + 16);
    // QRect::bottom() is y + height - 1, so the extra -1 gives the true distance. A row at y 12
    // with height 16 has bottom 27; the next at y 35 gives 35 - 27 - 1 = 7.
    EXPECT_EQ(rows[1]->y() - rows[0]->geometry().bottom() - 1, 7);
    EXPECT_EQ(details.height() - rows[3]->geometry().bottom() - 1, 12);
    EXPECT_TRUE(details.emptyText().isEmpty());

    // The rows draw their swatch, label and figure in the theme's colours.
    const QImage image = renderToImage(details, 2, Appearance::light);
    // Four points in from the row's left edge and halfway down lands inside the swatch, clear of
    // its border.
    const QPointF swatch(rows[0]->x() + 4.0, rows[0]->y() + rows[0]->height() / 2.0);
    EXPECT_TRUE(coloursNear(pixelAt(image, swatch), light(LocalOnly())));
}

TEST(UsageDetails, LeavesOutTheWaitingRowWithoutWaitingAndKeepsZeroRows) {
    UsageDetails details({3'000, 0, 0, 0});
    // A zero uploaded or freed count keeps its row and reads "0 GB"; the waiting row alone
    // disappears at zero.
    ASSERT_EQ(details.rows().size(), 3u);
    EXPECT_EQ(details.rows()[1]->label(), "Local and uploaded");
    EXPECT_EQ(details.rows()[2]->bytesText(), "0 GB");
}

TEST(UsageDetails, NoFilesShowsOnlyNoFilesYet) {
    UsageDetails details(FolderUsage{});
    EXPECT_TRUE(details.rows().empty());
    EXPECT_EQ(details.emptyText(), "No files yet");
    details.adjustSize();
    const QImage image = renderToImage(details, 2, Appearance::light);
    // Bounds of what was actually painted, so this checks that the empty text respects the same
    // margins of 14 and 12 as the rows.
    const QRectF ink = vornhale::ui::test::opaqueBounds(image);
    EXPECT_GE(ink.left(), 14);
    EXPECT_GE(ink.top(), 12);
}

TEST(LegendRow, ANegativeCountShowsZeroBytes) {
    // Negative counts are shown as zero, so no minus sign reaches the legend.
    LegendRow row(BarFill::solid(LocalOnly()), "Only on this computer", -5);
    EXPECT_EQ(row.bytesText(), "0 GB");
    EXPECT_GE(row.sizeHint().width(), 220);
}

// ---- The popover on hover.

class Hover : public testing::Test {
protected:
    // The clock goes manual before the hover object is built on it, so the opening delay passes
    // only when a test advances it. The pointer is then parked at (5, 5), outside the bar, so that
    // a test's first moveTo counts as entering.
    void SetUp() override {
        clock.setMode(UiClock::Mode::manual);
        window.resize(300, 200);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(50, 50, 50, 50);
        bar = new UsageBar({3'000'000, 0, 1'000'000, 0}, 12);
        layout->addWidget(bar);
        layout->addStretch();
        hover = new DetailsOnHover(
            *bar, [this] {
                // Counts how often the popover's content is asked for, which tells a real opening
                // from one that never happened.
                ++built;
                return std::make_unique<UsageDetails>(bar->usage());
            },
            clock);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        QTest::mouseMove(&window, QPoint(5, 5));
    }

    // Takes the bar's own coordinates, while moveAway takes the window's; its y of 150 is far
    // below the bar's 50 … 62.
    void moveTo(QPoint inBar) { QTest::mouseMove(bar, inBar); }
    void moveAway() { QTest::mouseMove(&window, QPoint(150, 150)); }

    // Declared before the window, so it is destroyed after the window and the bar inside it.
    UiClock clock;
    QWidget window;
    UsageBar* bar = nullptr;
    DetailsOnHover* hover = nullptr;
    int built = 0;
};

TEST_F(Hover, ThreeTenthsThenLeavingOpensNothing) {
    moveTo({100, 6});
    EXPECT_TRUE(hover->hovering());
    clock.advance(0.3);
    EXPECT_FALSE(hover->shown());
    moveAway();
    EXPECT_FALSE(hover->hovering());
    // Far beyond the delay: leaving must have cancelled the pending opening, not merely postponed
    // it.
    clock.advance(1);
    EXPECT_FALSE(hover->shown());
    EXPECT_EQ(built, 0);
}

TEST_F(Hover, FourTenthsOpensBelowTheBarAndLeavingClosesAtOnce) {
    moveTo({100, 6});
    // The two steps bracket the delay of 0.4: at 0.39 nothing is open, at 0.41 the popover is.
    clock.advance(0.39);
    EXPECT_FALSE(hover->shown());
    clock.advance(0.02);
    ASSERT_TRUE(hover->shown());
    ASSERT_NE(hover->popover(), nullptr);
    EXPECT_EQ(built, 1);
    const QWidget* popover = hover->popover();
    EXPECT_TRUE(popover->isVisible());
    EXPECT_TRUE(popover->windowFlags() & Qt::ToolTip);
    const QRect barGlobal(bar->mapToGlobal(QPoint(0, 0)), bar->size());
    const QRect popoverGlobal = popover->frameGeometry();
    EXPECT_GE(popoverGlobal.top(), barGlobal.bottom() - 1) << "opens below the bar";
    EXPECT_LE(popoverGlobal.top(), barGlobal.bottom() + 1);
    EXPECT_NEAR(popoverGlobal.center().x(), barGlobal.center().x(), 1) << "centred on it";
    // The popover must not take the keyboard focus from whatever the user is working in.
    EXPECT_FALSE(QApplication::focusWidget() && QApplication::focusWidget()->window() == popover);

    moveAway();
    // No advance comes between leaving and this check, so closing may not wait for a timer.
    EXPECT_FALSE(hover->shown());
    EXPECT_EQ(hover->popover(), nullptr);
}

TEST_F(Hover, TheAreaReachesSixPointsAboveAndBelow) {
    // The bar sits at y 50 … 62 in the window.
    QTest::mouseMove(&window, QPoint(150, 45));
    // Six points around 50 … 62 make an area of 44 … 68: 45 and 67 lie inside it, 69 and 42
    // outside.
    EXPECT_TRUE(hover->hovering());
    QTest::mouseMove(&window, QPoint(150, 67));
    EXPECT_TRUE(hover->hovering());
    QTest::mouseMove(&window, QPoint(150, 69));
    EXPECT_FALSE(hover->hovering());
    QTest::mouseMove(&window, QPoint(150, 42));
    EXPECT_FALSE(hover->hovering());
}

TEST_F(Hover, APressClosesItAndItReopensOnlyAfterLeavingAndComingBack) {
    moveTo({100, 6});
    clock.advance(0.4);
    ASSERT_TRUE(hover->shown());
    QTest::mousePress(bar, Qt::LeftButton, {}, QPoint(100, 6));
    QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(100, 6));
    EXPECT_FALSE(hover->shown());
    EXPECT_TRUE(hover->hovering()) << "the pointer is still there";
    // Moving within the bar after a press must not start the delay again, even with two seconds to
    // spare.
    moveTo({120, 6});
    clock.advance(2);
    EXPECT_FALSE(hover->shown());

    moveAway();
    moveTo({100, 6});
    clock.advance(0.4);
    EXPECT_TRUE(hover->shown());
    // The content is built afresh for each opening, so the second one asks the factory again.
    EXPECT_EQ(built, 2);
}

} // namespace
