/*
 * These tests check the symbol table from three sides: the font its icons come from, the code
 * point each name gives, and the pixels that drawSymbol leaves behind. The pixel tests paint
 * through drawn and measure with opaqueBounds. Sizes go in as points and bounds come back in
 * device pixels, two to a point.
 */
#include <algorithm>
#include <set>

#include <QFontInfo>
#include <QFontMetricsF>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include "Vornhale/UI/Symbols.hpp"

using namespace vornhale::ui;

namespace {

// The symbol drawn at DPR 2 into a transparent square of `side` points.
QImage drawn(std::string_view name, double size, double side) {
    // The image has two pixels per point, so a side of 40 gives 80 by 80 pixels; once the ratio is
    // set, the painter works in points.
    QImage image(static_cast<int>(side * 2), static_cast<int>(side * 2), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(2);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    drawSymbol(painter, QRectF(0, 0, side, side), name, size, QColor(0x1F1712));
    painter.end();
    return image;
}

// Opaque bounds in device pixels; empty when nothing was painted.
QRect opaqueBounds(const QImage& image) {
    // A default QRect is null, and uniting it with a rectangle gives that rectangle, so the first
    // painted pixel starts the bounds.
    QRect bounds;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) > 0) bounds |= QRect(x, y, 1, 1);
    return bounds;
}

} // namespace

TEST(Symbols, TheIconFaceIsTheInstalledMaterialIcons) {
    // QFontInfo reports the font that was matched, not the one asked for, so a missing icon font
    // shows up here as another family.
    const QFontInfo info(symbolFont(13));
    EXPECT_EQ(info.family().toStdString(), "Material Icons");
    EXPECT_NEAR(info.pixelSize(), 13, 0.5);
}

TEST(Symbols, NamedMappingsUseTheirMaterialGlyphs) {
    const struct {
        const char* name;
        char32_t codePoint;
    } cases[] = {
        {"gearshape", 0xe8b8},   {"chevron.up.chevron.down", 0xe5d7}, {"folder", 0xe2c8},
        {"folder.fill", 0xe2c7}, {"server.rack", 0xe875},            {"xmark", 0xe5cd},
    };
    for (const auto& c : cases) {
        // The assertion must come first: the next line dereferences the optional.
        ASSERT_TRUE(symbolCodePoint(c.name)) << c.name;
        EXPECT_EQ(*symbolCodePoint(c.name), c.codePoint) << c.name;
    }
}

TEST(Symbols, EveryTableSymbolIsInTheFontAndDrawsCentred) {
    const QFontMetricsF metrics(symbolFont(20));
    const std::vector<std::string> names = symbolNames();
    ASSERT_FALSE(names.empty());
    for (const std::string& name : names) {
        const std::optional<char32_t> codePoint = symbolCodePoint(name);
        ASSERT_TRUE(codePoint) << name;
        EXPECT_TRUE(metrics.inFontUcs4(*codePoint)) << name;
        const QRect bounds = opaqueBounds(drawn(name, 20, 40));
        ASSERT_FALSE(bounds.isEmpty()) << name;
        // Within the em (40 px at DPR 2) and centred on the 80 px square within a few pixels.
        EXPECT_LE(bounds.width(), 42) << name;
        EXPECT_LE(bounds.height(), 42) << name;
        EXPECT_NEAR(bounds.center().x(), 40, 6) << name;
        EXPECT_NEAR(bounds.center().y(), 40, 6) << name;
    }
}

TEST(Symbols, TheTableIsInNameOrderSoEveryNameIsFound) {
    const std::vector<std::string> names = symbolNames();
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    // In a sorted list equal names are neighbours, so this finds any duplicate.
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
    for (const std::string& name : names) EXPECT_TRUE(symbolCodePoint(name)) << name;
    EXPECT_FALSE(symbolCodePoint("arrow.down.circle.fill")); // between two names of the table
    EXPECT_FALSE(symbolCodePoint("zzz"));                    // past the last
}

TEST(Symbols, NamesMapToDistinctGlyphs) {
    std::set<char32_t> seen;
    // insert reports false when the code point is already in the set, so a shared glyph fails
    // under the later of its two names.
    for (const std::string& name : symbolNames()) EXPECT_TRUE(seen.insert(*symbolCodePoint(name)).second) << name;
}

TEST(Symbols, AnUnknownNameDrawsNothing) {
    EXPECT_FALSE(symbolCodePoint("no.such.symbol"));
    EXPECT_FALSE(symbolCodePoint(""));
    // Twice: the second ask is not logged again and still draws nothing.
    EXPECT_TRUE(opaqueBounds(drawn("no.such.symbol", 20, 40)).isEmpty());
    EXPECT_TRUE(opaqueBounds(drawn("no.such.symbol", 20, 40)).isEmpty());
}

TEST(Symbols, TheGlyphScalesWithTheSize) {
    const QRect small = opaqueBounds(drawn("plus", 10, 40));
    const QRect large = opaqueBounds(drawn("plus", 20, 40));
    ASSERT_FALSE(small.isEmpty());
    // Bounds are whole pixels, and any rounding in the small width is doubled here: a small width
    // of 12 accepts 21 to 27.
    EXPECT_NEAR(large.width(), 2 * small.width(), 3);
}
