/*
 * Resolves the theme's colours and fonts and measures how tall a line of text is drawn. A named
 * colour asks the installed catalogue first and falls back to a built-in light and dark pair; the
 * answer is then kept for the life of the process, so a catalogue has to be in place before the
 * first read. Storage colours take the same lookup but repeat it on each call.
 */
#include "Vornhale/UI/Theme.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>

namespace vornhale::ui {

namespace {

// Borrowed, not owned: storageKindColor reads it on each call, so an installed catalogue has to
// outlive the last lookup. Null leaves the built-in pairs in force.
std::atomic<const AssetCatalogue*> installedCatalogue{nullptr};

// Unpacks red, green and blue from the low 24 bits, fully opaque: 0xE9481E gives 233, 72 and 30.
QColor rgb(unsigned value) {
    return QColor::fromRgb(static_cast<int>((value >> 16) & 0xff), static_cast<int>((value >> 8) & 0xff),
                           static_cast<int>(value & 0xff));
}

ThemeColor builtIn(unsigned light, unsigned dark) { return {rgb(light), rgb(dark)}; }

std::optional<ThemeColor> catalogueColor(const std::string& name) {
    const AssetCatalogue* catalogue = installedCatalogue.load();
    return catalogue ? catalogue->color(name) : std::nullopt;
}

// A catalogue entry replaces the light and the dark value together; the two sources are not mixed
// within one colour.
ThemeColor named(const std::string& name, unsigned light, unsigned dark) {
    return catalogueColor(name).value_or(builtIn(light, dark));
}

} // namespace

void installAssetCatalogue(const AssetCatalogue* catalogue) { installedCatalogue.store(catalogue); }

// Function statics: made once, on first use, thread-safe.
#define VORNHALE_NAMED_COLOR(fn, light, dark) \
    const ThemeColor& fn() { static const ThemeColor color = named(#fn, light, dark); return color; }
// Colours made this way skip the catalogue, so an entry under the same name does not change them.
#define VORNHALE_BUILTIN_COLOR(fn, light, dark) \
    const ThemeColor& fn() { static const ThemeColor color = builtIn(light, dark); return color; }

// The macro turns the function's own name into the catalogue key, so renaming one of the named
// colours also changes which entry it finds.
VORNHALE_NAMED_COLOR(Canvas, 0xFAF8F3, 0x17120F)
VORNHALE_NAMED_COLOR(Surface, 0xFFFFFF, 0x211A16)
VORNHALE_NAMED_COLOR(Well, 0xF3EFE6, 0x2B231E)
VORNHALE_NAMED_COLOR(Ink, 0x1F1712, 0xF3EEE8)
VORNHALE_NAMED_COLOR(InkSecondary, 0x6B5F57, 0xADA198)
VORNHALE_NAMED_COLOR(InkTertiary, 0x978B82, 0x7D7169)
VORNHALE_NAMED_COLOR(AccentColor, 0xE9481E, 0xFF6A3D)
VORNHALE_NAMED_COLOR(AccentDeep, 0xB83915, 0xFF9670)
VORNHALE_BUILTIN_COLOR(AccentFill, 0xD03C17, 0xFF6A3D)
VORNHALE_BUILTIN_COLOR(OnAccent, 0xFFFFFF, 0x1F0D06)
VORNHALE_BUILTIN_COLOR(Success, 0x3E8E5E, 0x6CC08F)
VORNHALE_NAMED_COLOR(Cream, 0xF4E6CF, 0x3B3127)
VORNHALE_NAMED_COLOR(Warning, 0xB7791F, 0xE0A94A)
VORNHALE_NAMED_COLOR(Danger, 0xB8233A, 0xF06A7A)
VORNHALE_BUILTIN_COLOR(LocalOnly, 0x3D6585, 0x86AACB)
VORNHALE_BUILTIN_COLOR(Waiting, 0xA6BDD3, 0x4E6C88)
VORNHALE_BUILTIN_COLOR(Knob, 0xFFFFFF, 0x3A302A)

#undef VORNHALE_NAMED_COLOR
#undef VORNHALE_BUILTIN_COLOR

// Made from the resolved Ink, so a catalogue Ink moves the lines too.
const ThemeColor& Line() {
    static const ThemeColor color = [] {
        ThemeColor line = Ink();
        // The alpha is set, not multiplied: an Ink that is itself translucent still ends at 10%.
        line.light.setAlphaF(0.1f);
        line.dark.setAlphaF(0.1f);
        return line;
    }();
    return color;
}

// Not every catalogue key follows its enumerator: sftp asks for StorageSSH and localFolder for
// StorageFolder. A new kind needs its own case here, or it falls through to the last return.
ThemeColor storageKindColor(ProviderKind kind) {
    switch (kind) {
    case ProviderKind::s3: return named("StorageS3", 0xF38020, 0xFF9845);
    case ProviderKind::webdav: return named("StorageWebDAV", 0x2E9A8F, 0x5CC0B4);
    case ProviderKind::sftp: return named("StorageSSH", 0x7A9A4A, 0x9DBE6C);
    case ProviderKind::googleDrive: return named("StorageGoogleDrive", 0xF4B400, 0xFFC633);
    case ProviderKind::oneDrive: return named("StorageOneDrive", 0x0078D4, 0x4FA8F0);
    case ProviderKind::localFolder: return named("StorageFolder", 0x6B7F99, 0x94A7BF);
    }
    return builtIn(0x6B7F99, 0x94A7BF); // not reached: every kind answers above
}

bool hasAccentAsset() {
    // Remembered from the first call, so a catalogue installed later does not change the answer.
    static const bool has = catalogueColor("AccentColor").has_value();
    return has;
}

QFont systemFont(double size, FontWeight weight, FontDesign design) {
    QFont font(design == FontDesign::serif ? QStringLiteral("Noto Serif")
               : design == FontDesign::monospaced ? QStringLiteral("Noto Sans Mono")
                                                  : QStringLiteral("Roboto"));
    // There are no 600 faces: semibold takes the bold one rather than a synthesised weight.
    switch (weight) {
    case FontWeight::regular: font.setWeight(QFont::Normal); break;
    case FontWeight::medium: font.setWeight(QFont::Medium); break;
    case FontWeight::semibold:
    case FontWeight::bold: font.setWeight(QFont::Bold); break;
    }
    font.setStyleStrategy(QFont::PreferMatch);
    // A point of the design is a device-independent pixel.
    double dpi = 96;
    if (const QScreen* screen = QGuiApplication::primaryScreen()) dpi = screen->logicalDotsPerInch();
    // Qt turns points into pixels as points × dpi / 72, so this inverse cancels the density: size
    // 13 at 96 dpi becomes 9.75 points, which draws at 13 pixels.
    font.setPointSizeF(size * 72.0 / dpi);
    return font;
}

QFont monospacedDigits(const QFont& font) { return font; }

namespace {

// Ascenders reach about 0.77 em in the Noto faces: a line keeps a little room above them.
constexpr double ascentEms = 0.82;

} // namespace

double lineAscent(const QFont& font) {
    const QFontMetricsF metrics(font);
    // A font sized in pixels reports a point size of -1, so its em comes from pixelSize instead.
    // For 9.75 points at 96 dpi the em is 13 pixels and the ascent is capped at 0.82 × 13 = 10.66.
    const double em = font.pointSizeF() > 0 ? font.pointSizeF() * metrics.fontDpi() / 72.0 : font.pixelSize();
    return std::min(metrics.ascent(), ascentEms * em);
}

void fitLineBox(QLabel& label) {
    // The line stands on the label's bottom edge, so what is cut is the empty room at its top.
    const QFontMetricsF metrics(label.font());
    // Rounded up so that a fraction of a pixel is not cut off. The height is fixed from the
    // label's present font, so a later font change needs another call.
    label.setFixedHeight(int(std::ceil(lineAscent(label.font()) + metrics.descent())));
    label.setAlignment((label.alignment() & Qt::AlignHorizontal_Mask) | Qt::AlignBottom);
}

// Each font is sized for the screen density found at its first call and keeps that size if the
// density changes later.
#define VORNHALE_FONT(fn, size, weight, design) \
    const QFont& fn() { static const QFont font = systemFont(size, FontWeight::weight, FontDesign::design); return font; }

VORNHALE_FONT(TitleFont, 22, semibold, serif)
VORNHALE_FONT(HeadingFont, 15, semibold, standard)
VORNHALE_FONT(BodyLargeFont, 14, regular, standard)
VORNHALE_FONT(LabelLargeFont, 14, medium, standard)
VORNHALE_FONT(LabelFont, 13, medium, standard)
VORNHALE_FONT(BodyFont, 13, regular, standard)
VORNHALE_FONT(CaptionFont, 12, regular, standard)
VORNHALE_FONT(MonoFont, 12, regular, monospaced)

#undef VORNHALE_FONT

} // namespace vornhale::ui
