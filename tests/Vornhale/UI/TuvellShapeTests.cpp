// The logo outline against its design table: every point scaled and centred as drawn.
#include <array>
#include <vector>

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include "ImageReading.hpp"
#include "Vornhale/UI/TuvellShape.hpp"

using namespace vornhale::ui;

namespace {

// The design box's points in path order (move, line and each curve's control points then end).
struct Point {
    QPainterPath::ElementType type;
    double x;
    double y;
};

constexpr auto M = QPainterPath::MoveToElement;
constexpr auto L = QPainterPath::LineToElement;
constexpr auto C = QPainterPath::CurveToElement;
constexpr auto D = QPainterPath::CurveToDataElement;

const std::vector<Point> design{
    {M, 3.08, 5.32},  {L, 3.08, 3.16},   {C, 3.08, 2.6},    {D, 3.52, 2.16},  {D, 4.07, 2.16},   {L, 6.88, 2.16},
    {C, 7.26, 2.16},  {D, 7.55, 2.36},   {D, 7.7, 2.68},    {L, 8.09, 3.41},  {C, 8.26, 3.76},   {D, 8.55, 3.93},
    {D, 8.96, 3.93},  {C, 13.2, 4.02},   {D, 17, 6.53},     {D, 17, 10.12},   {C, 17, 10.98},    {D, 16.6, 11.41},
    {D, 15.75, 11.41}, {C, 11.25, 11.7}, {D, 6.75, 11.7},   {D, 2.25, 11.41}, {C, 1.4, 11.41},   {D, 1, 10.98},
    {D, 1, 10.12},    {C, 1, 8.26},      {D, 1.82, 6.48},   {D, 3.08, 5.32},
    {M, 6.4, 12.6},   {C, 6.3, 13},      {D, 5.92, 13.3},   {D, 5.97, 13.9},  {C, 6.15, 15.2},   {D, 7.4, 15.83},
    {D, 9, 15.83},    {C, 10.6, 15.83},  {D, 11.85, 15.2},  {D, 12.03, 13.9}, {C, 12.08, 13.3},  {D, 11.7, 13},
    {D, 11.6, 12.6},  {C, 9.87, 12.69},  {D, 8.13, 12.69},  {D, 6.4, 12.6},
};

// The path's elements, leaving out the zero-length line QPainterPath may add where a subpath
// closes on its start.
std::vector<QPainterPath::Element> elements(const QPainterPath& path) {
    std::vector<QPainterPath::Element> all;
    for (int i = 0; i < path.elementCount(); ++i) {
        const QPainterPath::Element element = path.elementAt(i);
        if (element.type == L && !all.empty() && QPointF(element) == QPointF(all.back()) ) continue;
        all.push_back(element);
    }
    return all;
}

struct Fit {
    QRectF rect;
    double scale;
    QPointF offset;
};

class TuvellFit : public testing::TestWithParam<Fit> {};

TEST_P(TuvellFit, EveryDesignPointIsScaledAndCentred) {
    const Fit fit = GetParam();
    const QPainterPath path = TuvellShape::path(fit.rect);
    EXPECT_EQ(path.fillRule(), Qt::WindingFill);
    const auto seen = elements(path);
    ASSERT_EQ(seen.size(), design.size());
    for (std::size_t i = 0; i < design.size(); ++i) {
        EXPECT_EQ(seen[i].type, design[i].type) << i;
        EXPECT_NEAR(seen[i].x, design[i].x * fit.scale + fit.offset.x(), 1e-9) << i;
        EXPECT_NEAR(seen[i].y, design[i].y * fit.scale + fit.offset.y(), 1e-9) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Rectangles, TuvellFit,
                         testing::Values(Fit{QRectF(0, 0, 18, 18), 1, {0, 0}},
                                         Fit{QRectF(0, 0, 14, 14), 14.0 / 18, {0, 0}},
                                         // Wider than high: the height rules, centred across.
                                         Fit{QRectF(10, 5, 40, 18), 1, {21, 5}},
                                         // Higher than wide: the width rules, centred down.
                                         Fit{QRectF(0, 0, 9, 30), 0.5, {0, 10.5}}));

TEST(TuvellShape, FillsItsBodyAndLeavesTheGapAndCorners) {
    QImage image(36, 36, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(2);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(TuvellShape::path(QRectF(0, 0, 18, 18)), Qt::black);
    painter.end();
    using vornhale::ui::test::pixelAt;
    EXPECT_EQ(pixelAt(image, {9, 8}).alpha(), 255);     // the dome
    EXPECT_EQ(pixelAt(image, {9, 14.5}).alpha(), 255);  // the piece below
    EXPECT_EQ(pixelAt(image, {9, 12.15}).alpha(), 0);   // the gap between them
    EXPECT_EQ(pixelAt(image, {15.5, 2}).alpha(), 0);    // right of the tab, above the dome
    EXPECT_EQ(pixelAt(image, {0.2, 17.5}).alpha(), 0);
    const QRectF bounds = vornhale::ui::test::opaqueBounds(image);
    EXPECT_NEAR(bounds.left(), 1, 0.5);
    EXPECT_NEAR(bounds.right(), 17, 0.5);
    EXPECT_NEAR(bounds.top(), 2.16, 0.5);
    EXPECT_NEAR(bounds.bottom(), 15.83, 0.5);
}

} // namespace
