// A shaped line draws the very pixels QPainter::drawText draws for the same text, font and
// place, at DPR 1 and 2: texts from users and storages included (right-to-left, breaks, tabs, a
// line too wide for its box), by a baseline point and aligned in a box.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include "Vornhale/UI/ShapedText.hpp"
#include "Vornhale/UI/Theme.hpp"

using namespace vornhale;
using namespace vornhale::ui;

namespace {

// In points, not pixels: at ratio 2 the image behind it is 320 by 80 pixels.
constexpr QSize canvas(160, 40);

// Both sides of a comparison go through here, so that hints, direction, pen and background are the
// same and a difference can only come from the callback.
QImage drawn(double ratio, Qt::LayoutDirection direction, const std::function<void(QPainter&)>& draw) {
    QImage image(QSize(int(canvas.width() * ratio), int(canvas.height() * ratio)), QImage::Format_ARGB32_Premultiplied);
    // Set before the painter opens, so that the callbacks use the same coordinates at each ratio.
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setLayoutDirection(direction);
    // The pen is not plain black, so a line that drew in a colour of its own rather than the
    // painter's would differ.
    painter.setPen(QColor(40, 30, 20));
    draw(painter);
    // Ended by hand, so that no painter is still at work on the image when it is handed back.
    painter.end();
    return image;
}

struct Case {
    const char* what;
    QString text;
    // A function rather than a font: the table is initialised before main, when there is no
    // application yet, and the font is asked for once the test runs.
    const QFont& (*font)();
    QRectF box;
    int flags;
};

// Each row is run four times, at two ratios and in two directions. Under a right-to-left painter
// Qt mirrors AlignLeft and AlignRight, so the same flags check both sides of a box.
const Case cases[] = {
    {"a folder name", "Photos 2024", LabelLargeFont, {4, 2, 150, 20}, Qt::AlignLeft | Qt::AlignVCenter},
    {"a size, right-aligned", "123.45 GB here", BodyFont, {0, 0, 150, 24}, Qt::AlignRight | Qt::AlignVCenter},
    {"a button title, centred", "Open Vornhale", LabelFont, {9.5, 3, 101, 24}, Qt::AlignCenter | Qt::TextSingleLine},
    {"trailing spaces", "Quit  ", LabelFont, {0, 0, 80, 24}, Qt::AlignCenter | Qt::TextSingleLine},
    {"right-to-left", QString::fromUtf8("תמונות 2024 abc"), CaptionFont, {16, 0, 120, 30},
     Qt::AlignLeft | Qt::AlignVCenter},
    {"a line break", "Two\nlines", CaptionFont, {0, 0, 150, 40}, Qt::AlignLeft | Qt::AlignVCenter},
    {"a break, single line", "Two\nlines", CaptionFont, {0, 0, 150, 40}, Qt::AlignCenter | Qt::TextSingleLine},
    {"a tab", "a\tb", CaptionFont, {0, 0, 150, 40}, Qt::AlignLeft | Qt::AlignVCenter},
    {"too wide for its box", "A storage with a very long name indeed", CaptionFont, {16, 0, 60, 20},
     Qt::AlignLeft | Qt::AlignVCenter},
    {"too tall for its box", "Cut", TitleFont, {2, 4, 100, 10}, Qt::AlignLeft | Qt::AlignVCenter},
    {"at the bottom", "Bottom", BodyFont, {0, 0, 150, 38}, Qt::AlignHCenter | Qt::AlignBottom},
    {"empty", "", BodyFont, {0, 0, 150, 20}, Qt::AlignCenter},
};

TEST(ShapedText, DrawsWhatQPainterDrawsForTheSameText) {
    for (const Case& c : cases)
        for (const double ratio : {1.0, 2.0})
            for (const auto direction : {Qt::LeftToRight, Qt::RightToLeft}) {
                SCOPED_TRACE(testing::Message() << c.what << " at " << ratio
                                                << (direction == Qt::RightToLeft ? " right to left" : ""));
                // Shaped once and drawn twice below, in the box and at the point, so the first
                // drawing must leave nothing behind that changes the second.
                const ShapedText shaped(c.text, c.font());
                EXPECT_EQ(shaped.advance(), QFontMetricsF(c.font()).horizontalAdvance(c.text));
                const QImage boxed = drawn(ratio, direction, [&](QPainter& p) { shaped.draw(p, c.box, c.flags); });
                const QImage painted = drawn(ratio, direction, [&](QPainter& p) {
                    p.setFont(c.font());
                    p.drawText(c.box, c.flags, c.text);
                });
                // No tolerance: a single pixel off fails.
                EXPECT_EQ(boxed, painted);
                // The point form takes the baseline, not the top: a box at 4 with an ascent of 12
                // would put it at 16.
                const QPointF origin(c.box.left(), c.box.top() + QFontMetricsF(c.font()).ascent());
                const QImage placed = drawn(ratio, direction, [&](QPainter& p) { shaped.draw(p, origin); });
                const QImage byPoint = drawn(ratio, direction, [&](QPainter& p) {
                    p.setFont(c.font());
                    p.drawText(origin, c.text);
                });
                EXPECT_EQ(placed, byPoint);
                // Two blank images are equal too. Where the text has something visible, the result
                // must also differ from the bare background.
                if (!c.text.trimmed().isEmpty()) {
                    EXPECT_NE(placed, drawn(ratio, direction, [](QPainter&) {})) << "something was drawn";
                }
            }
}

TEST(ShapedText, ANewTextOrFontIsShapedAgainAndTheSameOneIsNot) {
    ShapedText shaped("123 MB here", BodyFont());
    const QImage before = drawn(1, Qt::LeftToRight, [&](QPainter& p) { shaped.draw(p, QPointF(2, 20)); });
    // The return value tells whether anything changed, and the same words must give false.
    EXPECT_FALSE(shaped.setText("123 MB here"));
    EXPECT_TRUE(shaped.setText("9.9 GB here"));
    EXPECT_EQ(shaped.text().toStdString(), "9.9 GB here");
    const QImage after = drawn(1, Qt::LeftToRight, [&](QPainter& p) { shaped.draw(p, QPointF(2, 20)); });
    EXPECT_NE(after, before);
    EXPECT_EQ(after, drawn(1, Qt::LeftToRight, [&](QPainter& p) {
                  p.setFont(BodyFont());
                  p.drawText(QPointF(2, 20), "9.9 GB here");
              }));
    EXPECT_FALSE(shaped.set("9.9 GB here", BodyFont()));
    // Only the font differs here, and that alone has to count as a change. The advance below shows
    // that the measure follows the new font.
    EXPECT_TRUE(shaped.set("9.9 GB here", TitleFont()));
    EXPECT_EQ(shaped.advance(), QFontMetricsF(TitleFont()).horizontalAdvance("9.9 GB here"));
}

TEST(ShapedText, TheSameWordsShapedUnderTheOtherDirectionAreOrderedInIt) {
    // Shaped once under each direction of the application: a line shaped left to right is not
    // what a right-to-left window draws.
    const QString mixed = QString::fromUtf8("abc תמונות 12");
    const ShapedText leftToRight(mixed, BodyFont());
    // The direction belongs to the whole application, so it is turned for this one construction
    // and set back at once, before anything is drawn or another test runs.
    QGuiApplication::setLayoutDirection(Qt::RightToLeft);
    const ShapedText rightToLeft(mixed, BodyFont());
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);
    const QImage drawnRightToLeft = drawn(2, Qt::RightToLeft, [&](QPainter& p) { rightToLeft.draw(p, QPointF(4, 20)); });
    EXPECT_EQ(drawnRightToLeft, drawn(2, Qt::RightToLeft, [&](QPainter& p) {
                  p.setFont(BodyFont());
                  p.drawText(QPointF(4, 20), mixed);
              }));
    // The words come out in another order each way, so that the check above can tell.
    EXPECT_NE(drawnRightToLeft, drawn(2, Qt::LeftToRight, [&](QPainter& p) { leftToRight.draw(p, QPointF(4, 20)); }));
}

} // namespace
