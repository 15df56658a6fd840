// Bar fills, the progress line and status marks, drawn at DPR 2.
#include <cmath>
#include <numbers>

#include <QPainterPath>

#include <gtest/gtest.h>

#include "ImageReading.hpp"
#include "Vornhale/UI/BarFill.hpp"
#include "Vornhale/UI/ProgressLine.hpp"
#include "Vornhale/UI/RenderToImage.hpp"
#include "Vornhale/UI/StatusMark.hpp"
#include "Vornhale/UI/VerbatimText.hpp"

using namespace vornhale;
using namespace vornhale::ui;
using vornhale::ui::test::coloursNear;
using vornhale::ui::test::opaqueBounds;
using vornhale::ui::test::pixelAt;

namespace {

// The opacity replaces the colour's own alpha and is not multiplied with it, so a colour that is
// translucent by itself comes back opaque unless an opacity is given.
QColor light(const ThemeColor& color, double opacity = 1) {
    QColor c = color.light;
    c.setAlphaF(static_cast<float>(opacity));
    return c;
}

// ---- Bar fills.

TEST(BarFill, HatchingInTwentyByTwelveIsEightLinesFromMinusTwelve) {
    const QPainterPath stripes = BarFillView::stripes(QRectF(0, 0, 20, 12));
    // Eight lines of two elements each, a move to the start and a line to the end.
    ASSERT_EQ(stripes.elementCount(), 16);
    for (int i = 0; i < 8; ++i) {
        const QPainterPath::Element start = stripes.elementAt(2 * i);
        const QPainterPath::Element end = stripes.elementAt(2 * i + 1);
        EXPECT_TRUE(start.isMoveTo());
        // The starts run from -12 to 16 in steps of 4. The first lies one height to the left, so
        // its line ends just at the corner (0, 0); the last starts inside the width of 20 and
        // leaves it at 28.
        EXPECT_DOUBLE_EQ(start.x, -12 + 4.0 * i);
        EXPECT_DOUBLE_EQ(start.y, 12);
        EXPECT_DOUBLE_EQ(end.x, start.x + 12) << "rises at 45 degrees";
        EXPECT_DOUBLE_EQ(end.y, 0);
    }
    // Relative to the rectangle's own left edge.
    EXPECT_DOUBLE_EQ(BarFillView::stripes(QRectF(30, 5, 20, 12)).elementAt(0).x, 18);
}

TEST(BarFill, HatchedPaintsTintAndLinesClippedToItsRectangle) {
    QWidget holder;
    // Larger than the fill on each side, so that paint spilling over its edge would be seen.
    holder.resize(40, 20);
    auto* fill = new BarFillView(BarFill::hatched(AccentColor()), &holder);
    fill->setGeometry(10, 4, 20, 12);
    const QImage image = renderToImage(holder, 2, Appearance::light);
    EXPECT_EQ(opaqueBounds(image), QRectF(10, 4, 20, 12)) << "nothing beyond its rectangle";
    bool tint = false;
    bool line = false;
    // Half a point is one pixel at this ratio, so the walk reads each pixel of the row. It has to
    // meet both the bare tint and a full line.
    for (double x = 10; x < 30; x += 0.5) {
        const QColor seen = pixelAt(image, {x, 10});
        tint = tint || coloursNear(seen, light(AccentColor(), 0.22), 3);
        line = line || coloursNear(seen, light(AccentColor()), 3);
    }
    EXPECT_TRUE(tint);
    EXPECT_TRUE(line);
    // A line passes through the bottom-left corner of the first full stripe: at x 0 + 2, y 10 of
    // the rectangle the line from (0, 12) to (12, 0) crosses.
    EXPECT_TRUE(coloursNear(pixelAt(image, {10 + 2, 4 + 10}), light(AccentColor()), 3));

    // The same view takes the new fill. The two points lie near opposite corners, so the solid
    // colour has to reach across the whole rectangle, with the dark value this time.
    fill->setFill(BarFill::solid(LocalOnly()));
    const QImage solid = renderToImage(holder, 2, Appearance::dark);
    EXPECT_TRUE(coloursNear(pixelAt(solid, {11, 5}), LocalOnly().dark));
    EXPECT_TRUE(coloursNear(pixelAt(solid, {29.5, 15.5}), LocalOnly().dark));
}

// ---- The progress line.

struct Line {
    double value;
    double doneWidth;
};

class Progress : public testing::TestWithParam<Line> {};

TEST_P(Progress, DonePartOnTwoHundredByFour) {
    UiClock clock;
    // A manual clock stands still until it is advanced, so the picture does not depend on how fast
    // the test runs.
    clock.setMode(UiClock::Mode::manual);
    ProgressLine line(GetParam().value, AccentColor(), 4, nullptr, clock);
    line.resize(200, 4);
    EXPECT_DOUBLE_EQ(line.doneWidth(200), GetParam().doneWidth);
    const QImage image = renderToImage(line, 2, Appearance::light);
    const double done = GetParam().doneWidth;
    // Two points inside the end of the done part. At the least width of 4 that is the middle of a
    // small round dot.
    EXPECT_TRUE(coloursNear(pixelAt(image, {done - 2, 2}), light(AccentColor()))) << "done up to " << done;
    // With the line full there is no track left: 200 + 2 would lie outside the widget.
    if (done < 196) {
        EXPECT_TRUE(coloursNear(pixelAt(image, {done + 2, 2}), light(Ink(), 0.08))) << "the track after it";
    }
    EXPECT_EQ(pixelAt(image, {0, 0}).alpha(), 0) << "a capsule's corner";
}

// Values are held between 0 and 1, so 1.5 fills all 200. Nothing done still draws 4 points, as
// wide as the line is thick, and not an empty track.
INSTANTIATE_TEST_SUITE_P(Values, Progress, testing::Values(Line{0.5, 100}, Line{1.5, 200}, Line{-0.2, 4}, Line{0, 4}));

// Runs in the plain suite Progress, while the cases with parameters are named Values/Progress; a
// test filter has to allow for both.
TEST(Progress, ANewValueMovesLinearlyOverOneSecond) {
    UiClock clock;
    clock.setMode(UiClock::Mode::manual);
    ProgressLine line(0.2, AccentColor(), 4, nullptr, clock);
    line.setValue(0.6);
    // Setting the value moves nothing yet: 0.2 of 200 is still 40, and only the clock takes it to
    // 80 halfway and to 120 at the end.
    EXPECT_DOUBLE_EQ(line.doneWidth(200), 40);
    clock.advance(0.5);
    EXPECT_NEAR(line.doneWidth(200), 80, 1e-6);
    clock.advance(0.5);
    EXPECT_NEAR(line.doneWidth(200), 120, 1e-9);
    // The accessible value is the new one as a whole percentage, not a width.
    EXPECT_EQ(line.property("vornhaleAccessibleValue").toString(), "60%");
}

// ---- Status marks.

struct Row {
    FolderState state;
    ThemeColor color;
    // Set just for the two states that carry a message of their own; the others have nothing
    // beyond their status text.
    std::optional<QString> detail;
};

// Built on each call, so the theme colours are asked for while a test runs and not before main.
std::vector<Row> table() {
    return {
        {{FolderState::Uploading{3, 2'500'000}}, AccentColor(), {}},
        {{FolderState::BringingBack{3}}, AccentColor(), {}},
        {{FolderState::Waiting{3}}, InkTertiary(), {}},
        {{FolderState::Importing{1, 3}}, AccentColor(), {}},
        {{FolderState::Leaving{2'500'000, false}}, AccentColor(), {}},
        {{FolderState::PuttingBack{}}, AccentColor(), {}},
        {{FolderState::StorageTrouble{"Disk full"}}, Warning(), QString("Disk full")},
        {{FolderState::Failed{"Disk full"}}, Danger(), QString("Disk full")},
        {{FolderState::UpToDate{}}, Success(), {}},
        {{FolderState::NetworkPaused{}}, InkTertiary(), {}},
        {{FolderState::Starting{}}, InkTertiary(), {}},
        {{FolderState::Mounting{}}, InkTertiary(), {}},
        {{FolderState::NotMounted{}}, InkTertiary(), {}},
        {{FolderState::ExtensionOff{}}, Warning(), {}},
        {{FolderState::SwitchedOff{}}, Warning(), {}},
    };
}

TEST(StatusMark, ColoursDetailsAndTooltipsFollowTheStateTable) {
    for (const Row& row : table()) {
        // Without a progress the mark is a filled dot, which is why its colour can be read at the
        // centre further down.
        const StatusMark mark(FolderActivity{row.state, std::nullopt}, true);
        // The expected words come from the state itself, so this checks that the mark passes them
        // on, not how they are phrased.
        const QString text = QString::fromStdString(row.state.statusText());
        EXPECT_EQ(mark.text(), text);
        EXPECT_EQ(mark.color(), row.color) << text.toStdString();
        EXPECT_EQ(mark.detail(), row.detail) << text.toStdString();
        EXPECT_EQ(mark.accessibleName(), text);
        EXPECT_EQ(mark.accessibleDescription(), row.detail.value_or(QString()));
        // The tooltip prefers the detail and falls back to the status text: "Disk full" for a
        // failure, the text itself for a folder up to date.
        EXPECT_EQ(mark.toolTip().toStdString(), verbatimToolTip(row.detail.value_or(text)).toStdString());
        // The dot in the mark's colour, centred in its 12-point frame.
        StatusMark shown(FolderActivity{row.state, std::nullopt}, true);
        shown.resize(shown.sizeHint());
        const QImage image = renderToImage(shown, 2, Appearance::light);
        EXPECT_TRUE(coloursNear(pixelAt(image, shown.markFrame().center()), light(row.color))) << text.toStdString();
    }
}

TEST(StatusMark, TheDotIsSevenPointsAcross) {
    StatusMark mark(FolderActivity{{FolderState::UpToDate{}}, std::nullopt}, true);
    mark.resize(mark.sizeHint());
    const QImage image = renderToImage(mark, 2, Appearance::light);
    // 24 pixels are the 12 points of the mark's frame, which keeps the text out of the
    // measurement.
    const QImage markOnly = image.copy(0, 0, 24, image.height());
    QImage copy = markOnly;
    // The bounds come out in points only if the copy carries the ratio; counted in pixels the dot
    // would be 14 across.
    copy.setDevicePixelRatio(2);
    const QRectF dot = opaqueBounds(copy);
    EXPECT_NEAR(dot.width(), 7, 0.5);
    EXPECT_NEAR(dot.height(), 7, 0.5);
    EXPECT_NEAR(dot.center().x(), 6, 0.5);
}

// Where on a 12-point ring the arc's pixels are: the share of the ring's points, walked
// clockwise from the top, that are drawn at full colour.
double arcCovered(const QImage& image, QPointF centre, const QColor& colour) {
    int covered = 0;
    constexpr int steps = 360;
    for (int i = 0; i < steps; ++i) {
        // The half step puts each sample in the middle of its degree, so none falls exactly on the
        // top, where the arc begins.
        const double angle = 2 * std::numbers::pi * (i + 0.5) / steps;
        // Sine across and minus cosine down start at the top and go clockwise, since y grows
        // downwards: a quarter turn gives the point 5 to the right of the centre.
        const QPointF at(centre.x() + 5 * std::sin(angle), centre.y() - 5 * std::cos(angle));
        if (coloursNear(pixelAt(image, at), colour, 6)) ++covered;
    }
    return static_cast<double>(covered) / steps;
}

TEST(StatusMark, RingArcsRunFromFourPerCentToTheWholeRing) {
    // No progress still shows 4 per cent of the ring, and a progress of 2 is held at the whole
    // ring.
    for (const auto& [progress, share] : std::vector<std::pair<double, double>>{{0, 0.04}, {0.5, 0.5}, {2, 1}}) {
        StatusMark mark(FolderActivity{{FolderState::Uploading{3, 10}}, progress}, true);
        mark.resize(mark.sizeHint());
        EXPECT_DOUBLE_EQ(mark.arcShare(), share);
        const QImage image = renderToImage(mark, 2, Appearance::light);
        const QPointF centre = mark.markFrame().center();
        // Round caps reach a little past the arc's ends.
        EXPECT_NEAR(arcCovered(image, centre, light(AccentColor())), share, 0.06) << progress;
        // The arc starts at the top and runs clockwise: just right of the top is drawn.
        EXPECT_TRUE(coloursNear(pixelAt(image, centre + QPointF(0.4, -5)), light(AccentColor()), 6)) << progress;
        // The left is three quarters of the way round, which an arc of 4 or 50 per cent does not
        // reach. A whole ring covers it, so the faint circle is not looked for there.
        if (share < 1) {
            EXPECT_TRUE(coloursNear(pixelAt(image, centre + QPointF(-5, 0)), light(AccentColor(), 0.2), 6))
                << "the faint circle on the left at " << progress;
        }
    }
}

TEST(StatusMark, AChangeOfProgressMovesTheArcOverOneSecond) {
    UiClock clock;
    clock.setMode(UiClock::Mode::manual);
    StatusMark mark(QStringLiteral("Uploading"), AccentColor(), 0.2, true, std::nullopt, nullptr, clock);
    mark.setProgress(0.6);
    EXPECT_DOUBLE_EQ(mark.arcShare(), 0.2);
    clock.advance(0.25);
    // A quarter of the way from 0.2 to 0.6 adds 0.1.
    EXPECT_NEAR(mark.arcShare(), 0.3, 1e-9);
    clock.advance(1);
    // The clock is now at 1.25 seconds, past the end of the move, and the arc rests on its target
    // without overshooting.
    EXPECT_DOUBLE_EQ(mark.arcShare(), 0.6);
}

TEST(StatusMark, AChangedActivityIsDrawnAnew) {
    StatusMark mark(FolderActivity{{FolderState::UpToDate{}}, std::nullopt}, true);
    mark.resize(mark.sizeHint());
    const QPointF middle = mark.markFrame().center();
    EXPECT_TRUE(coloursNear(pixelAt(renderToImage(mark, 2, Appearance::light), middle), light(Success())));
    // One mark gives both appearances without being told of the change, so its colour is settled
    // when it is drawn.
    EXPECT_TRUE(coloursNear(pixelAt(renderToImage(mark, 2, Appearance::dark), middle), Success().dark));
    mark.setActivity(FolderActivity{{FolderState::Failed{"Disk full"}}, std::nullopt});
    // The new status text may need another width, so the mark is sized again and its frame asked
    // for afresh.
    mark.resize(mark.sizeHint());
    EXPECT_TRUE(coloursNear(pixelAt(renderToImage(mark, 2, Appearance::light), mark.markFrame().center()), light(Danger())));
    // A progress turns the dot into a ring even though the state is still a failure.
    mark.setProgress(0.5);
    EXPECT_EQ(pixelAt(renderToImage(mark, 2, Appearance::light), mark.markFrame().center()).alpha(), 0)
        << "a ring now, empty in the middle";
}

TEST(StatusMark, NotLeadingPutsTheMarkAfterTheText) {
    const FolderActivity activity{{FolderState::Failed{"Disk full"}}, std::nullopt};
    StatusMark before(activity, true);
    StatusMark after(activity, false);
    before.resize(before.sizeHint());
    after.resize(after.sizeHint());
    // The side of the mark changes the order, not the space needed, so a row can swap it without
    // moving its neighbours.
    EXPECT_EQ(before.sizeHint(), after.sizeHint());
    EXPECT_DOUBLE_EQ(before.markFrame().x(), 0);
    // The mark's 12 points and a gap of 7.
    EXPECT_DOUBLE_EQ(before.textX(), 19);
    EXPECT_DOUBLE_EQ(after.textX(), 0);
    EXPECT_DOUBLE_EQ(after.markFrame().right(), after.sizeHint().width());
    const QImage first = renderToImage(before, 2, Appearance::light);
    const QImage second = renderToImage(after, 2, Appearance::light);
    EXPECT_TRUE(coloursNear(pixelAt(first, before.markFrame().center()), light(Danger())));
    EXPECT_TRUE(coloursNear(pixelAt(second, after.markFrame().center()), light(Danger())));
    // Where the first one has its dot, the second must not have one too.
    EXPECT_FALSE(coloursNear(pixelAt(second, QPointF(6, before.markFrame().center().y())), light(Danger())));
    // The text is drawn in InkSecondary, after the mark in one and before it in the other.
    const QRectF textInFirst = opaqueBounds(first.copy(24 * 2, 0, first.width() - 48, first.height()));
    // The cut starts 48 pixels in, at 24 points. That is beyond the mark's 12 and the text's start
    // at 19, so what is found there is text and not the dot.
    EXPECT_FALSE(textInFirst.isEmpty());
}

} // namespace
