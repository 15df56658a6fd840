#pragma once

#include <optional>
#include <string>

#include <QColor>
#include <QFont>

#include "storage/ProviderKind.hpp"

class QLabel;

namespace vornhale::ui {

enum class Appearance { light, dark };

// A colour with a value for each appearance, chosen when it is painted.
struct ThemeColor {
    QColor light;
    QColor dark;
    QColor resolved(Appearance appearance) const { return appearance == Appearance::dark ? dark : light; }
    bool operator==(const ThemeColor&) const = default;
};

// Named colours that replace the built-in pairs; the product has none.
class AssetCatalogue {
public:
    virtual ~AssetCatalogue() = default;
    virtual std::optional<ThemeColor> color(const std::string& name) const = 0;
};

// Installs the catalogue the theme looks names up in; only before the first theme colour is
// read, as theme colours are resolved once.
void installAssetCatalogue(const AssetCatalogue* catalogue);

const ThemeColor& Canvas();
const ThemeColor& Surface();
const ThemeColor& Well();
const ThemeColor& Ink();
const ThemeColor& InkSecondary();
const ThemeColor& InkTertiary();
const ThemeColor& Line();
const ThemeColor& AccentColor();
const ThemeColor& AccentDeep();
const ThemeColor& AccentFill();
const ThemeColor& OnAccent();
const ThemeColor& Success();
const ThemeColor& Cream();
const ThemeColor& Warning();
const ThemeColor& Danger();
const ThemeColor& LocalOnly();
const ThemeColor& Waiting();
const ThemeColor& Knob();

// Looked up on every call, unlike the theme colours.
ThemeColor storageKindColor(ProviderKind kind);
bool hasAccentAsset();

enum class FontWeight { regular, medium, semibold, bold };
enum class FontDesign { standard, serif, monospaced };

// The system font at `size` points: Roboto, Noto Serif or Noto Sans Mono.
QFont systemFont(double size, FontWeight weight = FontWeight::regular, FontDesign design = FontDesign::standard);
// The theme's families cannot switch on tabular figures; the monospaced face's digits already are.
QFont monospacedDigits(const QFont& font);

// How far one line of `font` reaches above its baseline: the Noto faces that stand in for the
// serif and monospaced designs keep much more room above their glyphs than the design's faces,
// which made every line of them several points taller than the layout reckons with. The room is
// cut to what letters and digits take; a face that keeps less keeps its own.
double lineAscent(const QFont& font);
// Makes the label one line high with its top room cut as `lineAscent` cuts it.
void fitLineBox(QLabel& label);

const QFont& TitleFont();
const QFont& HeadingFont();
const QFont& BodyLargeFont();
const QFont& LabelLargeFont();
const QFont& LabelFont();
const QFont& BodyFont();
const QFont& CaptionFont();
const QFont& MonoFont();

} // namespace vornhale::ui
