/*
 * These tests hold the theme's colours and fonts to written-out values, with no asset catalogue
 * installed. Expected colours are 0xRRGGBB numbers that rgbOf turns into QRgb, and they are
 * compared either with a pixel that painted reads back or with the resolved colour itself. Fonts
 * are judged by what Qt actually matched. The storage colours and the missing accent asset hold
 * only while nothing in the process installs a catalogue.
 */
#include <QFontInfo>
#include <QFontMetricsF>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include "Vornhale/UI/Theme.hpp"

using namespace vornhale;
using namespace vornhale::ui;

namespace {

struct ColourCase {
    const char* name;
    // A pointer to the accessor, not a colour, so the theme is read only when the loop calls it.
    const ThemeColor& (*colour)();
    unsigned light;
    unsigned dark;
};

// Splits the number into its three bytes, so 0x17120F becomes 23, 18, 15. qRgb sets alpha to 255,
// so a translucent pixel never equals the result.
QRgb rgbOf(unsigned value) { return qRgb((value >> 16) & 0xff, (value >> 8) & 0xff, value & 0xff); }

// The colour as it lands in pixels, painted onto a transparent image.
QRgb painted(const QColor& colour) {
    QImage image(4, 4, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised memory. Clearing it also lets a translucent colour keep its
    // own alpha, as nothing lies beneath it.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.fillRect(image.rect(), colour);
    painter.end();
    return image.pixel(1, 1);
}

} // namespace

TEST(Theme, EveryColourDrawsItsTableValueInBothAppearances) {
    const ColourCase cases[] = {
        {"Canvas", Canvas, 0xFAF8F3, 0x17120F},       {"Surface", Surface, 0xFFFFFF, 0x211A16},
        {"Well", Well, 0xF3EFE6, 0x2B231E},           {"Ink", Ink, 0x1F1712, 0xF3EEE8},
        {"InkSecondary", InkSecondary, 0x6B5F57, 0xADA198}, {"InkTertiary", InkTertiary, 0x978B82, 0x7D7169},
        {"AccentColor", AccentColor, 0xE9481E, 0xFF6A3D}, {"AccentDeep", AccentDeep, 0xB83915, 0xFF9670},
        {"AccentFill", AccentFill, 0xD03C17, 0xFF6A3D}, {"OnAccent", OnAccent, 0xFFFFFF, 0x1F0D06},
        {"Success", Success, 0x3E8E5E, 0x6CC08F},     {"Cream", Cream, 0xF4E6CF, 0x3B3127},
        {"Warning", Warning, 0xB7791F, 0xE0A94A},     {"Danger", Danger, 0xB8233A, 0xF06A7A},
        {"LocalOnly", LocalOnly, 0x3D6585, 0x86AACB}, {"Waiting", Waiting, 0xA6BDD3, 0x4E6C88},
        {"Knob", Knob, 0xFFFFFF, 0x3A302A},
    };
    for (const ColourCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(painted(c.colour().resolved(Appearance::light)), rgbOf(c.light));
        EXPECT_EQ(painted(c.colour().resolved(Appearance::dark)), rgbOf(c.dark));
    }
}

TEST(Theme, LineIsInkAtOneTenth) {
    for (const Appearance appearance : {Appearance::light, Appearance::dark}) {
        const QColor line = Line().resolved(appearance);
        const QColor ink = Ink().resolved(appearance);
        // rgb() leaves the alpha out, so this compares the hue alone and the next line checks the
        // opacity.
        EXPECT_EQ(line.rgb(), ink.rgb());
        EXPECT_NEAR(line.alphaF(), 0.1, 0.005);
        // A tenth of 255 is 25.5, which rounds to 26; the tolerance allows for rounding either
        // way.
        EXPECT_NEAR(qAlpha(painted(line)), 26, 1);
    }
}

TEST(Theme, StorageKindsHaveTheirColoursWithoutACatalogue) {
    const std::pair<ProviderKind, std::pair<unsigned, unsigned>> cases[] = {
        {ProviderKind::s3, {0xF38020, 0xFF9845}},          {ProviderKind::webdav, {0x2E9A8F, 0x5CC0B4}},
        {ProviderKind::sftp, {0x7A9A4A, 0x9DBE6C}},        {ProviderKind::googleDrive, {0xF4B400, 0xFFC633}},
        {ProviderKind::oneDrive, {0x0078D4, 0x4FA8F0}},    {ProviderKind::localFolder, {0x6B7F99, 0x94A7BF}},
    };
    for (const auto& [kind, values] : cases) {
        EXPECT_EQ(storageKindColor(kind).resolved(Appearance::light).rgb(), rgbOf(values.first));
        EXPECT_EQ(storageKindColor(kind).resolved(Appearance::dark).rgb(), rgbOf(values.second));
    }
    // This fails if a catalogue providing the accent is installed in the same process.
    EXPECT_FALSE(hasAccentAsset());
}

TEST(Theme, FontsResolveToTheirFamilyWeightAndSize) {
    struct FontCase {
        const QFont& (*font)();
        const char* family;
        int weight;
        int pixels;
    };
    const FontCase cases[] = {
        {TitleFont, "Noto Serif", QFont::Bold, 22},   {HeadingFont, "Roboto", QFont::Bold, 15},
        {BodyLargeFont, "Roboto", QFont::Normal, 14}, {LabelLargeFont, "Roboto", QFont::Medium, 14},
        {LabelFont, "Roboto", QFont::Medium, 13},     {BodyFont, "Roboto", QFont::Normal, 13},
        {CaptionFont, "Roboto", QFont::Normal, 12},   {MonoFont, "Noto Sans Mono", QFont::Normal, 12},
    };
    for (const FontCase& c : cases) {
        SCOPED_TRACE(c.family);
        // QFontInfo describes the matched font, so a family that is not installed fails here
        // instead of passing under its requested name.
        const QFontInfo info(c.font());
        EXPECT_EQ(info.family().toStdString(), c.family);
        EXPECT_EQ(info.weight(), c.weight);
        EXPECT_EQ(info.pixelSize(), c.pixels);
    }
}

TEST(Theme, MonospacedDigitsShareOneAdvance) {
    // The accessors return references, so their addresses can be listed without copying the fonts.
    for (const QFont* font : {&TitleFont(), &HeadingFont(), &BodyLargeFont(), &LabelLargeFont(), &LabelFont(),
                              &BodyFont(), &CaptionFont(), &MonoFont()}) {
        const QFontMetricsF metrics(monospacedDigits(*font));
        // In proportional figures the 1 is usually the narrowest, so a font that ignored the
        // setting would differ from it clearly.
        const double one = metrics.horizontalAdvance(QLatin1Char('1'));
        for (char digit = '0'; digit <= '9'; ++digit)
            EXPECT_DOUBLE_EQ(metrics.horizontalAdvance(QLatin1Char(digit)), one) << font->family().toStdString() << digit;
    }
}
