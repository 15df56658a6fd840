// The flow layout's rows, as frames and with real widgets laid out by Qt.
#include <limits>
#include <vector>

#include <QWidget>

#include <gtest/gtest.h>

#include "Vornhale/UI/FlowLayout.hpp"

using namespace vornhale::ui;

namespace {

// Checks how children are broken into rows, first as bare frames worked out from sizes, then
// through a real layout on a host widget. Throughout, 12 is the gap between neighbours, 6 the gap
// between rows, and the last argument of flowFrames the width to fill. An infinite width stands
// for no limit, so no row ever breaks.
constexpr double open = std::numeric_limits<double>::infinity();

std::vector<QSizeF> sizes(std::initializer_list<std::pair<double, double>> list) {
    std::vector<QSizeF> out;
    for (const auto& [w, h] : list) out.emplace_back(w, h);
    return out;
}

TEST(FlowFrames, NoChildrenIsNothing) {
    EXPECT_TRUE(flowFrames({}, 12, 6, 100).empty());
    EXPECT_EQ(flowExtent({}), QSizeF(0, 0));
}

TEST(FlowFrames, AnOpenWidthIsOneRow) {
    const auto frames = flowFrames(sizes({{40, 10}, {50, 22}, {30, 16}}), 12, 6, open);
    // Each x is the previous right edge plus 12: 40 + 12 = 52, then 52 + 50 + 12 = 114.
    EXPECT_EQ(frames, (std::vector<QRectF>{{0, 0, 40, 10}, {52, 0, 50, 22}, {114, 0, 30, 16}}));
    EXPECT_EQ(flowExtent(frames), QSizeF(40 + 50 + 30 + 2 * 12, 22));
}

TEST(FlowFrames, WidthZeroPutsEveryChildOnItsOwnRow) {
    const auto frames = flowFrames(sizes({{40, 10}, {70, 20}, {30, 16}}), 12, 6, 0);
    // Each y is the previous bottom plus 6: 10 + 6 = 16, then 16 + 20 + 6 = 42.
    EXPECT_EQ(frames, (std::vector<QRectF>{{0, 0, 40, 10}, {0, 16, 70, 20}, {0, 42, 30, 16}}));
    EXPECT_EQ(flowExtent(frames).width(), 70);
}

TEST(FlowFrames, ATooWideChildStaysFirstOrStartsANewRowAndTheNextOneToo) {
    const auto first = flowFrames(sizes({{150, 10}, {20, 10}}), 12, 6, 100);
    // A first child that is too wide leaves no empty row above it, and nothing can join it
    // afterwards.
    EXPECT_EQ(first, (std::vector<QRectF>{{0, 0, 150, 10}, {0, 16, 20, 10}}));
    const auto later = flowFrames(sizes({{20, 10}, {150, 10}, {20, 10}}), 12, 6, 100);
    EXPECT_EQ(later, (std::vector<QRectF>{{0, 0, 20, 10}, {0, 16, 150, 10}, {0, 32, 20, 10}}));
    EXPECT_GT(flowExtent(later).width(), 100);
}

TEST(FlowFrames, ExactlyFittingStaysAndOneLessBreaks) {
    // 40 + 12 + 50 is exactly 102, so the comparison with the width has to include equality.
    EXPECT_EQ(flowFrames(sizes({{40, 10}, {50, 10}}), 12, 6, 102)[1], QRectF(52, 0, 50, 10));
    EXPECT_EQ(flowFrames(sizes({{40, 10}, {50, 10}}), 12, 6, 101)[1], QRectF(0, 16, 50, 10));
}

TEST(FlowFrames, RowsAreTopAlignedAndAsHighAsTheirTallest) {
    const auto frames = flowFrames(sizes({{40, 22}, {40, 16}, {40, 10}}), 12, 6, 100);
    EXPECT_EQ(frames[1], QRectF(52, 0, 40, 16)) << "not centred in its row";
    // The row starts at 22 + 6 = 28, below the tallest child and not below the 16 high one placed
    // last.
    EXPECT_EQ(frames[2], QRectF(0, 28, 40, 10));
}

// A widget of a fixed ideal size.
class Box : public QWidget {
public:
    Box(int w, int h) : size_(w, h) {}
    QSize sizeHint() const override { return size_; }

private:
    QSize size_;
};

// The host owns the layout, and adding a box makes it the host's child, so the raw pointers here
// own nothing and end with the host.
class Layout : public testing::Test {
protected:
    Layout() : layout(new FlowLayout(12, 6, &host)) {
        for (const auto& [w, h] : std::vector<std::pair<int, int>>{{40, 22}, {50, 16}, {60, 10}}) {
            auto* box = new Box(w, h);
            layout->addWidget(box);
            boxes.push_back(box);
        }
    }
    // Declared before the layout, whose initialiser attaches it to this widget.
    QWidget host;
    FlowLayout* layout;
    std::vector<Box*> boxes;
};

TEST(EmptyLayout, IsZeroByZeroAndPlacesNothing) {
    QWidget host;
    auto* layout = new FlowLayout(12, 6, &host);
    EXPECT_EQ(layout->sizeHint(), QSize(0, 0));
    EXPECT_EQ(layout->heightForWidth(100), 0);
    layout->setGeometry(QRect(0, 0, 100, 100));
    EXPECT_EQ(layout->count(), 0);
}

TEST_F(Layout, SizesWithAnOpenWidthAndHeightForWidth) {
    EXPECT_TRUE(layout->hasHeightForWidth());
    EXPECT_EQ(layout->sizeHint(), QSize(40 + 50 + 60 + 24, 22));
    // 40 + 12 + 50 fills 102 exactly and the third box goes below; one point less gives three
    // rows, 60 high.
    EXPECT_EQ(layout->heightForWidth(102), 22 + 6 + 10);
    EXPECT_EQ(layout->heightForWidth(101), 22 + 6 + 16 + 6 + 10);
    EXPECT_EQ(layout->minimumSize().width(), 60) << "never narrower than its widest child";
}

TEST_F(Layout, PlacesEachChildAtItsIdealSizeInTheGrantedWidth) {
    // The origin 5, 7 is added to every frame. In 110 points two boxes fit and the third wraps.
    layout->setGeometry(QRect(5, 7, 110, 200));
    EXPECT_EQ(boxes[0]->geometry(), QRect(5, 7, 40, 22));
    EXPECT_EQ(boxes[1]->geometry(), QRect(5 + 52, 7, 50, 16));
    EXPECT_EQ(boxes[2]->geometry(), QRect(5, 7 + 28, 60, 10));
    // Wider bounds than were sized for: the rows are broken again and the third moves up.
    layout->setGeometry(QRect(0, 0, 300, 200));
    EXPECT_EQ(boxes[2]->geometry(), QRect(114, 0, 60, 10));
}

TEST_F(Layout, AHostWidgetTakesTheHeightItsWidthNeeds) {
    host.resize(120, 10);
    host.show();
    // Carries out any pending layout at once, without waiting for the event loop.
    layout->activate();
    EXPECT_EQ(host.heightForWidth(120), 22 + 6 + 10);
    EXPECT_EQ(boxes[2]->geometry().topLeft(), QPoint(0, 28));
}

TEST_F(Layout, TakingItemsOutLeavesTheRest) {
    QLayoutItem* item = layout->takeAt(0);
    ASSERT_NE(item, nullptr);
    // takeAt hands the item to the caller, who deletes it. The box itself stays a child of the
    // host.
    delete item;
    EXPECT_EQ(layout->count(), 2);
    // An index out of range gives null, which is how Qt's loops over a layout find its end.
    EXPECT_EQ(layout->itemAt(2), nullptr);
    EXPECT_EQ(layout->takeAt(5), nullptr);
    // The height falls from 22 to 16 because the tallest box was the one taken out.
    EXPECT_EQ(layout->sizeHint(), QSize(50 + 60 + 12, 16));
}

} // namespace
