/*
 * Marks widgets with names through landmark and reads their rectangles back from a
 * LandmarkRecorder built on the root widget. Recording hangs on one global switch, which has to be
 * on before a widget is marked; the tests turn it on through a guard object. Rectangles are
 * expected in the root's coordinates and describe the widgets as they are when frames is called.
 * Each root is shown first, since hidden widgets are left out.
 */
#include <QWidget>

#include <gtest/gtest.h>

#include "Vornhale/UI/Landmark.hpp"

using namespace vornhale::ui;

namespace {

// Turns recording on for one test and back off whatever happens.
struct Recording {
    Recording() { landmarkRecording = true; }
    // A destructor does this even when frames.at throws for a missing name, so the test that
    // expects recording to be off does not depend on the order of the tests.
    ~Recording() { landmarkRecording = false; }
};

// The parent owns the new widget, so the tests delete nothing themselves except where a removal is
// what they check.
QWidget* child(QWidget* parent, QRect geometry) {
    auto* widget = new QWidget(parent);
    widget->setGeometry(geometry);
    return widget;
}

} // namespace

TEST(Landmark, OffMarksNothing) {
    QWidget root;
    root.resize(200, 100);
    QWidget* row = child(&root, {10, 10, 50, 20});
    landmark(row, "row");
    root.show();
    EXPECT_TRUE(LandmarkRecorder(&root).frames().empty());
    // Marking must not touch the layout either: the row keeps the geometry it was given.
    EXPECT_EQ(row->geometry(), QRect(10, 10, 50, 20));
}

TEST(Landmark, FramesAreRelativeToTheRootWherever) {
    Recording on;
    QWidget root;
    // The root sits away from the screen's origin, so a frame given in screen coordinates would
    // fail.
    root.setGeometry(300, 400, 200, 100);
    QWidget* panel = child(&root, {20, 30, 100, 50});
    QWidget* corner = child(&root, {0, 0, 10, 10});
    QWidget* inner = child(panel, {5, 6, 7, 8});
    landmark(corner, "corner");
    landmark(inner, "inner");
    root.show();
    const auto frames = LandmarkRecorder(&root).frames();
    EXPECT_EQ(frames.at("corner"), QRectF(0, 0, 10, 10));
    // The offsets add up through the panel: 20 + 5 across and 30 + 6 down.
    EXPECT_EQ(frames.at("inner"), QRectF(25, 36, 7, 8));
}

TEST(Landmark, LaterSiblingAndOuterViewWin) {
    Recording on;
    QWidget root;
    root.resize(200, 100);
    QWidget* first = child(&root, {0, 0, 10, 10});
    QWidget* second = child(&root, {50, 0, 10, 10});
    landmark(first, "same");
    landmark(second, "same");
    QWidget* outer = child(&root, {0, 50, 100, 40});
    QWidget* inside = child(outer, {1, 1, 5, 5});
    landmark(inside, "nested");
    landmark(outer, "nested");
    root.show();
    const auto frames = LandmarkRecorder(&root).frames();
    EXPECT_EQ(frames.at("same"), QRectF(50, 0, 10, 10));
    EXPECT_EQ(frames.at("nested"), QRectF(0, 50, 100, 40));
}

TEST(Landmark, RemovedAndHiddenViewsLeaveMovedOnesMove) {
    Recording on;
    QWidget root;
    root.resize(200, 100);
    QWidget* gone = child(&root, {0, 0, 10, 10});
    QWidget* hidden = child(&root, {0, 20, 10, 10});
    QWidget* moving = child(&root, {0, 40, 10, 10});
    landmark(gone, "gone");
    landmark(hidden, "hidden");
    landmark(moving, "moving");
    root.show();
    LandmarkRecorder recorder(&root);
    EXPECT_EQ(recorder.frames().size(), 3u);
    // Deleted, hidden and moved after the recorder has already answered once, so a list kept from
    // the first call would show up as wrong.
    delete gone;
    hidden->hide();
    moving->move(30, 40);
    const auto frames = recorder.frames();
    EXPECT_EQ(frames.count("gone"), 0u);
    EXPECT_EQ(frames.count("hidden"), 0u);
    EXPECT_EQ(frames.at("moving"), QRectF(30, 40, 10, 10));
}
