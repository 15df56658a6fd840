// The segmented picker: its tables and edge cases, driven with QTest clicks.
#include <QAccessible>
#include <QLayout>
#include <QTest>

#include <gtest/gtest.h>

#include "ControlTesting.hpp"
#include "ImageReading.hpp"
#include "Vornhale/UI/Motion.hpp"
#include "Vornhale/UI/RenderToImage.hpp"
#include "Vornhale/UI/Segments.hpp"

using namespace vornhale::ui;
using namespace vornhale::ui::test;

namespace {

// The default titles cover the first three values, which leaves settings as a selection no option
// offers.
enum class Section { folders, storage, activity, settings };

// Holds the selection outside the widget, which reads it through one callback and writes it
// through the other. Both callbacks capture this, so a Picker must stay where it was built.
struct Picker {
    Section selection = Section::folders;
    std::unique_ptr<Segments<Section>> widget;

    Picker(bool large, bool fills, std::vector<QString> titles = {"Folders", "Storage", "Activity"}) {
        std::vector<Segments<Section>::Option> options;
        // A title's position becomes its Section value, so titles have to be listed in the order
        // of the enum.
        for (std::size_t i = 0; i < titles.size(); ++i) options.push_back({static_cast<Section>(i), titles[i]});
        widget = std::make_unique<Segments<Section>>(QStringLiteral("Section"), options, [this] { return selection; },
                                                     [this](const Section& value) { selection = value; }, large, fills);
    }
};

} // namespace

TEST(Segments, SizesByTheSettingTable) {
    struct Row {
        bool large;
        bool fills;
        double font;
        double padding;
        int height;
    };
    for (const Row& row : {Row{true, false, 13, 16, 28}, Row{false, true, 12, 4, 24}, Row{false, false, 12, 10, 24}}) {
        SCOPED_TRACE(std::to_string(row.large) + std::to_string(row.fills));
        Picker picker(row.large, row.fills);
        picker.widget->resize(picker.widget->sizeHint());
        // The picker is never shown here, so its layout has to be run by hand before the segments
        // are measured.
        picker.widget->layout()->activate();
        // Segment 1 is not the selected one, yet its width is expected from the semibold font, so
        // a title that turns heavier on selection still fits the same width.
        const QFontMetricsF heavy(systemFont(row.font, FontWeight::semibold));
        const int natural = static_cast<int>(std::ceil(heavy.horizontalAdvance("Storage") + 2 * row.padding));
        EXPECT_EQ(picker.widget->segment(1)->sizeHint(), QSize(natural, row.height));
        EXPECT_EQ(picker.widget->segment(0)->titleSize(), row.font);
        // The track adds 6 to the segment's height: a large picker is 28 + 6 = 34 high.
        EXPECT_EQ(picker.widget->sizeHint().height(), row.height + 6);
    }
}

TEST(Segments, ChoosingASegmentWritesItsValueAndSlidesTheCapsuleOnTheSpring) {
    ManualClock clock;
    auto window = shownWindow(400, 60);
    // Declared after the window so that it is destroyed first. The picker's unique_ptr then
    // deletes the widget, which leaves its parent; in the other order the window would delete its
    // child and the pointer would delete it again.
    Picker picker(true, false);
    picker.widget->setParent(window.get());
    showAndActivate(*window);
    Segments<Section>& segments = *picker.widget;
    const QRect first = segments.segment(0)->geometry();
    const QRect third = segments.segment(2)->geometry();
    EXPECT_EQ(segments.capsuleRect(), QRectF(first));
    EXPECT_TRUE(segments.segment(0)->isSelected());
    QTest::mouseClick(segments.segment(2), Qt::LeftButton);
    // The value and the selected states change at once with the click, while the capsule is still
    // on its way.
    EXPECT_EQ(picker.selection, Section::activity);
    EXPECT_TRUE(segments.segment(2)->isSelected());
    EXPECT_FALSE(segments.segment(0)->isSelected());
    clock.advance(0.05);
    const double share = Motion::springCurve(0.05, 0.2);
    // The capsule covers the spring's share of the distance between the two segments: with a share
    // of 0.25 and segments 100 apart, it would be 25 along.
    EXPECT_NEAR(segments.capsuleRect().left(), first.left() + (third.left() - first.left()) * share, 1e-6);
    clock.advance(2);
    EXPECT_EQ(segments.capsuleRect(), QRectF(third));
    // The raised capsule in Knob; the track elsewhere.
    const QImage image = renderToImage(segments, 2, Appearance::light);
    // Sampled 3 points in from the segment's edge, inside the 16 points of padding, so that the
    // title is not hit.
    EXPECT_TRUE(coloursNear(pixelAt(image, QPointF(third.left() + 3, third.center().y())), Knob().resolved(Appearance::light), 3));
    // The picker is rendered by itself with nothing beneath it, so the track is expected as
    // translucent Ink.
    EXPECT_TRUE(coloursNear(pixelAt(image, QPointF(first.left() + 3, first.center().y())),
                            atOpacity(Ink().resolved(Appearance::light), 0.06), 2));
    // The selected title in Ink, the others in InkSecondary.
    const QImage selectedTitle = image.copy(third.left() * 2, third.top() * 2, third.width() * 2, third.height() * 2);
    // copy() takes pixels while the geometry is in points, hence the doubling for an image at two
    // pixels a point.
    const QImage otherTitle = image.copy(first.left() * 2, first.top() * 2, first.width() * 2, first.height() * 2);
    EXPECT_TRUE(anyPixelNear(selectedTitle, Ink().resolved(Appearance::light), 6));
    EXPECT_FALSE(anyPixelNear(otherTitle, Ink().resolved(Appearance::light), 6));
    EXPECT_TRUE(anyPixelNear(otherTitle, over(atOpacity(Ink().resolved(Appearance::light), 0.06),
                                              InkSecondary().resolved(Appearance::light)), 6));
}

TEST(Segments, ASelectionNoOptionHasRaisesNothing) {
    Picker picker(false, false);
    picker.selection = Section::settings;
    // Setting the selection directly goes past the widget's own callback, so it has to be told to
    // read the value again.
    picker.widget->refresh();
    EXPECT_EQ(picker.widget->shownIndex(), -1);
    EXPECT_TRUE(picker.widget->capsuleRect().isEmpty());
    for (int i = 0; i < picker.widget->count(); ++i) EXPECT_FALSE(picker.widget->segment(i)->isSelected());
}

TEST(Segments, FillingSegmentsShareTheWidthOthersKeepTheirOwn) {
    auto window = shownWindow(700, 60);
    Picker filling(false, true, {"A", "Storage", "Everything that happened"});
    filling.widget->setParent(window.get());
    filling.widget->setGeometry(0, 0, 606, 30);
    Picker natural(false, false);
    natural.widget->setParent(window.get());
    natural.widget->move(0, 30);
    showAndActivate(*window);
    const int a = filling.widget->segment(0)->width();
    EXPECT_NEAR(filling.widget->segment(1)->width(), a, 1);
    EXPECT_NEAR(filling.widget->segment(2)->width(), a, 1);
    // Three segments, two gaps of 2 and 6 for the track's edges make up the width. 596 does not
    // divide by three, so whole-pixel widths of 198 or 199 miss 606 by up to 2.
    EXPECT_NEAR(3 * a + 2 * 2 + 6, 606, 2);
    // The same edges and gaps, but with each segment at its own preferred width.
    int sum = 6 + 2 * 2;
    for (int i = 0; i < 3; ++i) sum += natural.widget->segment(i)->sizeHint().width();
    EXPECT_EQ(natural.widget->width(), sum);
}

TEST(Segments, ALongTitleShrinksToEightyFivePercentThenIsCut) {
    Picker picker(false, true, {"Folders", "A title far too long for its share of the row"});
    // Less 6 for the edges and 2 for the gap, each segment gets about 126, far too little for the
    // second title even at the smallest size.
    picker.widget->resize(260, 30);
    picker.widget->layout()->activate();
    SegmentButton& segment = *picker.widget->segment(1);
    EXPECT_DOUBLE_EQ(segment.titleSize(), 12 * 0.85);
    // Just a little too wide: shrunk only as far as it needs.
    Picker slightly(false, false, {"Storage"});
    // Takes 6 points from the room the title would need at full size, so the size must land
    // between 10.2 and 12.
    slightly.widget->segment(0)->resize(slightly.widget->segment(0)->sizeHint().width() - 6, 24);
    EXPECT_LT(slightly.widget->segment(0)->titleSize(), 12);
    EXPECT_GT(slightly.widget->segment(0)->titleSize(), 12 * 0.85);
}

TEST(Segments, AssistiveTechnologySeesTheLabelledGroupAndTheSelectedSegment) {
    Picker picker(true, false);
    QAccessibleInterface* group = QAccessible::queryAccessibleInterface(picker.widget.get());
    EXPECT_EQ(group->text(QAccessible::Name), "Section");
    // Stops here on a wrong count, since the children are used without a null check below.
    ASSERT_EQ(group->childCount(), 3);
    EXPECT_EQ(group->child(1)->text(QAccessible::Name), "Storage");
    EXPECT_EQ(group->child(1)->role(), QAccessible::Button);
    EXPECT_TRUE(group->child(0)->state().selected);
    EXPECT_FALSE(group->child(1)->state().selected);
    // Pressing through the accessibility interface has to write the selection just as a mouse
    // click does.
    group->child(1)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(picker.selection, Section::storage);
    EXPECT_TRUE(group->child(1)->state().selected);
}
